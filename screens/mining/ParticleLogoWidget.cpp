/*
 * Draws a logo as a cloud of glowing dots that drift into shape, wobble and shy away from the
 * mouse. Targets come from the icon's opaque pixels, or from a ring when there are none, and are
 * rebuilt on resize. While the widget is shown, a timer moves the particles and requests a repaint
 * of the area they left and the area they now cover. Painting stacks a cached backdrop, additive
 * links and dots, and a fade that darkens the lower part.
 */
#include "ParticleLogoWidget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator64>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

const QColor kTeal(22, 217, 195);
const QColor kBlue(58, 155, 255);
const QColor kMint(111, 255, 214);
const QColor kBgTop(7, 13, 28);
const QColor kBgBottom(4, 6, 16);

const QString kIconPath = QStringLiteral(":/icons/quorvel-wallet.png");

// Roughly 60 frames a second. Motion is counted in frames, not elapsed time, so another interval
// changes the speed of the animation.
constexpr int kFrameMs = 16;
constexpr int kOpaqueAlpha = 110;
// Wanted number of grid samples over the logo's rectangle, transparent ones included, so fewer may
// become particles.
constexpr double kGridPoints = 620.0;
constexpr int kRingPoints = 480;
constexpr double kPushRadius = 90.0;
constexpr double kPushMax = 6.0;
constexpr double kLinkDistance2 = 676.0;   // 26 px
constexpr double kTwoPi = 6.283185307179586;
constexpr int kSpriteSteps = 4;   // sprite radii in quarter pixels

int bounded(int n)
{
    // Gives 0 to n - 1, so n must be positive; rebuildTargets returns early on an empty widget
    // before passing its size.
    return int(QRandomGenerator64::global()->bounded(n));
}

QColor lerpColor(const QColor& a, const QColor& b, double t)
{
    // std::clamp lets NaN through, since its comparisons are all false, so NaN is replaced first.
    if (std::isnan(t))
        t = 0;
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// Targets and colours are appended in pairs, and rebuildTargets relies on both lists having the
// same length.
void sampleLogo(const QImage& image, int w, int h, QList<QPointF>* targets, QList<QColor>* colors)
{
    const int iw = image.width();
    const int ih = image.height();
    const double lh = std::min(0.66 * h, 0.34 * w);
    const double scale = lh / ih;
    const double lw = iw * scale;
    const double ox = (w - lw) * 0.5;
    const double oy = (h - lh) * 0.5;
    // The step is in image pixels, hence the division by scale. A 512 x 512 icon in a 900 x 240
    // widget is drawn 158.4 px high at scale 0.309; the spacing of 6.36 px becomes a stride of 20,
    // or 26 x 26 samples.
    const int stride = std::max(2, int(std::sqrt(lh * lw / kGridPoints) / scale));
    for (int y = 0; y < ih; y += stride) {
        // Reading a row as QRgb needs a 32-bit image with alpha; the constructor converts the icon
        // to ARGB32 for this.
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < iw; x += stride) {
            if (qAlpha(line[x]) < kOpaqueAlpha)
                continue;
            targets->append(QPointF(x * scale + ox, y * scale + oy));
            // The blend runs from 0.25 at the left edge to just under 0.85 at the right; about 14
            // in 100 dots are then tinted towards mint.
            QColor color = lerpColor(kTeal, kBlue, double(x) / iw * 0.6 + 0.25);
            if (bounded(100) < 14)
                color = lerpColor(color, kMint, 0.6);
            colors->append(color);
        }
    }
}

void sampleRing(int w, int h, QList<QPointF>* targets, QList<QColor>* colors)
{
    const double r = 0.3 * std::min(w, h);
    for (int i = 0; i < kRingPoints; ++i) {
        const double a = double(i) / kRingPoints * kTwoPi;
        targets->append(QPointF(w * 0.5 + r * std::cos(a), h * 0.5 + r * std::sin(a)));
        // The sine is mapped from -1..1 to 0..1. As y grows downwards, the ring is teal at the top
        // and blue at the bottom.
        colors->append(lerpColor(kTeal, kBlue, (std::sin(a) + 1) * 0.5));
    }
}

} // namespace

