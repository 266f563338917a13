// The dashboard's child processes: the miner, the installer of the training
// stack, its readiness probe and the training loop.
#include "MiningDashboardWidget.h"

#include "MiningTools.h"
#include "Prompt.h"
#include "WalletThreadPool.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStyle>

namespace {

// Runs the miner, the pip installer, the readiness probe and the training loop as child processes,
// with one slot pointer for each on the dashboard. A start goes through newChild, then the
// handlers are connected, and start() comes last because it may report a failure at once. The
// handlers log, change the screen and, for pip, probe and training, empty the slot. trainState
// ties the last three together: the probe moves it to Ready or NotInstalled, an install ends in a
// new probe, and training can begin from Ready. A training click without a pool id first asks the
// pool for one, and the reply repeats the click.
constexpr int kStopWaitMs = 3000;

// The same text buildTrainCard gives the button; setTrainState puts it back after the button has
// read "Repair / Update".
const QString kEnableText = QStringLiteral("Enable VYX Training  (~2 GB)");
const QString kMinerCommand = QStringLiteral("pip install --upgrade quorvel && quorvel up");

void repolish(QWidget* widget, const char* name, bool value)
{
    // Style sheet rules such as Mine[mining="true"] are matched when a widget is polished, so a
    // changed property alone would leave the old colours on screen.
    widget->setProperty(name, value);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

bool isRunning(const QProcess* process)
{
    // A process that is still starting counts as running, so a second click during a launch cannot
    // start another one.
    return process && process->state() != QProcess::NotRunning;
}

void showMinerNotFound(QWidget* parent)
{
    PromptBox box;
    box.parent = parent;
    box.icon = QMessageBox::Information;
    box.title = QStringLiteral("Bundled miner not found");
    box.text = QStringLiteral("Could not find the bundled quorvel miner next to this app.\n\n"
                              "You can run the miner from a terminal instead:");
    box.informativeText = kMinerCommand;
    box.buttons = {PromptButton{QStringLiteral("Copy command"), QMessageBox::AcceptRole}};
    box.standardButtons = QMessageBox::Close;
    // Index 0 is the first entry of box.buttons, the copy button.
    if (Prompt::current()->messageBox(box).customIndex == 0)
        QApplication::clipboard()->setText(kMinerCommand);
}

} // namespace

// A fresh process for `slot`. The one it replaces has ended: it is cut off
// from the dashboard and deleted first, so ended processes never pile up.
QProcess* MiningDashboardWidget::newChild(QProcess*& slot, bool mergeOutput)
{
    // The slot is a reference, so the assignment below changes the member itself. Callers test
    // isRunning first: a process replaced while running would lose its handlers and be destroyed
    // in the middle of its work.
    if (slot) {
        slot->disconnect(this);
        slot->deleteLater();
    }
    slot = new QProcess(this);
    MiningTools::setWalletWorkingDir(slot);
    // Merging sends the error channel through standard output, so one handler logs both in the
    // order they were written. The probe passes false, as its exit code is all that is used.
    if (mergeOutput) {
        // The handler keeps the process and not the slot, which may be empty or hold a successor
        // by the time output arrives.
        QProcess* process = slot;
        process->setProcessChannelMode(QProcess::MergedChannels);
        connect(process, &QProcess::readyReadStandardOutput, this,
                [this, process]() { appendLog(QString::fromUtf8(process->readAllStandardOutput())); });
    }
    return slot;
}

// Logs a process's errors. One that could not start sends no finished signal,
// so it ends here instead: cleared from its slot, deleted once, then
// `notStarted` runs. Any other error is followed by finished, which ends it.
void MiningDashboardWidget::logErrors(QProcess* process, QProcess** slot, const QString& text,
                                      std::function<void()> notStarted)
{
    // The slot comes by address, so the test sees what it holds when the error arrives and not
    // what it held at connect time. Errors of a process that was replaced or already cleared are
    // dropped.
    connect(process, &QProcess::errorOccurred, this, [=](QProcess::ProcessError error) {
        if (process != *slot)
            return;
        // QProcess reports a killed process as crashed, so a forced stop logs a line here too,
        // before the finished handler logs its own.
        appendLog(text.arg(process->errorString()));
        if (error != QProcess::FailedToStart)
            return;
        *slot = nullptr;
        // The slot is already empty when notStarted runs, so that function may start a successor.
        // Deletion waits for the event loop because the process is still emitting this signal.
        process->deleteLater();
        if (notStarted)
            notStarted();
    });
}

// Asks a process to end; one that has not ended within the wait is killed.
// Its finished handler updates the screen.
void MiningDashboardWidget::stopProcess(QProcess* process)
{
    // waitForFinished blocks the window for up to three seconds and can run the finished handler
    // inside the call, which may give the process up for deletion. The guarded pointer and the
    // second state check keep kill() from reaching a process that is gone or has ended.
    QPointer<QProcess> guard(process);
    process->terminate();
    if (!process->waitForFinished(kStopWaitMs) && guard && guard->state() != QProcess::NotRunning)
        guard->kill();
}

void MiningDashboardWidget::setMiningShown(bool mining)
{
    // Called from the started and finished handlers and not from the click, so the button shows
    // what the process did and not what was asked of it.
    mineButton->setText(mining ? QStringLiteral("Stop Mining") : QStringLiteral("Start Mining"));
    repolish(mineButton, "mining", mining);
    miningStatusLabel->setText(mining ? QStringLiteral("Mining…") : QStringLiteral("Idle"));
}

void MiningDashboardWidget::onStartStopClicked()
{
    // The process state decides between start and stop, not the button text. During a launch the
    // button still reads "Start Mining", yet a click stops the miner.
    if (isRunning(miner)) {
        appendLog(QStringLiteral("■ Stopping miner…"));
        stopProcess(miner);
        return;
    }
    const QString program = MiningTools::locateQuorvelCli();
    if (program.isEmpty()) {
        showMinerNotFound(this);
        return;
    }
    startMiner(program);
}

void MiningDashboardWidget::startMiner(const QString& program)
{
    // Used for the log line alone; the miner's command line is just "up" and carries no address.
    const QString address = miningAddress();
    QProcess* process = newChild(miner, true);
    connect(process, &QProcess::started, this, [this, program]() {
        appendLog(QStringLiteral("▶ Started miner: %1 up").arg(program));
        setMiningShown(true);
    });
    // The slot is left filled after the end, unlike those of pip and training. isRunning sees that
    // the process has ended, and the next newChild deletes it.
    connect(process, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus) {
        appendLog(QStringLiteral("■ Miner exited (code %1).").arg(exitCode));
        setMiningShown(false);
    });
    // A miner that never started leaves the row as it was.
    logErrors(process, &miner, QStringLiteral("⚠ Miner error: %1"), {});
    appendLog(QStringLiteral("Launching bundled quorvel miner%1…")
                  .arg(address.isEmpty() ? QString() : QStringLiteral(" for %1").arg(address)));
    // The miner gets the application's environment unchanged.
    process->start(program, {QStringLiteral("up")}, QIODevice::ReadWrite);
}

