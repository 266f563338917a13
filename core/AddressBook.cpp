/*
 * Keeps a contact list in memory, reads and writes it as JSON or CSV, and reports changes by
 * signal. A mutating call edits a copy of the list, saves that copy when load() has bound a path,
 * and then swaps it in and emits, so a failed save leaves the list as it was. Before any load()
 * the path is empty and changes stay in memory. A load that fails still binds the path and
 * remembers the file as unreadable, and the next write to that file first copies its old bytes
 * aside. Imports run through the same reader and end in replaceAllContacts.
 */
#include "AddressBook.h"

#include "CoreLogging.h"
#include "CsvGuard.h"
#include "OwnerOnlyFile.h"
#include "UserFileWriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

namespace {

const QString kCsvHeader = QStringLiteral("label,address,note,created_at");

bool isCsvPath(const QString& path)
{
    return QFileInfo(path).suffix().toLower() == QLatin1String("csv");
}

// Lets two spellings of one file compare equal, such as a path through a link and the direct one.
// The canonical path is empty when the file does not exist, so the absolute path stands in for it.
QString sameFileKey(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// Exact, case-sensitive comparison; gives the first match, or -1 when there is none.
qsizetype indexOfAddress(const QList<Contact>& contacts, const QString& address)
{
    for (qsizetype i = 0; i < contacts.size(); ++i) {
        if (contacts.at(i).address == address)
            return i;
    }
    return -1;
}

// Cuts at each line end and pays no heed to quotes. "a\r\nb\n" gives "a" and "b": the pair counts
// as one line end, and a final line end adds no empty line.
QList<QString> splitPhysicalLines(const QString& text)
{
    QList<QString> lines;
    QString current;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            lines.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        lines.append(current);
    return lines;
}

// Splits CSV text into records. A line end inside a quoted stretch belongs to
// the field when the stretch opened at the start of a field (as the writer
// writes every field); a stray quote inside a field does not swallow the next
// lines, and a stretch left open at the end of the text is read line by line.
QList<QString> splitCsvRecords(const QString& text)
{
    QList<QString> records;
    QString current;
    // quoted means the scan is inside quotes; spanning means that stretch opened at the start of a
    // field. Both must hold for a line end to be kept as text. In "a\nb",x the break stays in the
    // record, while in 5" pipe\nx the quote comes after the 5, so the line end closes the record.
    bool quoted = false;
    bool spanning = false;
    bool fieldStart = true;
    // Start of the record still being read, so that an unclosed stretch can be read again from
    // there without touching the records already finished.
    qsizetype recordStart = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        const bool lineEnd = c == QLatin1Char('\n') || c == QLatin1Char('\r');
        if (lineEnd && !(quoted && spanning)) {
            if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            records.append(current);
            current.clear();
            quoted = false;
            spanning = false;
            fieldStart = true;
            recordStart = i + 1;
            continue;
        }
        current.append(c);
        if (c == QLatin1Char('"')) {
            // A doubled quote is copied as two characters, since parseCsvRow does the unescaping
            // later. Stepping over both here keeps the pair from closing the stretch.
            if (quoted && i + 1 < n && text.at(i + 1) == QLatin1Char('"')) {
                current.append(QLatin1Char('"'));
                ++i;
            } else {
                quoted = !quoted;
                if (quoted)
                    spanning = fieldStart;
            }
            fieldStart = false;
        } else {
            // Just a comma outside quotes opens a new field. A space after it clears the flag
            // again, so a quote following that space does not count as opening the field.
            fieldStart = c == QLatin1Char(',') && !quoted;
        }
    }
    // The closing quote never came. Without this, one unbalanced quote would turn the rest of the
    // text into a single record: the tail "a,b\nc,d is read as two lines instead.
    if (quoted && spanning)
        records.append(splitPhysicalLines(text.mid(recordStart)));
    else if (!current.isEmpty())
        records.append(current);
    return records;
}

// A missing or unreadable time becomes the current UTC time, so a CSV row has a valid creation
// time whatever its fourth column holds.
QDateTime parseIsoOrNow(const QString& text)
{
    const QDateTime time = text.isEmpty() ? QDateTime() : QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time : QDateTime::currentDateTimeUtc();
}

QString isoOrEmpty(const QDateTime& time)
{
    return time.isValid() ? time.toString(Qt::ISODate) : QString();
}

// Appends to the list it is given. Blank records are passed over before the header test, so the
// header may follow empty lines.
bool readCsv(const QString& text, QList<Contact>* contacts)
{
    bool firstLine = true;
    for (const QString& record : splitCsvRecords(text)) {
        if (record.trimmed().isEmpty())
            continue;
        const QList<QString> fields = AddressBook::parseCsvRow(record);
        if (firstLine) {
            // Cleared whether or not the record is a header: a later contact whose label happens
            // to be "label" is then read as data.
            firstLine = false;
            if (fields.size() > 2 && fields.at(0).compare(QLatin1String("label"), Qt::CaseInsensitive) == 0
                && fields.at(1).compare(QLatin1String("address"), Qt::CaseInsensitive) == 0)
                continue;
        }
        // A record with a single field has no address. It is dropped here, so importFromFile does
        // not see it and its skipped count leaves it out.
        if (fields.size() < 2)
            continue;
        Contact contact;
        // The writer passes label, address and note through guardText, so the same three go
        // through unguardText here, after trimming. The date takes part in neither step.
        contact.label = CsvGuard::unguardText(fields.at(0).trimmed());
        contact.address = CsvGuard::unguardText(fields.at(1).trimmed());
        contact.note = fields.size() > 2 ? CsvGuard::unguardText(fields.at(2).trimmed()) : QString();
        contact.createdAt = parseIsoOrNow(fields.size() > 3 ? fields.at(3).trimmed() : QString());
        contacts->append(contact);
    }
    return true;
}

// Each data field is quoted, empty ones too. That puts every opening quote at the start of its
// field, which is what splitCsvRecords needs to keep a line break inside a note in one record.
QByteArray csvBytes(const QList<Contact>& contacts)
{
    QString text = kCsvHeader + QLatin1Char('\n');
    for (const Contact& contact : contacts) {
        text += AddressBook::csvField(CsvGuard::guardText(contact.label)) + QLatin1Char(',')
            + AddressBook::csvField(CsvGuard::guardText(contact.address)) + QLatin1Char(',')
            + AddressBook::csvField(CsvGuard::guardText(contact.note)) + QLatin1Char(',')
            + AddressBook::csvField(isoOrEmpty(contact.createdAt)) + QLatin1Char('\n');
    }
    return text.toUtf8();
}

// The reader looks for the "contacts" key and does not check "version", so a change of layout
// needs a change in readContactsFile as well.
QByteArray jsonBytes(const QList<Contact>& contacts)
{
    QJsonArray array;
    for (const Contact& contact : contacts)
        array.append(contact.toJson());
    QJsonObject root;
    root.insert(QStringLiteral("version"), 2);
    root.insert(QStringLiteral("contacts"), array);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

} // namespace

AddressBook::AddressBook(QObject* parent)
    : QObject(parent)
{
}

AddressBook::~AddressBook() = default;

bool AddressBook::validateAddress(const QString& address) const
{
    static const QRegularExpression pattern(QStringLiteral("^quor1[qpzry9x8gf2tvdw0s3jn54khce6mua7l]+$"));
    const QString text = address.trimmed();
    if (!text.startsWith(QLatin1String("quor1")))
        return false;
    // Measured after trimming. The prefix takes five places, so 5 to 123 characters must follow
    // it. The pattern lists lower-case letters alone, so upper-case text fails.
    if (text.size() < 10 || text.size() > 128)
        return false;
    return pattern.match(text).hasMatch();
}

// Quotes inside the value are doubled and the whole is wrapped in quotes: say "hi" becomes "say
// ""hi""". The doubling must come before the wrapping, or the outer quotes would be doubled too.
QString AddressBook::csvField(const QString& value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// Undoes csvField for one record as splitCsvRecords cuts it; line ends inside quotes are kept as
// ordinary characters. The row "x ""y""",z gives x "y" and z.
QList<QString> AddressBook::parseCsvRow(const QString& line)
{
    QList<QString> fields;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('"')) {
            if (quoted && i + 1 < line.size() && line.at(i + 1) == QLatin1Char('"')) {
                field.append(QLatin1Char('"'));
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == QLatin1Char(',') && !quoted) {
            fields.append(field);
            field.clear();
        } else {
            field.append(c);
        }
    }
    // Added without a condition, so the result has at least one field: an empty line gives one
    // empty field, and "a," gives "a" and an empty one.
    fields.append(field);
    return fields;
}

// Elements that are not objects are dropped without an error. Repeated addresses are kept;
// importFromFile weeds them out.
QList<Contact> AddressBook::contactsFromJsonArray(const QJsonArray& array)
{
    QList<Contact> contacts;
    for (const QJsonValue& value : array) {
        if (value.isObject())
            contacts.append(Contact::fromJson(value.toObject()));
    }
    return contacts;
}

// The output is cleared at the start and filled at the very end, so a caller finds an empty list
// after a failure, not part of one. Either pointer may be null.
bool AddressBook::readContactsFile(const QString& path, QList<Contact>* contacts, QString* error)
{
    QList<Contact> list;
    if (contacts)
        contacts->clear();
    const QFileInfo info(path);
    if (!info.exists())
        return true;

    // Read as bytes: text mode drops every carriage return, also those inside a
    // quoted CSV field. Line ends are told apart by the CSV splitter and are
    // white space to the JSON parser.
    QFile file(path);
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("Unable to open %1 for reading.").arg(path));
        return false;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    if (isCsvPath(path)) {
        QString text = QString::fromUtf8(bytes);
        // A byte order mark left in front would become part of the first field, and the header
        // test in readCsv would no longer find "label".
        if (text.startsWith(QChar(0xFEFF)))
            text.remove(0, 1);
        readCsv(text, &list);
    } else {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            setError(error, QStringLiteral("Invalid JSON: %1").arg(parseError.errorString()));
            return false;
        }
        if (document.isArray()) {
            list = contactsFromJsonArray(document.array());
        } else if (document.isObject()) {
            const QJsonObject root = document.object();
            const QJsonValue contactsValue = root.value(QStringLiteral("contacts"));
            const QJsonValue entriesValue = root.value(QStringLiteral("entries"));
            // "contacts" comes first; "entries" is looked at when the former is not an array. An
            // object with neither array reads as an empty list, not as an error.
            if (contactsValue.isArray())
                list = contactsFromJsonArray(contactsValue.toArray());
            else if (entriesValue.isArray())
                list = contactsFromJsonArray(entriesValue.toArray());
        } else {
            setError(error, QStringLiteral("Address book JSON must be an object or array."));
            return false;
        }
    }
    if (contacts)
        *contacts = list;
    return true;
}