ParticleLogoWidget::ParticleLogoWidget(QWidget* parent)
    : QWidget(parent)
{
    setMinimumHeight(200);
    // Without tracking, move events would arrive only while a button is held.
    setMouseTracking(true);
    // Qt no longer clears the background, so each paint has to cover its whole area; the backdrop
    // does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const QImage loaded(kIconPath);
    if (!loaded.isNull())
        logoImage = loaded.convertToFormat(QImage::Format_ARGB32);
    timer = new QTimer(this);
    timer->setInterval(kFrameMs);
    connect(timer, &QTimer::timeout, this, [this]() {
        step();
        const QRect now = particleArea();
        // The previous rectangle is included so that dots which moved away are painted over; the
        // new one alone would leave trails.
        update(lastDirty.united(now));
        lastDirty = now;
    });
}

ParticleLogoWidget::~ParticleLogoWidget() = default;

// Bounds what paintEvent draws for the particles. Links run between particle centres and so stay
// inside the box. With no particles, the whole widget is returned.
QRect ParticleLogoWidget::particleArea() const
{
    if (particles.isEmpty())
        return rect();
    double left = particles.first().pos.x();
    double right = left;
    double top = particles.first().pos.y();
    double bottom = top;
    double reach = 0;
    for (const Particle& p : particles) {
        left = std::min(left, p.pos.x());
        right = std::max(right, p.pos.x());
        top = std::min(top, p.pos.y());
        bottom = std::max(bottom, p.pos.y());
        reach = std::max(reach, 3 * p.size);   // the glow's radius
    }
    // The largest dot size is 2.89, so the glow reaches at most 8.67 px and the margin is at most
    // 9 + 4 = 13.
    const int margin = int(std::ceil(reach)) + 4;   // the sprite's border and half-pixel step
    return QRect(QPoint(int(std::floor(left)) - margin, int(std::floor(top)) - margin),
                 QPoint(int(std::ceil(right)) + margin, int(std::ceil(bottom)) + margin))
        .intersected(rect());
}

QSize ParticleLogoWidget::sizeHint() const
{
    return QSize(900, 240);
}

void ParticleLogoWidget::rebuildTargets()
{
    const int w = width();
    const int h = height();
    if (w <= 0 || h <= 0)
        return;
    QList<QPointF> targets;
    QList<QColor> colors;
    if (!logoImage.isNull())
        sampleLogo(logoImage, w, h, &targets, &colors);
    // Also covers an icon whose sampled pixels are all too transparent.
    if (targets.isEmpty())
        sampleRing(w, h, &targets, &colors);

    // Only particles past the old count are new; a kept one may sit anywhere, the
    // top-left corner too, and keeps its place.
    const qsizetype kept = particles.size();
    // A smaller target list drops the particles at the end; those kept glide to their new targets
    // in step().
    particles.resize(targets.size());
    for (qsizetype i = 0; i < particles.size(); ++i) {
        Particle& p = particles[i];
        p.target = targets.at(i);
        p.color = colors.at(i);
        if (i >= kept)
            p.pos = QPointF(bounded(w), bounded(h));
        // Ranges: size 1.10 to 2.89 px, phase 0 to 6.27 radians, wobble 0.80 to 2.39 px, speed
        // 0.012 to 0.031 radians a frame. Kept particles get new values too.
        p.size = bounded(180) / 100.0 + 1.1;
        p.phase = bounded(628) / 100.0;
        p.amplitude = bounded(160) / 100.0 + 0.8;
        p.speed = bounded(20) / 1000.0 + 0.012;
    }
}

void ParticleLogoWidget::step()
{
    if (assemble < 1)
        assemble = std::min(1.0, assemble + 0.01);
    // As assemble rises to 1, the pull grows from 4% to 9% of the remaining distance per frame and
    // the extra orbit shrinks from 60 px to nothing.
    const double ease = 0.04 + 0.05 * assemble;
    const double spread = (1 - assemble) * 60;
    for (Particle& p : particles) {
        p.phase += p.speed;
        const double a = p.phase;
        const QPointF goal = p.target + p.amplitude * QPointF(std::cos(a), std::sin(1.3 * a))
                             + spread * QPointF(std::cos(0.5 * a), std::sin(0.7 * a));
        // An assembled particle 100 px from its goal moves 9 px in this frame, then 9% of what is
        // left, so it slows as it arrives.
        p.pos += (goal - p.pos) * ease;
        if (!hovering)
            continue;
        const QPointF d = p.pos - mouse;
        const double r = std::hypot(d.x(), d.y());
        // The lower bound avoids dividing by zero when a particle lies under the pointer. The push
        // fades with distance: 3 px at 45 px, none from 90 px on.
        if (r > 0.001 && r < kPushRadius)
            p.pos += d / r * (1 - r / kPushRadius) * kPushMax;
    }
}