void MiningDashboardWidget::setTrainState(TrainState state)
{
    // Recorded before the widget check, so the state is right even while the card does not exist.
    trainState = state;
    if (!trainStatusLabel || !enableTrainingButton || !startTrainingButton)
        return;
    // Indexed by the enum's value, so the labels must stay in the order of TrainState: a state
    // added in the middle needs its label at the same place.
    static const char* const kLabels[] = {"checking…", "not installed", "installing…", "ready", "training…"};
    trainStatusLabel->setText(QString::fromUtf8(kLabels[state]));
    // The install button is dead during Training, so pip cannot change the packages under a
    // running loop. The start button stays live then because it has become the stop button.
    enableTrainingButton->setEnabled(state == NotInstalled || state == Ready);
    startTrainingButton->setEnabled(state == Ready || state == Training);
    // Checking and Installing change neither button's text, so a repair keeps the "Repair /
    // Update" caption until its outcome is known.
    if (state == NotInstalled)
        enableTrainingButton->setText(kEnableText);
    if (state == Ready) {
        enableTrainingButton->setText(QStringLiteral("Repair / Update"));
        startTrainingButton->setText(QStringLiteral("Start Training"));
    }
    if (state == Training)
        startTrainingButton->setText(QStringLiteral("Stop Training"));
    repolish(trainStatusLabel, "ready", state == Ready || state == Training);
}

