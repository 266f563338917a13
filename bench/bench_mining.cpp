// CPU time per second of wall time of the Mining tab, while it is the current
// tab (the logo animating) and while another tab is current, 10 s each, in one
// run. The dashboard polls the pool stand-in on loopback; child processes are
// not counted.
#include "MiningDashboardWidget.h"
#include "ParticleLogoWidget.h"
#include "PoolApiServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>

class ParticleLogoBench
{
public:
    static int particleCount(const ParticleLogoWidget* logo) { return int(logo->particles.size()); }
    static void keepParticles(ParticleLogoWidget* logo, int n) { logo->particles.resize(n); }
};

namespace {

constexpr int kMeasureMs = 10000;
constexpr int kSettleMs = 2000;
constexpr int kFixedParticles = 300;

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU seconds per wall second over `ms` of running the event loop.
double measure(int ms)
{
    QElapsedTimer wall;
    const double cpu0 = cpuSeconds();
    wall.start();
    spin(ms);
    const double cpu = cpuSeconds() - cpu0;
    return cpu / (double(wall.nsecsElapsed()) / 1e9);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir dataDir;
    qputenv("QUORVEL_WALLET_DATA_DIR", dataDir.path().toLocal8Bit());
    QApplication app(argc, argv);

    PoolApiServer pool;
    if (!pool.isValid()) {
        std::fprintf(stderr, "bench_mining: the pool stand-in did not start\n");
        return 1;
    }

    QTabWidget tabs;
    auto* dashboard = new MiningDashboardWidget(nullptr, nullptr, &tabs,
                                                MiningDashboardWidget::PoolConfig{pool.url(), 5000});
    tabs.addTab(dashboard, QStringLiteral("Mining"));
    tabs.addTab(new QWidget, QStringLiteral("Accounts"));
    tabs.resize(1100, 800);
    tabs.show();
    spin(kSettleMs);   // first poll, probe and the logo's assembly

    auto* logo = dashboard->findChild<ParticleLogoWidget*>();
    const int particles = logo ? ParticleLogoBench::particleCount(logo) : 0;
    const double shown = measure(kMeasureMs);
    double shown300 = 0;
    if (logo && particles >= kFixedParticles) {
        ParticleLogoBench::keepParticles(logo, kFixedParticles);
        shown300 = measure(kMeasureMs);
    }
    tabs.setCurrentIndex(1);
    spin(500);
    const double hidden = measure(kMeasureMs);

    std::printf("bench_mining: %d particles, window 1100x800, offscreen platform\n", particles);
    std::printf("  Mining tab shown : %.4f CPU s per wall s (%.2f%% of one core)\n", shown, shown * 100);
    if (shown300 > 0)
        std::printf("  shown, %d particles: %.4f CPU s per wall s (%.2f%% of one core)\n", kFixedParticles,
                    shown300, shown300 * 100);
    std::printf("  other tab current: %.4f CPU s per wall s (%.3f%% of one core)\n", hidden, hidden * 100);
    std::printf("  hidden / shown   : %.4f (%.2f%%)\n", shown > 0 ? hidden / shown : 0.0,
                shown > 0 ? hidden / shown * 100 : 0.0);
    return 0;
}