// Written pixel by pixel: QPainter's radial gradient over the whole header held the
// first paint for tens of milliseconds. The same picture: a vertical gradient with a
// teal glow (alpha 26 at the centre, 0 at half the larger side) over it, and below
// 0.45 of the height a fade to the bottom colour (alpha 0 to 210).
void ParticleLogoWidget::paintBackdrop()
{
    const int w = width();
    const int h = height();
    QImage image(w, h, QImage::Format_RGB32);
    const QPointF centre = QRectF(rect()).center();
    const double radius = std::max(w, h) * 0.5;
    const double teal[3] = {double(kTeal.red()), double(kTeal.green()), double(kTeal.blue())};
    for (int y = 0; y < h; ++y) {
        // Adding 0.5 samples the centre of the pixel row.
        const double t = (y + 0.5) / h;
        const double base[3] = {kBgTop.red() + (kBgBottom.red() - kBgTop.red()) * t,
                                kBgTop.green() + (kBgBottom.green() - kBgTop.green()) * t,
                                kBgTop.blue() + (kBgBottom.blue() - kBgTop.blue()) * t};
        const double dy = y + 0.5 - centre.y();
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        // The glow is centred: the right half of a row mirrors the left.
        for (int x = 0; x < (w + 1) / 2; ++x) {
            const double dx = x + 0.5 - centre.x();
            const double r = std::sqrt(dx * dx + dy * dy) / radius;
            const double a = r < 1 ? 26.0 / 255.0 * (1 - r) : 0.0;
            // With an odd width the middle column mirrors onto itself. The added 0.5 makes the
            // integer conversion round instead of truncate.
            line[x] = line[w - 1 - x] = qRgb(int(base[0] + (teal[0] - base[0]) * a + 0.5),
                                             int(base[1] + (teal[1] - base[1]) * a + 0.5),
                                             int(base[2] + (teal[2] - base[2]) * a + 0.5));
        }
    }
    backdrop = QPixmap::fromImage(std::move(image));

    // Above 0.45 of the height the fade is fully transparent: only the rest is kept.
    fadeTop = int(0.45 * h);
    QImage fade(w, h - fadeTop, QImage::Format_ARGB32_Premultiplied);
    // The minimum keeps the divisor from dropping below one pixel in a very low widget.
    const double span = std::max(1.0, h - 0.45 * h);
    for (int y = 0; y < fade.height(); ++y) {
        const double t = std::clamp((fadeTop + y + 0.5 - 0.45 * h) / span, 0.0, 1.0);
        const int alpha = int(210 * t + 0.5);
        // The image format stores premultiplied colour, so the raw pixel must be premultiplied
        // before it is written.
        const QRgb pixel = qPremultiply(qRgba(kBgBottom.red(), kBgBottom.green(), kBgBottom.blue(), alpha));
        std::fill_n(reinterpret_cast<QRgb*>(fade.scanLine(y)), w, pixel);
    }
    bottomFade = QPixmap::fromImage(std::move(fade));
}

// The returned reference points into the sprite cache. paintEvent draws it before asking for the
// next one, as an insertion may move entries.
const QImage& ParticleLogoWidget::sprite(const QColor& color, double radius, int halfX, int halfY)
{
    // Drawing two anti-aliased discs per particle per frame costs most of the
    // tab's CPU; a dot pre-drawn per colour shade, radius step and half-pixel
    // offset is a plain additive copy instead.
    const int step = std::clamp(int(std::lround(radius * kSpriteSteps)), 1, 255);
    // The key packs five bits per colour channel, eight for the radius step and one for each
    // half-pixel flag. The clamp to 255 keeps the step in its field, and halfX and halfY must be 0
    // or 1. Close shades share the sprite of whichever was drawn first.
    const QRgb rgb = color.rgb();
    const quint32 key = (quint32(qRed(rgb) >> 3) << 20) | (quint32(qGreen(rgb) >> 3) << 15)
                        | (quint32(qBlue(rgb) >> 3) << 10) | (quint32(step) << 2)
                        | (quint32(halfX) << 1) | quint32(halfY);
    auto found = sprites.constFind(key);
    if (found != sprites.constEnd())
        return found.value();

    const double r = double(step) / kSpriteSteps;
    // A radius of 2 gives step 8, half 7 and a 16 x 16 image: the glow's 6 px, a border pixel, and
    // room for the half-pixel shift of the centre.
    const int half = int(std::ceil(3 * r)) + 1;
    QImage image(2 * half + 2, 2 * half + 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Plus);
    painter.setPen(Qt::NoPen);
    const QPointF centre(half + 0.5 * halfX, half + 0.5 * halfY);
    QColor glowDot = color;
    glowDot.setAlpha(60);
    painter.setBrush(glowDot);
    painter.drawEllipse(centre, 3 * r, 3 * r);
    QColor core = lerpColor(color, Qt::white, 0.35);
    core.setAlpha(230);
    painter.setBrush(core);
    painter.drawEllipse(centre, r, r);
    painter.end();
    // A painted image keeps its paint engine and the engine's buffers; the copy has neither.
    return sprites.insert(key, image.copy()).value();
}