void MiningDashboardWidget::detectTrainingReady()
{
    // A probe result must not replace Installing or Training on the card; those states end through
    // their own processes.
    if (trainState == Installing || trainState == Training)
        return;
    const QString python = MiningTools::locatePython();
    if (python.isEmpty()) {
        setTrainState(NotInstalled);
        return;
    }
    if (isRunning(probe))
        return;
    setTrainState(Checking);
    QProcess* process = newChild(probe, false);
    MiningTools::injectRuntimeEnv(process);
    // It starts with the window, whose first pages it must not slow on a machine of one CPU.
    WalletThreadPool::startBelowWindow(process);
    // One place ends a probe, whichever signal reports the end.
    auto ended = [this, process](bool ready) {
        // The first signal to report the end clears the slot, and this test turns away a later
        // one, so the process is deleted once.
        if (process != probe)
            return;
        // An install may have begun while the probe ran. Its result is then dropped, but the
        // process is still cleaned up below.
        if (trainState != Installing && trainState != Training)
            setTrainState(ready ? Ready : NotInstalled);
        probe = nullptr;
        process->deleteLater();
    };
    // Exit code 0 means ready and any other code not installed. A crash also arrives here through
    // finished, which is why the error handler below acts on FailedToStart alone.
    connect(process, &QProcess::finished, this, [ended](int exitCode, QProcess::ExitStatus) { ended(exitCode == 0); });
    connect(process, &QProcess::errorOccurred, this, [ended](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended(false);
    });
    process->start(python, MiningTools::probeArgs(), QIODevice::ReadWrite);
}

void MiningDashboardWidget::onEnableTrainingClicked()
{
    if (isRunning(pip))
        return;
    const QString python = MiningTools::locatePython();
    if (python.isEmpty()) {
        Prompt::current()->information(this, QStringLiteral("Python not found"),
                                       QStringLiteral("Could not find the bundled Python runtime next to this app."),
                                       QMessageBox::Ok);
        return;
    }
    // Set before the process starts, so the button is disabled during the launch as well and a
    // probe still running cannot overwrite the state.
    setTrainState(Installing);
    appendLog(QStringLiteral("▶ Installing the VYX training stack into:\n   ") + MiningTools::vyxRuntimeDir());
    appendLog(QStringLiteral("One-time ~1.6–2.5 GB download (torch + transformers). You can keep mining."));

    QProcess* process = newChild(pip, true);
    MiningTools::injectRuntimeEnv(process);
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus) {
        if (process != pip)
            return;
        // Emptied before the outcome is handled, so an error signal that comes later finds a
        // different slot value and is ignored by logErrors.
        pip = nullptr;
        process->deleteLater();
        if (exitCode != 0) {
            appendLog(QStringLiteral("⚠ Install failed (pip exit %1). See output above; re-run to resume — the "
                                     "download is resumable.")
                          .arg(exitCode));
            setTrainState(NotInstalled);
            return;
        }
        appendLog(QStringLiteral("✓ Training stack installed — verifying…"));
        // Needed before the call below: detectTrainingReady returns at once while the state is
        // Installing, and the card would stay there for good.
        setTrainState(Checking);
        detectTrainingReady();
    });
    // An installer that never started would otherwise leave the card in "Installing".
    logErrors(process, &pip, QStringLiteral("⚠ pip error: %1"), [this]() { setTrainState(NotInstalled); });
    process->start(python, MiningTools::vyxPipArgs(), QIODevice::ReadWrite);
}