// Used by exports: the owner-only handling in writeContacts is switched off, as that is meant for
// the book's own file.
bool AddressBook::writeContactsFile(const QString& path, const QList<Contact>& contacts, QString* error)
{
    return writeContacts(path, contacts, false, error);
}

bool AddressBook::writeContacts(const QString& path, const QList<Contact>& contacts, bool ownerOnly, QString* error)
{
    const QString dirPath = QFileInfo(path).absolutePath();
    if (!QDir(dirPath).exists() && !QDir().mkpath(dirPath)) {
        setError(error, QStringLiteral("Unable to create %1.").arg(dirPath));
        return false;
    }

    // CSV fields are written byte for byte; text mode would turn a line break
    // inside one into the platform's line end.
    const bool csv = isCsvPath(path);
    // The whole content is built in memory before the target is touched. The save file then
    // collects it in a temporary file, and the target changes at the commit.
    const QByteArray bytes = csv ? csvBytes(contacts) : jsonBytes(contacts);
    QString reason;
    if (ownerOnly && QFileInfo(path).isSymLink()) {
        // The save file would write into whatever the link names: the link itself
        // is replaced by a new owner-only file.
        if (!OwnerOnlyFile::replace(path, bytes, &reason)) {
            setError(error, QStringLiteral("Failed to write %1: %2").arg(path, reason));
            return false;
        }
        return true;
    }
    QSaveFile file(path);
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
    // Text mode can serve JSON because line breaks within JSON strings are written as escapes; the
    // ones it converts are mere layout.
    if (!file.open(csv ? mode : mode | QIODevice::Text)) {
        setError(error, QStringLiteral("Unable to open %1 for writing: %2").arg(path, file.errorString()));
        return false;
    }
    // The book's own file says whom the owner pays: created owner-only. A file that
    // exists keeps its mode (the save file copies it).
    if (ownerOnly && !QFileInfo::exists(path))
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    if (!OwnerOnlyFile::writeAll(file, bytes, &reason)) {
        // Marks the temporary file for discarding, so a partly written book cannot take the place
        // of the old one.
        file.cancelWriting();
        setError(error, QStringLiteral("Failed to write %1: %2").arg(path, reason));
        return false;
    }

    if (!UserFileWriter::commit(file, &reason)) {
        setError(error, QStringLiteral("Failed to commit %1: %2").arg(path, reason));
        return false;
    }
    return true;
}

