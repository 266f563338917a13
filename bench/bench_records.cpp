// Verifier derivation beside Python's hashlib in the same run, and a 10000-row
// CSV contact import with the local address rule.
#include "AddressBook.h"
#include "WalletSecuritySettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

namespace {

// Odd, so the median is a measured value. The Python script gets the same count through %1.
constexpr int kRuns = 7;
// Exactly 32 symbols, matching bounded(32) in randomAddress, so the terminating NUL is never
// picked.
const char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Sorts its own copy, so the caller's list keeps its order. The list must not be empty. Seven
// values give index 3, five give index 2.
double medianOf(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

double nativeDeriveMs()
{
    // The same 16 bytes as bytes(range(16)) in the Python script; password and salt must match for
    // both sides to do equal work.
    const QByteArray salt = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    QList<double> times;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QByteArray out = WalletSecuritySettings::deriveVerifier(QStringLiteral("correct horse battery"), salt);
        times << timer.nsecsElapsed() / 1e6;
        // Checked after the time is taken, so the test adds nothing to the figure.
        if (out.size() != 32)
            return -1;
    }
    return medianOf(times);
}

// Times only the derivation inside the interpreter, not its start-up.
double pythonDeriveMs()
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(
        "import hashlib,time\n"
        "salt=bytes(range(16)); t=[]\n"
        "for _ in range(%1):\n"
        "    s=time.perf_counter(); hashlib.pbkdf2_hmac('sha256', b'correct horse battery', salt, 200000, 32)\n"
        "    t.append((time.perf_counter()-s)*1000)\n"
        "t.sort(); print(t[len(t)//2])\n").arg(kRuns)});
    // An interpreter that cannot start also ends here, since waitForFinished then returns false.
    if (!python.waitForFinished(120000) || python.exitCode() != 0)
        return -1;
    // Text that is not a number becomes 0, which main treats like the -1 above: the ratio prints
    // as -1.
    return python.readAllStandardOutput().trimmed().toDouble();
}

// Gives 43 characters, 5 of prefix and 38 drawn independently, with no checksum computed.
QString randomAddress(QRandomGenerator& random)
{
    QString address = QStringLiteral("quor1");
    for (int i = 0; i < 38; ++i)
        address += QLatin1Char(kBech32[random.bounded(32)]);
    return address;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    const double native = nativeDeriveMs();
    const double python = pythonDeriveMs();
    std::printf("verifier derivation (200000 iterations, median of %d): native %.1f ms, python hashlib %.1f ms, ratio %.3f (target <= 1.1)\n",
                kRuns, native, python, python > 0 ? native / python : -1.0);

    QTemporaryDir dir;
    const QString csvPath = dir.filePath(QStringLiteral("contacts.csv"));
    {
        // The inner scope ends before the import: the stream flushes, then the file closes, so the
        // importer finds every row on disk.
        QFile file(csvPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
            return 1;
        QTextStream out(&file);
        // A fixed seed gives the same addresses on each run, keeping timings comparable.
        QRandomGenerator random(42);
        out << "label,address,note,created_at\n";
        for (int i = 0; i < 10000; ++i) {
            // The note holds a comma, quotes and a line break, so the quoting rules are exercised
            // too.
            out << AddressBook::csvField(QStringLiteral("Contact %1").arg(i)) << ','
                << AddressBook::csvField(randomAddress(random)) << ','
                << AddressBook::csvField(QStringLiteral("note, \"%1\"\nsecond line").arg(i)) << ','
                << AddressBook::csvField(QStringLiteral("2025-01-31T08:05:09Z")) << '\n';
        }
    }

    QList<double> times;
    int imported = 0;
    for (int i = 0; i < 5; ++i) {
        AddressBook book;
        // Each pass has its own file name, so contacts saved by an earlier pass are not met as
        // duplicates. Loading stays outside the timer.
        book.load(dir.filePath(QStringLiteral("address_book_%1.json").arg(i)));
        QElapsedTimer timer;
        timer.start();
        const ContactImportResult result = book.importFromFile(csvPath, false);
        times << timer.nsecsElapsed() / 1e6;
        imported = result.imported;
    }
    std::printf("CSV import of 10000 contacts with the local rule, saved to address_book.json (median of 5): %.1f ms, %d imported\n",
                medianOf(times), imported);
    return 0;
}