void MiningDashboardWidget::onStartTrainingClicked()
{
    if (isRunning(train)) {
        appendLog(QStringLiteral("■ Stopping VYX training…"));
        stopProcess(train);
        return;
    }
    // A click while the pool list is awaited would ask again and start twice.
    if (poolListPending)
        return;
    // Checked ahead of the pool id, so no pool is looked up for a wallet that has no address to be
    // paid to.
    const QString address = miningAddress();
    if (address.isEmpty()) {
        Prompt::current()->information(this, QStringLiteral("No account"),
                                       QStringLiteral("Create an account in the Accounts tab first — VYX training "
                                                      "rewards are paid to your wallet address."),
                                       QMessageBox::Ok);
        return;
    }
    // The first click ends here. When the reply brings an id, requestTrainingPool calls this
    // method again, which then gets past this test. The id is kept, so later clicks start without
    // asking.
    if (poolId.isEmpty()) {
        requestTrainingPool();
        return;
    }
    const QString program = MiningTools::locateQuorvelCli();
    if (program.isEmpty()) {
        Prompt::current()->information(this, QStringLiteral("Runtime not found"),
                                       QStringLiteral("Could not find the bundled quorvel runtime next to this app."),
                                       QMessageBox::Ok);
        return;
    }
    startTraining(program, address);
}

void MiningDashboardWidget::requestTrainingPool()
{
    appendLog(QStringLiteral("Finding an VYX training pool…"));
    poolListPending = true;
    requestJson(pool.baseUrl + QStringLiteral("/api/vyx/pool/list"), [this](const QJsonDocument& doc, bool ok) {
        // Cleared first, on failure too: the repeated click below would otherwise be turned away
        // by the pending check, as would all later clicks.
        poolListPending = false;
        const QJsonArray pools = doc.object().value(QStringLiteral("pools")).toArray();
        if (ok && !pools.isEmpty()) {
            const QString id = pools.first().toObject().value(QStringLiteral("pool_id")).toString();
            // The id goes onto the training loop's command line.
            if (MiningTools::isSafePoolId(id))
                poolId = id;
            else if (!id.isEmpty())
                appendLog(QStringLiteral("⚠ The training pool's id is not a plain identifier; not joining it."));
        }
        // A failed request, an empty list, a missing id and a refused id all end here, since each
        // leaves poolId empty.
        if (poolId.isEmpty()) {
            appendLog(QStringLiteral("⚠ No VYX training pool is available right now."));
            return;
        }
        // The state may have changed while the reply was awaited, for example by a repair; the
        // click is repeated only if training can still start.
        if (trainState == Ready)
            onStartTrainingClicked();
    });
}

void MiningDashboardWidget::startTraining(const QString& program, const QString& address)
{
    QProcess* process = newChild(train, true);
    MiningTools::injectRuntimeEnv(process);
    // A copy, so the log line names the pool this process was launched with, whatever the member
    // holds when the process reports its start.
    const QString id = poolId;
    connect(process, &QProcess::started, this, [this, id]() {
        appendLog(QStringLiteral("▶ Joined VYX pool %1 as a trainer.").arg(id));
        setTrainState(Training);
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus) {
        if (process != train)
            return;
        appendLog(QStringLiteral("■ Training stopped (code %1).").arg(exitCode));
        // A stopped or failed loop returns to Ready whatever its exit code, as the installed stack
        // is still there.
        setTrainState(Ready);
        train = nullptr;
        process->deleteLater();
    });
    // No notStarted step is needed: the state turns to Training on the started signal, so a loop
    // that never started leaves it unchanged.
    logErrors(process, &train, QStringLiteral("⚠ Training error: %1"), {});
    const QStringList args =
        MiningTools::trainArgs(poolId, address, pool.baseUrl + QStringLiteral("/api/vyx"));
    appendLog(QStringLiteral("▶ %1 %2").arg(program, args.join(QLatin1Char(' '))));
    process->start(program, args, QIODevice::ReadWrite);
}
