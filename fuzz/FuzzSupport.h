#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

// A broken property aborts, so libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace fuzz {

// One scratch folder for the whole run; files in it are rewritten per input.
inline QDir& scratch()
{
    // In memory where the machine has it: the writers sync every file.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/quorvel-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/quorvel-fuzz-XXXXXX"));
    static QDir path(dir.path());
    return path;
}

inline QString writeScratch(const QString& name, const QByteArray& bytes)
{
    const QString path = scratch().filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(bytes);
    file.close();
    return path;
}

inline QByteArray readScratch(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Qt classes that read settings or paths want an application object.
inline void ensureApp()
{
    static int argc = 1;
    static char name[] = "quorvel-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

// The reference meaning of a whole number: ASCII digits after an optional
// minus (and plus, when allowed), in 128-bit arithmetic. False for any other
// text, or one with more than 30 significant digits (past every range here).
inline bool referenceWhole(const QString& text, bool allowPlus, __int128* value)
{
    int i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('-') || (allowPlus && text[i] == QLatin1Char('+')))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == text.size())
        return false;
    __int128 v = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
        if (v != 0 && ++significant > 30)
            return false;
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return false;
        v = v * 10 + (text[i].unicode() - '0');
    }
    *value = negative ? -v : v;
    return true;
}

} // namespace fuzz
