// The receive screen: time from the last keystroke in the memo field to the new QR
// image on screen (debounce included), and the renderer child on its own
// ("-m quorvel.wallet_qr", 512 pixels) beside a bare start of the same interpreter
// ("-c pass"), measured interleaved in one run. Offscreen; no node is contacted.
//
//   bench_receive [rounds]
//
// Run it from the source tree or the build tree so the source tree's .venv is found.

#include "BenchStore.h"
#include "QuorvelRpcClient.h"
#include "QuorvelWalletBackend.h"
#include "ReceiveQrService.h"
#include "ReceiveWidget.h"
#include "WalletEngine.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

namespace {

// Wall time of one child run to its end, in ms; negative when it failed.
double runChild(const QString& python, const QStringList& args, const QByteArray& input)
{
    const QString root = QuorvelWalletBackend::findRepoRoot();
    QProcess process;
    // Both kinds of child get the environment the QR service uses and the same working directory,
    // so their times differ by what they run and not by how they are set up.
    process.setProcessEnvironment(ReceiveQrService().baseEnvironment());
    process.setWorkingDirectory(QuorvelWalletBackend::pythonWorkingDirectory(root));
    // Started before the process, so the figure includes creating it, interpreter start-up, its
    // work and its exit.
    QElapsedTimer clock;
    clock.start();
    process.start(python, args);
    if (!process.waitForStarted(5000))
        return -1;
    process.write(input);
    // Closing the channel gives the child end-of-file on its standard input; one that reads to the
    // end would otherwise wait until the 30 s limit. The bare start gets empty input and the same
    // close.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

// Runs the event loop by hand until done() holds, which lets timers, process signals and repaints
// proceed meanwhile. The condition is tested before the time limit, so one that already holds
// returns true at once, without handling an event. The loop does not sleep between passes, which
// keeps the delay in noticing a change small.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to be set before QApplication is constructed, since the platform plugin is chosen there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    qputenv("QUORVEL_WALLET_DATA_DIR", dir.filePath(QStringLiteral("data")).toLocal8Bit());
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("QuorvelBench"));
    QApplication::setApplicationName(QStringLiteral("bench_receive"));
    // At least 3 rounds; an argument that is not a number parses as 0 and also gives 3.
    const int rounds = argc > 1 ? qMax(3, QString::fromLocal8Bit(argv[1]).toInt()) : 20;

    const QString python = QuorvelWalletBackend::findPythonInterpreter();
    if (python.isEmpty() || QuorvelWalletBackend::findRepoRoot().isEmpty()) {
        std::fprintf(stderr, "no interpreter or source tree found\n");
        return 1;
    }
    std::printf("interpreter: %s\n", qPrintable(python));

    QuorvelRpcClient rpc;
    rpc.setEndpoint(QStringLiteral("http://127.0.0.1:9/rpc"));   // discard port: balance polls fail at once
    WalletEngine engine(&rpc);
    QDir().mkpath(dir.filePath(QStringLiteral("data")));
    // The account is created only if the store opened, because || stops at the first failure. An
    // empty address marks a failed creation.
    if (!engine.openWallet(dir.filePath(QStringLiteral("data/wallets.json")))
        || engine.createAccount(QStringLiteral("bench"), 4099).address.isEmpty()) {
        std::fprintf(stderr, "store set-up failed: %s\n", qPrintable(engine.lastError()));
        return 1;
    }

    ReceiveWidget widget(&engine, nullptr, nullptr);
    widget.show();
    auto* memo = widget.findChild<QLineEdit*>(QStringLiteral("receiveMessageEdit"));
    auto* code = widget.findChild<QLabel*>(QStringLiteral("receiveQrCodeLabel"));
    auto* save = widget.findChild<QPushButton*>(QStringLiteral("receiveSaveQrButton"));
    // The enabled save button serves as the sign that a code is ready. Waiting here keeps the
    // first render, with its start-up costs, out of the timed rounds.
    if (!waitFor([save] { return save->isEnabled(); }, 30000)) {
        std::fprintf(stderr, "first QR did not render: %s\n", qPrintable(code->text()));
        return 1;
    }

    QList<double> shown;
    QList<double> renderer;
    QList<double> bare;
    // Built once and sent to the renderer child in every round, so those runs all do the same
    // work.
    const QByteArray request = QJsonDocument(QJsonObject {
        { QStringLiteral("payload"), ReceiveQrService::buildPayload({ engine.listAccounts().at(0).address,
                                                                      QStringLiteral("12.5"),
                                                                      QStringLiteral("bench memo"), 512 }) },
        { QStringLiteral("pixel_size"), 512 } }).toJson(QJsonDocument::Compact);
    for (int i = 0; i < rounds; ++i) {
        const QString text = QStringLiteral("memo %1").arg(i);
        // Everything but the last character is typed before the clock starts: for round 12 that is
        // "memo 1", then "2" as the final key.
        QTest::keyClicks(memo, text.left(text.size() - 1));
        QTest::keyClick(memo, text.at(text.size() - 1).toLatin1());
        QElapsedTimer clock;
        clock.start();
        // The enabled button alone could still belong to an earlier image, so the tooltip must
        // also end with this round's memo. The space is percent-encoded there: "memo 7" is awaited
        // as "memo%207".
        const QString expected = QStringLiteral("memo%20") + QString::number(i);
        if (!waitFor([&] { return save->isEnabled() && code->toolTip().endsWith(expected); }, 30000)) {
            std::fprintf(stderr, "round %d did not render: %s\n", i, qPrintable(code->text()));
            return 1;
        }
        shown << clock.nsecsElapsed() / 1e6;
        memo->clear();
        waitFor([save] { return save->isEnabled(); }, 30000);

        // Renderer and bare start run back to back in every round, so a change in machine load
        // during the run falls on both and largely cancels out in their ratio.
        const double r = runChild(python, { QStringLiteral("-m"), QStringLiteral("quorvel.wallet_qr") }, request);
        const double b = runChild(python, { QStringLiteral("-c"), QStringLiteral("pass") }, QByteArray());
        if (r < 0 || b < 0) {
            std::fprintf(stderr, "a child run failed\n");
            return 1;
        }
        renderer << r;
        bare << b;
    }

    // Medians, so that a single slow round does not shift the result.
    const double shownMs = median(shown);
    const double rendererMs = median(renderer);
    const double bareMs = median(bare);
    std::printf("rounds: %d (medians)\n", rounds);
    std::printf("last keystroke to image shown: %.1f ms (150 ms debounce included)\n", shownMs);
    std::printf("renderer child, 512 px:        %.1f ms\n", rendererMs);
    std::printf("bare interpreter start:        %.1f ms\n", bareMs);
    // Shows the renderer's cost relative to starting Python at all: 90 ms against 45 ms would
    // print 2.00x, just at the target.
    std::printf("renderer / bare start:         %.2fx (target 2x)\n", rendererMs / bareMs);
    std::printf("keystroke-to-image / bare:     %.2fx\n", shownMs / bareMs);
    return 0;
}
