#pragma once

#include <QString>
#include <QStringList>

class QProcess;

// Where the dashboard's child programs live and how they are started.
namespace MiningTools {

// The miner program ("quorvel") beside the application, else on the search path; may be empty.
QString locateQuorvelCli();
// The interpreter beside the application, else python3/python on the search path; may be empty.
QString locatePython();

// "vyx-runtime" under QUORVEL_WALLET_DATA_DIR (when set and not empty) or the
// per-user application data location; created when missing.
QString vyxRuntimeDir();

// Python children run from a directory of the wallet's own, never the
// inherited one: -m and -c put the working directory first on sys.path.
void setWalletWorkingDir(QProcess* process);
// The system environment with the runtime directory in front of PYTHONPATH.
void injectRuntimeEnv(QProcess* process);

QStringList vyxPipArgs();
QStringList probeArgs();
QStringList trainArgs(const QString& poolId, const QString& address, const QString& endpoint);

// A pool id from the network goes onto a command line only when it is a plain identifier.
bool isSafePoolId(const QString& poolId);

} // namespace MiningTools
