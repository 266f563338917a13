#include "ParticleLogoWidget.h"
#include "TestEnv.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QSet>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cmath>

class TestParticleLogo : public QObject
{
    Q_OBJECT

    static QTimer* timerOf(ParticleLogoWidget& w) { return w.timer; }

private slots:
    void initTestCase() { quorvelTestInit(); }

    void targetsComeFromTheIconsOpaquePixels();
    void unusableIconGivesTheRing_data();
    void unusableIconGivesTheRing();
    void resizeKeepsPositionsAndFollowsTargetCount();
    void cursorPushesNearbyParticlesAway();
    void timerRunsOnlyWhileShown();
    void dotsAreCentredOnTheirParticles();
    void backdropMatchesItsGradients_data();
    void backdropMatchesItsGradients();
};

// 900 by 240 with the 256-pixel icon: scale 0.61875, stride 10, a 26 by 26 grid,
// one particle per grid point whose alpha is at least 110.
void TestParticleLogo::targetsComeFromTheIconsOpaquePixels()
{
    const QImage icon = QImage(QStringLiteral(":/icons/quorvel-wallet.png")).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(icon.size(), QSize(256, 256));
    ParticleLogoWidget w;
    w.resize(900, 240);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    const double scale = 158.4 / 256;
    const double ox = (900 - 158.4) / 2;
    const double oy = (240 - 158.4) / 2;
    QSet<QPair<int, int>> expected;
    for (int y = 0; y < 256; y += 10)
        for (int x = 0; x < 256; x += 10)
            if (qAlpha(icon.pixel(x, y)) >= 110)
                expected.insert({x, y});
    QVERIFY(expected.size() > 100 && expected.size() < 26 * 26);

    QSet<QPair<int, int>> got;
    for (const ParticleLogoWidget::Particle& p : w.particles) {
        const double lx = (p.target.x() - ox) / scale;
        const double ly = (p.target.y() - oy) / scale;
        QVERIFY2(std::fabs(lx - std::round(lx)) < 1e-6 && std::fabs(ly - std::round(ly)) < 1e-6,
                 "a target off the sampling grid");
        got.insert({int(std::round(lx)), int(std::round(ly))});
        QVERIFY(p.pos.x() >= 0 && p.pos.x() < 900 && p.pos.y() >= 0 && p.pos.y() < 240);
    }
    QCOMPARE(w.particles.size(), expected.size());
    QCOMPARE(got, expected);
}

void TestParticleLogo::unusableIconGivesTheRing_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addRow("not loaded") << QImage();
    QImage faint(64, 64, QImage::Format_ARGB32);
    faint.fill(qRgba(22, 217, 195, 109));
    QTest::addRow("all alpha below 110") << faint;
}

void TestParticleLogo::unusableIconGivesTheRing()
{
    QFETCH(QImage, image);
    ParticleLogoWidget w;
    w.logoImage = image;
    w.resize(900, 240);
    w.rebuildTargets();
    QCOMPARE(w.particles.size(), 480);
    for (const ParticleLogoWidget::Particle& p : w.particles) {
        const double r = std::hypot(p.target.x() - 450, p.target.y() - 120);
        QVERIFY(std::fabs(r - 72) < 1e-9);
    }
    // Teal at the top of the ring's colour run, blue at the bottom (a = 90 degrees).
    QCOMPARE(w.particles.at(120).color.rgb(), QColor(58, 155, 255).rgb());
}