void ParticleLogoWidget::paintEvent(QPaintEvent*)
{
    if (backdrop.size() != size())
        paintBackdrop();
    QPainter painter(this);
    painter.drawPixmap(0, 0, backdrop);
    // The first paint shows just the two cached layers, so the widget appears without waiting for
    // sprites to be drawn; the dots follow with a later paint.
    if (!backdropShown) {
        backdropShown = true;
        painter.drawPixmap(0, fadeTop, bottomFade);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);

    painter.setCompositionMode(QPainter::CompositionMode_Plus);
    // Only neighbours in the list are linked, which keeps the work linear in the number of
    // particles. Writing i + 1 < size also handles an empty list.
    for (int i = 0; i + 1 < particles.size(); ++i) {
        const Particle& a = particles.at(i);
        const Particle& b = particles.at(i + 1);
        const QPointF d = a.pos - b.pos;
        const double d2 = d.x() * d.x() + d.y() * d.y();
        if (d2 >= kLinkDistance2)
            continue;
        QColor color = a.color;
        // Links fade with the squared distance: at 13 px, 169 / 676 leaves 0.75 of 36, an alpha of
        // 27 once assembled.
        color.setAlpha(int((1 - d2 / kLinkDistance2) * 36 * assemble));
        painter.setPen(QPen(color, 0.6, Qt::SolidLine));
        painter.drawLine(a.pos, b.pos);
    }

    for (const Particle& p : particles) {
        const double pulse = std::sin(2 * p.phase) * 0.5 + 0.5;
        // The dot pulses between 70% and 100% of its size, so it stays within the reach
        // particleArea allows for.
        const double radius = p.size * (0.7 + 0.3 * pulse);
        // Half-pixel steps keep the slow wobble smooth without a sprite per position.
        const int hx = int(std::lround(p.pos.x() * 2));
        const int hy = int(std::lround(p.pos.y() * 2));
        // The low bit selects the half-pixel sprite and the shift gives the whole pixel: x = 10.3
        // doubles to 20.6, rounds to 21, and is drawn at 10 + 0.5.
        const QImage& dot = sprite(p.color, radius, hx & 1, hy & 1);
        const int half = dot.width() / 2 - 1;   // sprites are 2 × half + 2 wide
        painter.drawImage(QPoint((hx >> 1) - half, (hy >> 1) - half), dot);
    }
    // Back to normal blending, since an additive fade would brighten the dots instead of sinking
    // them into the bottom colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawPixmap(0, fadeTop, bottomFade);
}

void ParticleLogoWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    rebuildTargets();
}

void ParticleLogoWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Particles can still be empty here if no resize has given the widget a usable size.
    if (particles.isEmpty())
        rebuildTargets();
    if (!timer->isActive())
        timer->start();
}

void ParticleLogoWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Nothing is animated while hidden. Particle positions are kept, so the motion resumes where
    // it stopped.
    timer->stop();
}

void ParticleLogoWidget::mouseMoveEvent(QMouseEvent* event)
{
    mouse = event->position();
    hovering = true;
    QWidget::mouseMoveEvent(event);
}

void ParticleLogoWidget::leaveEvent(QEvent* event)
{
    // The last mouse position stays stored; this flag alone stops step() from using it.
    hovering = false;
    QWidget::leaveEvent(event);
}
