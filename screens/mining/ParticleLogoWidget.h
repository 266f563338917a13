#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QRect>
#include <QWidget>

class QTimer;

// Decorative header: glowing particles that gather into the application icon
// (or a ring when the icon cannot be used), wobble, link up with their list
// neighbours and shy away from the cursor. Its timer runs only while shown.
class ParticleLogoWidget : public QWidget
{
    Q_OBJECT
public:
    struct Particle
    {
        QPointF pos;
        QPointF target;
        QColor color;
        double size = 1.5;
        double phase = 0;
        double amplitude = 1.0;
        double speed = 0.02;
    };

    explicit ParticleLogoWidget(QWidget* parent = nullptr);
    ~ParticleLogoWidget() override;

    QSize sizeHint() const override;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QRect particleArea() const;
    friend class TestParticleLogo;
    friend class ParticleLogoBench;

    void rebuildTargets();
    void step();
    void paintBackdrop();
    const QImage& sprite(const QColor& color, double radius, int halfX, int halfY);

    QList<Particle> particles;
    QImage logoImage;
    QTimer* timer = nullptr;
    QPointF mouse;
    bool hovering = false;
    double assemble = 0;
    // The gradients depend on the size alone: drawn once per size, not per frame.
    QPixmap backdrop;
    QPixmap bottomFade;
    int fadeTop = 0;   // where bottomFade starts
    // The first frame is the backdrop alone: the particles, and the dots they are drawn
    // with, come with the animation's first tick, not with the window's first paint.
    bool backdropShown = false;
    // What the last frame drew: the next frame repaints only that and its own
    // area, so the header's text above the logo is not redrawn 60 times a second.
    QRect lastDirty;
    // Pre-drawn dots, keyed by colour shade, radius step and half-pixel offset.
    QHash<quint32, QImage> sprites;
};
