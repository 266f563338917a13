#include "TestEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QSettings>
#include <QStandardPaths>

#include <utility>

namespace {

QTemporaryDir*& settingsRootSlot()
{
    static QTemporaryDir* dir = nullptr;
    return dir;
}

void removeSettingsRoot()
{
    delete std::exchange(settingsRootSlot(), nullptr);
}

// Removed as the application ends, while Qt's own statics still stand: a static directory
// removed after them crashed a program's exit now and then.
QTemporaryDir* settingsRoot()
{
    QTemporaryDir*& dir = settingsRootSlot();
    if (!dir) {
        dir = new QTemporaryDir;
        qAddPostRoutine(removeSettingsRoot);
    }
    return dir;
}

} // namespace

namespace {
constexpr quint16 kClosedPort = 9;   // discard: nothing listens there
} // namespace

void quorvelTestInit()
{
    QStandardPaths::setTestModeEnabled(true);
    const QString app = QFileInfo(QCoreApplication::applicationFilePath()).baseName();
    QCoreApplication::setOrganizationName(QStringLiteral("QuorvelTest-%1").arg(app));
    QCoreApplication::setApplicationName(QStringLiteral("QuorvelWalletTest-%1").arg(app));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsRoot()->path());
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, settingsRoot()->path());
    qputenv("QUORVEL_WALLET_PYTHON", TestEnv::python().toLocal8Bit());
    keepToLoopback();
}

void keepToLoopback()
{
    // Nothing a test starts may reach past loopback, not even a name lookup:
    // requests for any other host (the built-in RPC host, the pool) go to a
    // closed local port through a proxy, in this process and in its children.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), kClosedPort));
    const QByteArray proxy = QByteArrayLiteral("http://127.0.0.1:") + QByteArray::number(kClosedPort);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
        qputenv(name, proxy);
    qputenv("no_proxy", "127.0.0.1,localhost,::1");
}

TestEnv::TestEnv()
    : m_dir(std::make_unique<QTemporaryDir>())
    , m_dataDirEnv("QUORVEL_WALLET_DATA_DIR", dataDir().toLocal8Bit())
{
    QDir().mkpath(dataDir());
    // Every test starts from empty settings.
    QSettings().clear();
}

TestEnv::~TestEnv()
{
    QSettings().clear();
}

bool TestEnv::isValid() const { return m_dir->isValid(); }
QString TestEnv::path() const { return m_dir->path(); }
QString TestEnv::dataDir() const { return m_dir->filePath(QStringLiteral("data")); }
QString TestEnv::filePath(const QString& name) const { return m_dir->filePath(name); }

QString TestEnv::writeFile(const QString& name, const QByteArray& text, bool executable) const
{
    const QString target = filePath(name);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(text);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    return target;
}

QString TestEnv::sourceRoot() { return QStringLiteral(QUORVEL_TEST_SOURCE_ROOT); }
QString TestEnv::supportDir() { return QStringLiteral(QUORVEL_TEST_SUPPORT_DIR); }
QString TestEnv::python() { return QStringLiteral("/usr/bin/python3"); }
QString TestEnv::fakePython() { return QDir(supportDir()).filePath(QStringLiteral("fake_python")); }

QByteArray TestEnv::readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
