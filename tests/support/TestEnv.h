#pragma once

#include "ScopedEnv.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Per-test isolation: a fresh temporary directory, test-mode standard paths,
// INI settings under that directory and the data directory inside it.
class TestEnv
{
public:
    TestEnv();
    ~TestEnv();

    bool isValid() const;
    QString path() const;                       // the temporary root
    QString dataDir() const;                    // QUORVEL_WALLET_DATA_DIR points here
    QString filePath(const QString& name) const;

    // Writes `text` to `name` under the temporary root (creating folders); returns the path.
    QString writeFile(const QString& name, const QByteArray& text, bool executable = false) const;

    static QString sourceRoot();                // the project's source tree
    static QString supportDir();                // tests/support
    static QString python();                    // Debian's interpreter
    static QString fakePython();                // tests/support/fake_python
    static QByteArray readFile(const QString& path); // empty when it cannot be read

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    ScopedEnv m_dataDirEnv;
};

// Called once from each test's initTestCase (organisation and application names
// unique to the test binary, settings in INI format under a temporary path).
void quorvelTestInit();
// The network part of it alone, for a helper process that keeps its own names and
// settings: every request for a host other than loopback goes to a closed port.
void keepToLoopback();
