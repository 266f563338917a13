// Contact files: whatever parses from CSV or JSON survives CSV -> JSON -> CSV
// with every field byte for byte.
#include "AddressBook.h"
#include "FuzzSupport.h"

namespace {

// Order counts as well as content, so a reader or writer that sorts contacts or merges duplicates
// fails here too.
bool sameContacts(const QList<Contact>& a, const QList<Contact>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].label != b[i].label || a[i].address != b[i].address || a[i].note != b[i].note)
            return false;
    }
    return true;
}

void roundTrip(const QList<Contact>& first)
{
    QString error;
    const QString csv = fuzz::scratch().filePath(QStringLiteral("out.csv"));
    const QString json = fuzz::scratch().filePath(QStringLiteral("out.json"));
    FUZZ_CHECK(AddressBook::writeContactsFile(csv, first, &error));
    QList<Contact> fromCsv;
    FUZZ_CHECK(AddressBook::readContactsFile(csv, &fromCsv, &error));
    // Each stage is compared with the first list, not with the stage before it, so a failed check
    // names the step that lost something.
    FUZZ_CHECK(sameContacts(first, fromCsv));
    FUZZ_CHECK(AddressBook::writeContactsFile(json, fromCsv, &error));
    QList<Contact> fromJson;
    FUZZ_CHECK(AddressBook::readContactsFile(json, &fromJson, &error));
    FUZZ_CHECK(sameContacts(first, fromJson));
    // This writes over the out.csv of the first step: a writer that appended would leave twice the
    // contacts, and the size check would catch it.
    FUZZ_CHECK(AddressBook::writeContactsFile(csv, fromJson, &error));
    QList<Contact> again;
    FUZZ_CHECK(AddressBook::readContactsFile(csv, &again, &error));
    FUZZ_CHECK(sameContacts(first, again));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApp();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // The same bytes go in under both names, so the name is all that differs between the two
    // reads. A refused file is no failure.
    for (const char* name : {"in.csv", "in.json"}) {
        const QString path = fuzz::writeScratch(QString::fromLatin1(name), bytes);
        QList<Contact> contacts;
        QString error;
        if (AddressBook::readContactsFile(path, &contacts, &error))
            roundTrip(contacts);
    }
    return 0;
}