void TestParticleLogo::resizeKeepsPositionsAndFollowsTargetCount()
{
    ParticleLogoWidget w;
    w.logoImage = QImage();
    w.resize(900, 240);
    w.rebuildTargets();
    w.particles[3].pos = QPointF(0, 0);   // a place a particle may well have
    QList<QPointF> before;
    for (const auto& p : w.particles)
        before << p.pos;

    // No area: nothing changes.
    w.resize(0, 240);
    w.rebuildTargets();
    QCOMPARE(w.particles.size(), 480);
    QCOMPARE(w.particles.at(7).pos, before.at(7));

    // The icon at a new size: fewer targets, the survivors keep their positions.
    w.logoImage = QImage(QStringLiteral(":/icons/quorvel-wallet.png")).convertToFormat(QImage::Format_ARGB32);
    w.resize(600, 200);
    w.rebuildTargets();
    QVERIFY(w.particles.size() < 480);
    for (int i = 0; i < w.particles.size(); ++i)
        QCOMPARE(w.particles.at(i).pos, before.at(i));
}

void TestParticleLogo::cursorPushesNearbyParticlesAway()
{
    ParticleLogoWidget w;
    w.resize(900, 240);
    w.rebuildTargets();
    w.assemble = 1;
    w.mouse = QPointF(450, 120);
    ParticleLogoWidget::Particle near;
    near.pos = near.target = QPointF(480, 160);   // 50 px from the cursor
    ParticleLogoWidget::Particle far;
    far.pos = far.target = QPointF(600, 120);     // beyond 90 px
    w.particles = {near, far};

    const auto still = w.particles;
    w.hovering = false;
    w.step();
    const auto calm = w.particles;
    w.particles = still;
    w.hovering = true;
    w.step();

    const QPointF d = calm.at(0).pos - w.mouse;
    const double r = std::hypot(d.x(), d.y());
    const QPointF push = w.particles.at(0).pos - calm.at(0).pos;
    const QPointF expected = d / r * (1 - r / 90) * 6;
    QVERIFY(std::hypot(push.x() - expected.x(), push.y() - expected.y()) < 1e-9);
    QVERIFY(std::hypot(push.x(), push.y()) <= 6);
    QCOMPARE(w.particles.at(1).pos, calm.at(1).pos);
}

// Hidden includes a page of a tab widget that is not current.
void TestParticleLogo::timerRunsOnlyWhileShown()
{
    QTabWidget tabs;
    auto* logo = new ParticleLogoWidget;
    tabs.addTab(logo, QStringLiteral("Mining"));
    tabs.addTab(new QWidget, QStringLiteral("Other"));
    QVERIFY(!timerOf(*logo)->isActive());
    tabs.resize(900, 300);
    tabs.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tabs));
    QVERIFY(timerOf(*logo)->isActive());
    QTRY_VERIFY(logo->assemble > 0);

    tabs.setCurrentIndex(1);
    QVERIFY(!timerOf(*logo)->isActive());
    const double frozen = logo->assemble;
    QTest::qWait(100);
    QCOMPARE(logo->assemble, frozen);

    tabs.setCurrentIndex(0);
    QVERIFY(timerOf(*logo)->isActive());
    QTRY_VERIFY(logo->assemble > frozen);
    tabs.hide();
    QVERIFY(!timerOf(*logo)->isActive());
}