bool AddressBook::load(const QString& path)
{
    // Bound before the read, so later changes are saved to this path even when the read fails. In
    // that case the contacts already in memory stay, and false is returned. No contact signals are
    // emitted in either case.
    filePath = path;
    unreadablePath.clear();
    QList<Contact> list;
    QString error;
    if (!readContactsFile(path, &list, &error)) {
        qCWarning(lcCore) << "Failed to load address book:" << error;
        unreadablePath = path;
        return false;
    }
    contacts = list;
    return true;
}

// Writes to the given path without binding it: later changes still go to the path given to load().
bool AddressBook::save(const QString& path)
{
    return saveList(path, contacts);
}

bool AddressBook::saveList(const QString& path, const QList<Contact>& list)
{
    QString error;
    // The order matters: the old bytes are copied before the write replaces them. When the copy
    // fails, the write is not tried and the unreadable file stays in place.
    if (!keepUnreadableAside(path, &error) || !writeContacts(path, list, true, &error)) {
        qCWarning(lcCore) << "Failed to save address book:" << error;
        return false;
    }
    return true;
}

// True means that the caller may go on and write, either because there was nothing to keep or
// because the copy was made. It is const so that exportToFile can call it, which is why
// unreadablePath is mutable.
bool AddressBook::keepUnreadableAside(const QString& path, QString* error) const
{
    if (unreadablePath.isEmpty() || sameFileKey(path) != sameFileKey(unreadablePath))
        return true;
    const QFileInfo info(unreadablePath);
    // The file has gone since the failed load, so there are no bytes left to keep.
    if (!info.exists()) {
        unreadablePath.clear();
        return true;
    }

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString base = info.absoluteDir().filePath(
        info.fileName() + QStringLiteral(".corrupt.") + now.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")));
    QString aside = base + QStringLiteral(".bak");
    // The time has a resolution of one second, so a name may be taken. With base B the names tried
    // are B.bak, B-1.bak, B-2.bak and so on. exists() follows links and is false for a dangling
    // one, hence the separate link test.
    for (int n = 1; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = QStringLiteral("%1-%2.bak").arg(base).arg(n);

    // Made owner-only and exclusively: a copy keeps the old file's mode, and a
    // link planted at the new name would take the bytes elsewhere.
    QFile source(unreadablePath);
    QString reason;
    bool kept = source.open(QIODevice::ReadOnly);
    if (!kept)
        reason = source.errorString();
    else
        kept = OwnerOnlyFile::writeNew(aside, source.readAll(), &reason);
    if (!kept) {
        setError(error, QStringLiteral("Failed to back up unreadable address book to %1: %2").arg(aside, reason));
        return false;
    }
    qCWarning(lcCore) << "Unreadable address book kept aside as" << aside;
    // Forgotten once the copy exists, so later saves do not make another. After a failure it stays
    // set, and the next save tries again.
    unreadablePath.clear();
    return true;
}

Contact AddressBook::getContact(const QString& address) const
{
    const qsizetype index = indexOfAddress(contacts, address);
    return index >= 0 ? contacts.at(index) : Contact();
}

bool AddressBook::addContact(const QString& label, const QString& address, const QString& note)
{
    if (!validateAddress(address)) {
        qCWarning(lcCore) << "Invalid address:" << address;
        return false;
    }
    // The address is the key by which contacts are fetched, updated and removed, and those calls
    // act on the first match. A second entry with the same address would be out of their reach.
    if (indexOfAddress(contacts, address) >= 0) {
        qCWarning(lcCore) << "Contact already exists:" << address;
        return false;
    }
    const Contact contact{label, address, note, QDateTime::currentDateTimeUtc()};
    QList<Contact> next = contacts;
    next.append(contact);
    // Saved before it is announced: a change the file did not take is no change.
    if (!filePath.isEmpty() && !saveList(filePath, next))
        return false;
    contacts = next;
    emit contactAdded(contact);
    return true;
}

// Changes label and note; address and creation time stay. False stands for an unknown address as
// well as for a failed save.
bool AddressBook::updateContact(const QString& address, const QString& label, const QString& note)
{
    const qsizetype index = indexOfAddress(contacts, address);
    if (index < 0)
        return false;
    QList<Contact> next = contacts;
    next[index].label = label;
    next[index].note = note;
    if (!filePath.isEmpty() && !saveList(filePath, next))
        return false;
    contacts = next;
    emit contactUpdated(contacts.at(index));
    return true;
}

bool AddressBook::removeContact(const QString& address)
{
    const qsizetype index = indexOfAddress(contacts, address);
    if (index < 0)
        return false;
    // The copy shares its data with the member until it is changed, so dropping it after a failed
    // save leaves the member list whole.
    QList<Contact> next = contacts;
    next.removeAt(index);
    if (!filePath.isEmpty() && !saveList(filePath, next))
        return false;
    contacts = next;
    emit contactRemoved(address);
    return true;
}

QList<Contact> AddressBook::listContacts(const QString& filter) const
{
    // An empty filter gives the full list. Otherwise one match in label, address or note is
    // enough, and the order of the list is kept.
    if (filter.isEmpty())
        return contacts;
    QList<Contact> matches;
    for (const Contact& contact : contacts) {
        if (contact.label.contains(filter, Qt::CaseInsensitive)
            || contact.address.contains(filter, Qt::CaseInsensitive)
            || contact.note.contains(filter, Qt::CaseInsensitive))
            matches.append(contact);
    }
    return matches;
}

// Takes the list as it is, without validating addresses. The signals come from comparing old and
// new by address: going from A, B to a relabelled B and C emits removed A, updated B, added C.
bool AddressBook::replaceAllContacts(const QList<Contact>& list)
{
    if (!filePath.isEmpty() && !saveList(filePath, list))
        return false;

    QMap<QString, Contact> oldMap;
    for (const Contact& contact : std::as_const(contacts))
        oldMap.insert(contact.address, contact);
    QMap<QString, Contact> newMap;
    for (const Contact& contact : list)
        newMap.insert(contact.address, contact);
    // Set after the old map is built from it and before the signals, so a listener that asks the
    // book gets the new list.
    contacts = list;

    // Removals first, then additions and changes, each in key order.
    for (auto it = oldMap.cbegin(); it != oldMap.cend(); ++it) {
        if (!newMap.contains(it.key()))
            emit contactRemoved(it.key());
    }
    for (auto it = newMap.cbegin(); it != newMap.cend(); ++it) {
        const auto old = oldMap.constFind(it.key());
        if (old == oldMap.cend())
            emit contactAdded(it.value());
        else if (old->label != it->label || old->note != it->note)
            emit contactUpdated(it.value());
    }
    return true;
}

// Works in two passes: the rows are first checked among themselves, then merged with the book.
// Take rows A, A, B and one invalid address, with B already in the book: merging gives 1 imported
// and 3 skipped, replacing gives 2 and 2.
ContactImportResult AddressBook::importFromFile(const QString& path, bool replace,
                                                const AddressValidator& validator)
{
    ContactImportResult result;
    // A mistyped path must not read as an empty file: with replace it would empty the book.
    if (!QFileInfo::exists(path)) {
        result.error = QStringLiteral("No file exists at %1.").arg(path);
        return result;
    }
    QList<Contact> rows;
    if (!readContactsFile(path, &rows, &result.error))
        return result;

    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<Contact> accepted;
    QSet<QString> acceptedAddresses;
    int skipped = 0;
    for (Contact row : std::as_const(rows)) {
        row.label = row.label.trimmed();
        row.address = row.address.trimmed();
        row.note = row.note.trimmed();
        // The first usable row for an address wins. An address is noted only on acceptance, so a
        // row without a label does not block a later complete one.
        if (row.label.isEmpty() || row.address.isEmpty() || acceptedAddresses.contains(row.address)) {
            ++skipped;
            continue;
        }
        // A validator that is passed in takes the place of the local rule; the two are not
        // combined.
        const bool valid = validator ? validator(row.address) : validateAddress(row.address);
        if (!valid) {
            ++skipped;
            continue;
        }
        if (!row.createdAt.isValid())
            row.createdAt = now;
        acceptedAddresses.insert(row.address);
        accepted.append(row);
    }

    // When merging, contacts already in the book win: a row with the same address is counted as
    // skipped and does not change label or note.
    QList<Contact> base = replace ? QList<Contact>() : contacts;
    QSet<QString> baseAddresses;
    for (const Contact& contact : std::as_const(base))
        baseAddresses.insert(contact.address);
    int imported = 0;
    for (const Contact& row : std::as_const(accepted)) {
        if (baseAddresses.contains(row.address)) {
            ++skipped;
            continue;
        }
        baseAddresses.insert(row.address);
        base.append(row);
        ++imported;
    }

    // One call saves and announces the whole import. The counts are filled in on success alone, so
    // they stay 0 when the save fails.
    if (replaceAllContacts(base)) {
        result.ok = true;
        result.imported = imported;
        result.skipped = skipped;
    } else {
        result.error = QStringLiteral("Failed to persist imported contacts.");
    }
    return result;
}

ContactExportResult AddressBook::exportToFile(const QString& path) const
{
    ContactExportResult result;
    // The export may be aimed at the very file that could not be loaded, so its old bytes are kept
    // aside here too.
    if (!keepUnreadableAside(path, &result.error)
        || !writeContactsFile(path, contacts, &result.error))
        return result;
    result.ok = true;
    result.count = static_cast<int>(contacts.size());
    return result;
}