// A dot on a whole and on a half pixel: its glow is symmetric about the
// particle's position and ends within three radii and the anti-aliased edge.
// Both sit in the top half, above the bottom fade.
void TestParticleLogo::dotsAreCentredOnTheirParticles()
{
    ParticleLogoWidget w;
    w.resize(900, 240);
    w.show();   // builds the logo's particles; the frames below are drawn by hand
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    timerOf(w)->stop();
    w.assemble = 1;
    w.particles.clear();
    const QImage bare = w.grab().toImage().convertToFormat(QImage::Format_RGB32);

    ParticleLogoWidget::Particle whole;
    whole.pos = QPointF(600, 60);
    whole.color = QColor(22, 217, 195);
    whole.size = 2;   // phase 0: radius 1.7, glow 5.1
    ParticleLogoWidget::Particle half = whole;
    half.pos = QPointF(300.5, 60.5);
    w.particles = {whole, half};
    const QImage lit = w.grab().toImage().convertToFormat(QImage::Format_RGB32);

    const auto added = [&](int x, int y) {
        const QRgb a = lit.pixel(x, y);
        const QRgb b = bare.pixel(x, y);
        return qRed(a) - qRed(b) + qGreen(a) - qGreen(b) + qBlue(a) - qBlue(b);
    };
    // Pixel i spans [i, i + 1]: around 600 the pair is (599 - k, 600 + k),
    // around 300.5 it is (300 - k, 300 + k).
    for (int k = 0; k <= 8; ++k) {
        QVERIFY2(std::abs(added(599 - k, 59) - added(600 + k, 59)) <= 6, qPrintable(QString::number(k)));
        QVERIFY2(std::abs(added(599, 59 - k) - added(599, 60 + k)) <= 6, qPrintable(QString::number(k)));
        QVERIFY2(std::abs(added(300 - k, 60) - added(300 + k, 60)) <= 6, qPrintable(QString::number(k)));
        QVERIFY2(std::abs(added(300, 60 - k) - added(300, 60 + k)) <= 6, qPrintable(QString::number(k)));
    }
    QVERIFY(added(600, 60) > 300);
    QVERIFY(added(300, 60) > 300);
    QCOMPARE(added(600 + 8, 60), 0);
    QCOMPARE(added(300 + 8, 60), 0);
    QVERIFY(added(600 + 3, 60) > 0);
}

// The backdrop is written pixel by pixel for speed: it must be the picture the
// gradients describe (vertical background, teal glow, bottom fade), to within rounding.
void TestParticleLogo::backdropMatchesItsGradients_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("900 x 240") << QSize(900, 240);
    QTest::newRow("odd width, 901 x 239") << QSize(901, 239);
}

void TestParticleLogo::backdropMatchesItsGradients()
{
    QFETCH(QSize, size);
    const int w0 = size.width();
    const int h0 = size.height();
    ParticleLogoWidget w;
    w.resize(size);
    w.paintBackdrop();
    QImage drawn(w.size(), QImage::Format_RGB32);
    drawn.fill(Qt::black);
    QPainter painter(&drawn);
    painter.drawPixmap(0, 0, w.backdrop);
    painter.drawPixmap(0, w.fadeTop, w.bottomFade);
    painter.end();

    QImage expected(w.size(), QImage::Format_RGB32);
    QPainter ref(&expected);
    QLinearGradient background(0, 0, 0, h0);
    background.setColorAt(0, QColor(7, 13, 28));
    background.setColorAt(1, QColor(4, 6, 16));
    ref.fillRect(expected.rect(), background);
    QRadialGradient glow(QRectF(expected.rect()).center(), std::max(w0, h0) * 0.5);
    glow.setColorAt(0, QColor(22, 217, 195, 26));
    glow.setColorAt(1, QColor(22, 217, 195, 0));
    ref.fillRect(expected.rect(), glow);
    QLinearGradient fade(0, 0.45 * h0, 0, h0);
    fade.setColorAt(0, QColor(4, 6, 16, 0));
    fade.setColorAt(1, QColor(4, 6, 16, 210));
    ref.fillRect(expected.rect(), fade);
    ref.end();

    int worst = 0;
    for (int y = 0; y < h0; y += 3) {
        for (int x = 0; x < w0; x += 7) {
            const QRgb a = drawn.pixel(x, y);
            const QRgb b = expected.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
        }
    }
    QVERIFY2(worst <= 3, qPrintable(QStringLiteral("largest channel difference %1").arg(worst)));
    // The glow is there: the centre is greener than a corner; the right edge mirrors the left.
    QVERIFY(qGreen(drawn.pixel(w0 / 2, 100)) > qGreen(drawn.pixel(0, 0)) + 3);
    for (int y = 0; y < h0; y += 17)
        QCOMPARE(drawn.pixel(w0 - 1, y), drawn.pixel(0, y));
}

QTEST_MAIN(TestParticleLogo)
#include "tst_particlelogo.moc"
