/*
 * Tests AddressBook from single rules up to files on disk: address form, CSV and JSON reading,
 * editing, importing, exporting, and the modes of the files it writes. Most tests bind a book to a
 * path with load(), change it, then compare the list in memory, the signals and often the contacts
 * read back from disk. dump() and SignalLog turn contacts and signals into short strings, so that
 * expected results fit in a table row. Neither shows creation times, which are checked separately.
 * Failing saves are produced by putting a plain file where the book's directory was.
 */
#include "AddressBook.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>

namespace {

// These are the shortest texts the book accepts, the prefix and five characters. They need no
// checksum, since the book's own rule looks at prefix, alphabet and length.
const QString kA = QStringLiteral("quor1qqqqq");
const QString kB = QStringLiteral("quor1ppppp");
const QString kC = QStringLiteral("quor1zzzzz");
const QString kD = QStringLiteral("quor1rrrrr");
const QString kE = QStringLiteral("quor1sssss");
const QString kF = QStringLiteral("quor1ttttt");
const QString kG = QStringLiteral("quor1vvvvv");

Contact contact(const QString& label, const QString& address, const QString& note = QString())
{
    // A fixed UTC time in whole seconds survives a text form without fractions, so creation times
    // can be compared exactly after a round trip.
    return Contact{label, address, note, QDateTime(QDate(2025, 1, 31), QTime(8, 5, 9), Qt::UTC)};
}

// "label|address|note" per contact, joined with ";".
QString dump(const QList<Contact>& contacts)
{
    // The separators are not escaped, so test contacts must not contain "|" or ";" themselves.
    QStringList parts;
    for (const Contact& c : contacts)
        parts << c.label + '|' + c.address + '|' + c.note;
    return parts.join(';');
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so checks on an expected file should compare
    // its contents, not just the absence of something.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Records every change signal as "+address", "~address" or "-address".
struct SignalLog
{
    // The lambdas hold `this`, and nothing disconnects them when the log goes. The book must
    // therefore emit nothing after its log is destroyed; in these tests the two share a scope.
    explicit SignalLog(AddressBook& book)
    {
        QObject::connect(&book, &AddressBook::contactAdded, [this](const Contact& c) { events << "+" + c.address; });
        QObject::connect(&book, &AddressBook::contactUpdated, [this](const Contact& c) { events << "~" + c.address; });
        QObject::connect(&book, &AddressBook::contactRemoved, [this](const QString& a) { events << "-" + a; });
    }
    QStringList events;
};

} // namespace

class TestAddressBook : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void addressRule_data();
    void addressRule();
    void csvRow_data();
    void csvRow();
    void readCsv_data();
    void readCsv();
    void readJson_data();
    void readJson();
    void roundTrip_data();
    void roundTrip();
    void editing();
    void listFilter_data();
    void listFilter();
    void failedSaveChangesNothing();
    void unreadableFileKeptAside();
    void replaceAllSignalOrder();
    void importRules_data();
    void importRules();
    void importFailures();
    void exportEmptyBook();
    void ownFileIsPrivate_data();
    void ownFileIsPrivate();
    void plantedLinkIsReplaced_data();
    void plantedLinkIsReplaced();
};

void TestAddressBook::addressRule_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("valid");
    // The prefix has 5 characters and at least 5 must follow, so 10 is accepted and 9 is not.
    QTest::newRow("shortest") << "quor1qqqqq" << true;
    QTest::newRow("too short") << "quor1qqqq" << false;
    QTest::newRow("upper case") << "quor1qqqqQ" << false;
    // The letters b, i and o and the digit 1 are outside the alphabet that may follow the prefix.
    QTest::newRow("b") << "quor1qqqqb" << false;
    QTest::newRow("i") << "quor1qqqqi" << false;
    QTest::newRow("o") << "quor1qqqqo" << false;
    QTest::newRow("digit 1") << "quor1qqqq1" << false;
    QTest::newRow("prefix case") << "Quor1qqqqq" << false;
    // Space around the address is ignored by the check, but addContact() stores the text as given;
    // editing() shows what follows from that.
    QTest::newRow("spaces around") << "  quor1qqqqq\t" << true;
    QTest::newRow("inner space") << "quor1qq qqq" << false;
    // 5 + 123 = 128 is the longest accepted length; one more character is refused.
    QTest::newRow("128") << "quor1" + QString(123, 'q') << true;
    QTest::newRow("129") << "quor1" + QString(124, 'q') << false;
    QTest::newRow("empty") << "" << false;
}

void TestAddressBook::addressRule()
{
    QFETCH(QString, address);
    QFETCH(bool, valid);
    QCOMPARE(AddressBook().validateAddress(address), valid);
}

void TestAddressBook::csvRow_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("plain") << "a,b,c" << QStringList{"a", "b", "c"};
    // An empty line is one empty field, not a row without fields.
    QTest::newRow("empty line") << "" << QStringList{""};
    QTest::newRow("trailing comma") << "a," << QStringList{"a", ""};
    QTest::newRow("quoted comma") << "\"a,b\",c" << QStringList{"a,b", "c"};
    // Without the C++ escapes the line is "say ""hi""",x. Inside quotes, a doubled quote stands
    // for one.
    QTest::newRow("doubled quote") << "\"say \"\"hi\"\"\",x" << QStringList{"say \"hi\"", "x"};
    // A quote in the middle of a field still opens quoted text: it vanishes itself, and the comma
    // after it becomes part of the field.
    QTest::newRow("stray quote vanishes") << "ab\"c,d" << QStringList{"abc,d"};
    QTest::newRow("quote mid field") << "a\"b\"c,d" << QStringList{"abc", "d"};
    // Splitting keeps the spaces; they are trimmed later, when a whole file is read.
    QTest::newRow("not trimmed") << " a , b " << QStringList{" a ", " b "};
}

void TestAddressBook::csvRow()
{
    QFETCH(QString, line);
    QFETCH(QStringList, fields);
    QCOMPARE(AddressBook::parseCsvRow(line), fields);
}

void TestAddressBook::readCsv_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("header skipped") << QByteArray("label,address,note\nA,quor1qqqqq,n\n") << "A|quor1qqqqq|n";
    // A header needs label, address and note. With two fields the row is taken for a contact.
    QTest::newRow("two-field header is a contact") << QByteArray("label,address\n") << "label|address|";
    // Header names match in any case, and a further column does not stop the row from being a
    // header.
    QTest::newRow("capital header") << QByteArray("LABEL,Address,Note,x\nA,quor1qqqqq\n") << "A|quor1qqqqq|";
    // The header may follow blank lines, but as the next row shows, it is not recognised once a
    // contact has been read.
    QTest::newRow("blank lines before header") << QByteArray("\n  \nlabel,address,note\nA,quor1qqqqq,\n") << "A|quor1qqqqq|";
    QTest::newRow("later header is a contact") << QByteArray("A,quor1qqqqq\nlabel,address,note\n")
                                               << "A|quor1qqqqq|;label|address|note";
    // The byte order mark must go first, or the first name would not equal "label" and the header
    // would become a contact.
    QTest::newRow("utf-8 bom") << QByteArray("\xef\xbb\xbflabel,address,note\nA,quor1qqqqq,n\n") << "A|quor1qqqqq|n";
    QTest::newRow("crlf") << QByteArray("label,address,note\r\nA,quor1qqqqq,n\r\nB,quor1ppppp,m\r\n")
                          << "A|quor1qqqqq|n;B|quor1ppppp|m";
    // A row with one field is dropped, a missing note is empty, and columns past the fourth are
    // ignored. The fourth is the time, which dump() does not show.
    QTest::newRow("ragged rows") << QByteArray("lonely\nA,quor1qqqqq\nB,quor1ppppp,n,2025-01-31T08:05:09Z,x,y\n")
                                 << "A|quor1qqqqq|;B|quor1ppppp|n";
    QTest::newRow("fields trimmed") << QByteArray(" A , quor1qqqqq , n \n") << "A|quor1qqqqq|n";
    QTest::newRow("quoted line break") << QByteArray("\"A\",\"quor1qqqqq\",\"line 1\nline 2\",\"\"\n\"B\",\"quor1ppppp\",\"\",\"\"\n")
                                       << "A|quor1qqqqq|line 1\nline 2;B|quor1ppppp|";
    // The quote does not open its field, so it may swallow the comma on its own line but not the
    // line break. The first address becomes "quor1qqqqq,n" with no note, and the second row stays
    // whole.
    QTest::newRow("stray quote stays on its line") << QByteArray("A,quor1qq\"qqq,n\nB,quor1ppppp,m\n")
                                                   << "A|quor1qqqqq,n|;B|quor1ppppp|m";
    // The opening quote has no partner, so the text is split at line breaks instead. The first
    // line is then one single field and is dropped, and the second survives.
    QTest::newRow("unclosed quote read by lines") << QByteArray("\"A,quor1qqqqq,n\nB,quor1ppppp,m\n")
                                                  << "B|quor1ppppp|m";
    // An apostrophe before =, -, @ or a tab was put there on writing and is taken off again. In
    // the last field the tab stays, so trimming is not applied after the apostrophe is removed.
    QTest::newRow("guard removed") << QByteArray("\"'=1+1\",quor1qqqqq,\"'-n\"\n'@a,quor1ppppp,'\tb\n")
                                   << "=1+1|quor1qqqqq|-n;@a|quor1ppppp|\tb";
    // An apostrophe goes only if a character such as = or + follows it, directly or after further
    // apostrophes. So 'plain and '' stay as they are, while ''=x loses one and becomes '=x.
    QTest::newRow("only the added guard removed") << QByteArray("'plain,quor1qqqqq,''=x\n'',quor1ppppp,'+\n")
                                                  << "'plain|quor1qqqqq|'=x;''|quor1ppppp|+";
    // An empty CSV file is a valid file without contacts, unlike empty JSON, which is an error.
    QTest::newRow("empty file") << QByteArray() << "";
}

void TestAddressBook::readCsv()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    TestEnv env;
    const QString path = env.writeFile("in.csv", text);
    // The contact put in beforehand must not appear in the result: reading replaces the list.
    QList<Contact> contacts{contact("stale", kA)};
    QString error;
    QVERIFY(AddressBook::readContactsFile(path, &contacts, &error));
    QCOMPARE(dump(contacts), expected);
    // Most rows have no time column, yet each contact must come back with a valid time.
    for (const Contact& c : contacts)
        QVERIFY(c.createdAt.isValid());
}

void TestAddressBook::readJson_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("expected");
    // Elements that are not objects are passed over without failing the file.
    QTest::newRow("array") << QByteArray(R"([{"label":"A","address":"quor1qqqqq","note":"n"}, 5, "x"])") << true << "A|quor1qqqqq|n";
    // "entries" is looked at only if "contacts" is not an array, so here B is ignored, and in the
    // next row the object under "contacts" gives way to it.
    QTest::newRow("contacts wins") << QByteArray(R"({"contacts":[{"label":"A"}],"entries":[{"label":"B"}]})") << true << "A||";
    QTest::newRow("entries fallback") << QByteArray(R"({"contacts":{},"entries":[{"label":"B"}]})") << true << "B||";
    // An object with neither list is a valid, empty book, not an error.
    QTest::newRow("neither") << QByteArray(R"({"version":2})") << true << "";
    QTest::newRow("notes fallback") << QByteArray(R"([{"label":"A","notes":"old"}])") << true << "A||old";
    // Values of the wrong type read as empty text, and the contact itself is kept.
    QTest::newRow("wrong types") << QByteArray(R"([{"label":7,"address":["x"],"note":null,"created_at":3}])") << true << "||";
    QTest::newRow("bom") << QByteArray("\xef\xbb\xbf[{\"label\":\"A\"}]") << true << "A||";
    // 4 << 20 is 4,194,304 characters, so a very long label must come through uncut.
    QTest::newRow("huge string") << "[{\"label\":\"" + QByteArray(4 << 20, 'x') + "\"}]" << true
                                 << QString(4 << 20, 'x') + "||";
    QTest::newRow("not json") << QByteArray("label,address") << false << "";
    QTest::newRow("truncated") << QByteArray(R"({"contacts":[{"label":"A")") << false << "";
    QTest::newRow("empty") << QByteArray() << false << "";
}

void TestAddressBook::readJson()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(QString, expected);
    TestEnv env;
    const QString path = env.writeFile("address_book.json", text);
    QList<Contact> contacts;
    QString error;
    QCOMPARE(AddressBook::readContactsFile(path, &contacts, &error), ok);
    QCOMPARE(dump(contacts), expected);
    // The error text is filled exactly when reading fails.
    QCOMPARE(error.isEmpty(), ok);
    if (!ok)
        QVERIFY2(error.startsWith("Invalid JSON: ") || error == "Address book JSON must be an object or array.",
                 qPrintable(error));
}

void TestAddressBook::roundTrip_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("csv");
    // Only the suffix .csv, in any mix of cases, selects CSV. Every other name here, even one
    // without a suffix, gives JSON.
    QTest::newRow("json") << "book.json" << false;
    QTest::newRow("no suffix") << "book" << false;
    QTest::newRow("txt") << "book.txt" << false;
    QTest::newRow("csv") << "book.csv" << true;
    QTest::newRow("CSV") << "book.CSV" << true;
    // The directories nested/dir do not exist yet, so the writer has to create them.
    QTest::newRow("Csv") << "nested/dir/book.Csv" << true;
}

void TestAddressBook::roundTrip()
{
    QFETCH(QString, fileName);
    QFETCH(bool, csv);
    TestEnv env;
    // The order matters below: the first three contacts are compared with their times, and index 3
    // is the one without a time.
    const QList<Contact> written{
        contact("Plain", kA, "note"),
        contact("Comma, \"quoted\"", kB, "two\nlines\n\nand \"more\", too"),
        contact(QString::fromUtf8("Z\xc3\xbcrich \xe2\x9c\x93"), kC, ""),
        Contact{"No time", kD, "x", QDateTime()},
        // Carriage returns inside a field, bare and before a line feed, are the field's own bytes.
        contact("x\ry", kE, "a\r\nb\rc"),
        // Text a spreadsheet would run, and quotes of the text's own.
        contact("=HYPERLINK(\"x\")", kF, "+1"),
        contact("'=quoted", kG, "\t@x"),
        Contact{"-5", QStringLiteral("quor1wwwww"), "'plain", QDateTime(QDate(2025, 1, 31), QTime(8, 5, 9), Qt::UTC)},
    };
    const QString path = env.filePath(fileName);
    QString error;
    QVERIFY2(AddressBook::writeContactsFile(path, written, &error), qPrintable(error));
    QCOMPARE(readAll(path).startsWith("label,address,note,created_at\n"), csv);
    if (csv) {
        // Carriage returns must appear in the file byte for byte; turning line ends into one form
        // would change the note.
        QVERIFY(readAll(path).contains("\"x\ry\",\"quor1sssss\",\"a\r\nb\rc\""));
        // Two steps are visible here: the label gets a leading apostrophe because it starts with
        // =, and then its own quotes are doubled.
        QVERIFY(readAll(path).contains("\"'=HYPERLINK(\"\"x\"\")\",\"quor1ttttt\",\"'+1\","));
        // A label that already reads '=quoted gets a second apostrophe. Without it, reading would
        // take off the owner's own one and return =quoted.
        QVERIFY(readAll(path).contains("\"''=quoted\",\"quor1vvvvv\",\"'\t@x\","));
        // The minus sign calls for an apostrophe, but 'plain is written unchanged because no such
        // character follows its apostrophe.
        QVERIFY(readAll(path).contains("\"'-5\",\"quor1wwwww\",\"'plain\",\"2025-01-31T08:05:09Z\""));
    }

    QList<Contact> read;
    QVERIFY2(AddressBook::readContactsFile(path, &read, &error), qPrintable(error));
    QCOMPARE(dump(read), dump(written));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(read.at(i).createdAt, written.at(i).createdAt);
    // A contact written without a time gets a valid one on reading.
    QVERIFY(read.at(3).createdAt.isValid());
}

void TestAddressBook::editing()
{
    TestEnv env;
    const QString path = env.filePath("address_book.json");
    AddressBook book;
    // The file does not exist yet. load() still succeeds and binds the book to the path, so the
    // edits below are saved there.
    QVERIFY(book.load(path));
    SignalLog log(book);

    QVERIFY(book.addContact("Alice", kA, "first"));
    QVERIFY(!book.addContact("Again", kA, ""));
    QVERIFY(!book.addContact("Bad", "quor1bbbbb", ""));
    QVERIFY(book.addContact("Spaced", " " + kB + " ", ""));  // stored with its spaces: another key
    QCOMPARE(book.listContacts(QString()).at(1).address, " " + kB + " ");
    QVERIFY(book.updateContact(kA, "Alice B", "second"));
    // The contact is stored under the address with its spaces, so the bare address finds nothing
    // to update or remove.
    QVERIFY(!book.updateContact(kB, "x", "y"));
    QVERIFY(!book.removeContact(kB));
    QVERIFY(book.removeContact(" " + kB + " "));
    // Four edits succeeded and four events are logged; the refused ones left no trace.
    QCOMPARE(log.events, (QStringList{"+" + kA, "+ " + kB + " ", "~" + kA, "- " + kB + " "}));

    QList<Contact> onDisk;
    QVERIFY(AddressBook::readContactsFile(path, &onDisk, nullptr));
    QCOMPARE(dump(onDisk), "Alice B|" + kA + "|second");
    // The version stands at the top level of the saved JSON, beside the contacts.
    QCOMPARE(QJsonDocument::fromJson(readAll(path)).object().value("version").toInt(), 2);

    // A file holding an address twice: edits act on the first only.
    const QString twice = env.writeFile("twice.json",
        R"([{"label":"one","address":"quor1qqqqq"},{"label":"two","address":"quor1qqqqq"}])");
    AddressBook dup;
    // load() does not merge or refuse repeated addresses, though addContact() would refuse the
    // second.
    QVERIFY(dup.load(twice));
    QVERIFY(dup.updateContact(kA, "uno", ""));
    QCOMPARE(dump(dup.listContacts(QString())), "uno|" + kA + "|;two|" + kA + "|");
    QVERIFY(dup.removeContact(kA));
    QCOMPARE(dump(dup.listContacts(QString())), "two|" + kA + "|");
    // With the first entry removed, the same address now finds the second.
    QCOMPARE(dup.getContact(kA).label, QStringLiteral("two"));
    // A lookup that finds nothing returns a contact with an empty address, which is how callers
    // can tell.
    QVERIFY(dup.getContact(kB).address.isEmpty());
}

void TestAddressBook::listFilter_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "" << "Alice|quor1qqqqq|;Bob Smith|quor1ppppp|Pays RENT";
    QTest::newRow("capitals") << "ALICE" << "Alice|quor1qqqqq|";
    QTest::newRow("note any case") << "rent" << "Bob Smith|quor1ppppp|Pays RENT";
    QTest::newRow("address") << "PPP" << "Bob Smith|quor1ppppp|Pays RENT";
    // The filter is not trimmed. A single space matches the text "Bob Smith" and leaves out Alice,
    // who has no space in any field.
    QTest::newRow("one space") << " " << "Bob Smith|quor1ppppp|Pays RENT";
    QTest::newRow("none") << "zzz" << "";
}

void TestAddressBook::listFilter()
{
    QFETCH(QString, filter);
    QFETCH(QString, expected);
    // No load() comes first, so the book has no file, and adding still succeeds in memory.
    AddressBook book;
    QVERIFY(book.addContact("Alice", kA, ""));
    QVERIFY(book.addContact("Bob Smith", kB, "Pays RENT"));
    QCOMPARE(dump(book.listContacts(filter)), expected);
}

void TestAddressBook::failedSaveChangesNothing()
{
    TestEnv env;
    const QString dir = env.filePath("book");
    const QString path = dir + "/address_book.json";
    // Writing also creates the directory, which the test takes away again below.
    QVERIFY(AddressBook::writeContactsFile(path, {contact("Alice", kA), contact("Bob", kB)}, nullptr));
    AddressBook book;
    QVERIFY(book.load(path));
    const QString before = dump(book.listContacts(QString()));

    // The bound directory becomes a plain file: every save now fails.
    QVERIFY(QDir(dir).removeRecursively());
    env.writeFile("book", "not a directory");
    SignalLog log(book);
    // Each kind of change is tried, as each has to keep the old list when its save fails.
    QVERIFY(!book.addContact("Carol", kC, ""));
    QVERIFY(!book.updateContact(kA, "Changed", ""));
    QVERIFY(!book.removeContact(kB));
    QVERIFY(!book.replaceAllContacts({}));
    // Listeners may hear of a change only once it is on disk, so failed saves must emit nothing.
    QVERIFY(log.events.isEmpty());
    QCOMPARE(dump(book.listContacts(QString())), before);
}

void TestAddressBook::unreadableFileKeptAside()
{
    TestEnv env;
    const QByteArray garbage("{\"contacts\": [ truncated");
    const QString path = env.writeFile("data/address_book.json", garbage);
    // Qt keeps permissions as hex digits for owner, current user, group and others. 0x6644 is
    // therefore mode 0644, with the owner's 6 given twice.
    QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x6644)));
    AddressBook book;
    QVERIFY(!book.load(path));
    QVERIFY(book.listContacts(QString()).isEmpty());
    // The book starts empty after the failed load but can still be edited. The first save has to
    // move the old bytes aside before replacing them.
    QVERIFY(book.addContact("Alice", kA, ""));
    QVERIFY(book.addContact("Bob", kB, ""));

    const QStringList aside = QDir(env.dataDir()).entryList({"address_book.json.corrupt.*.bak"}, QDir::Files);
    // Two saves leave one copy: only the unreadable original is kept aside, not the good file that
    // the first save wrote.
    QCOMPARE(aside.size(), 1);
    QCOMPARE(readAll(env.dataDir() + '/' + aside.first()), garbage);
    // The copy says whom the owner pays, whatever the old file's mode.
    QCOMPARE(QString::number(int(QFileInfo(env.dataDir() + '/' + aside.first()).permissions()), 16),
             QStringLiteral("6600"));
    QList<Contact> onDisk;
    QVERIFY(AddressBook::readContactsFile(path, &onDisk, nullptr));
    QCOMPARE(onDisk.size(), 2);

    // An unreadable file that cannot be kept aside is never replaced.
    const QString dirPath = env.filePath("blocked/address_book.json");
    // A directory at the book's own path can neither be read as a book nor kept aside like a file.
    QVERIFY(QDir().mkpath(dirPath));
    AddressBook blocked;
    QVERIFY(!blocked.load(dirPath));
    // Adding fails here, unlike above, because saving would destroy something that has no copy.
    QVERIFY(!blocked.addContact("Alice", kA, ""));
    QVERIFY(QFileInfo(dirPath).isDir());
}

void TestAddressBook::replaceAllSignalOrder()
{
    TestEnv env;
    const QString path = env.filePath("address_book.json");
    AddressBook book;
    QVERIFY(book.load(path));
    QVERIFY(book.replaceAllContacts({contact("c", kC), contact("a", kA), contact("b", kB)}));
    // The log is attached after the first fill, so those three additions are not in it.
    SignalLog log(book);

    // kB gone, kD new, kC changed, kA only a new time: removals first, then key order.
    const QList<Contact> next{contact("d", kD), Contact{"a", kA, "", QDateTime::currentDateTimeUtc()},
                              contact("c", kC, "changed")};
    QVERIFY(book.replaceAllContacts(next));
    QCOMPARE(log.events, (QStringList{"-" + kB, "+" + kD, "~" + kC}));
    // The list keeps the order it was given. Only the signals are sorted.
    QCOMPARE(dump(book.listContacts(QString())), dump(next));

    log.events.clear();
    // Removing the file shows that a replace without any change still saves: the file must be back
    // although no signal was sent.
    QVERIFY(QFile::remove(path));
    QVERIFY(book.replaceAllContacts(next));
    QVERIFY(log.events.isEmpty());
    QVERIFY(QFile::exists(path));
}

void TestAddressBook::importRules_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<int>("imported");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<int>("validatorCalls");
    QTest::addColumn<QString>("book");
    QTest::addColumn<QStringList>("events");

    // The book starts as Alice (kA) and Bob (kB); the validator refuses kD.
    QTest::newRow("merge new, known, repeat")
        << QByteArray("Carol,quor1zzzzz\nAlicia,quor1qqqqq\nCarol again,quor1zzzzz\n") << false << 1 << 2 << 2
        << "Alice|quor1qqqqq|;Bob|quor1ppppp|;Carol|quor1zzzzz|" << QStringList{"+" + kC};
    // One row lacks a label, one an address and one has only spaces in both. All three count as
    // skipped, and none reaches the validator.
    QTest::newRow("empty label or address not validated")
        << QByteArray(",quor1zzzzz\nNo address,\n  ,  \n") << false << 0 << 3 << 0
        << "Alice|quor1qqqqq|;Bob|quor1ppppp|" << QStringList{};
    // Address and note are trimmed before use, so Carol is stored without the spaces around her
    // fields.
    QTest::newRow("validator refusal")
        << QByteArray("Dave,quor1rrrrr\nCarol, quor1zzzzz , hi \n") << false << 1 << 1 << 2
        << "Alice|quor1qqqqq|;Bob|quor1ppppp|;Carol|quor1zzzzz|hi" << QStringList{"+" + kC};
    // Alice is not in the file and is removed, Bob's address is known and so he is updated, and
    // Carol is added. Both rows count as imported.
    QTest::newRow("replace: removals first")
        << QByteArray("Bobby,quor1ppppp,new\nCarol,quor1zzzzz\n") << true << 2 << 0 << 2
        << "Bobby|quor1ppppp|new;Carol|quor1zzzzz|" << QStringList{"-" + kA, "~" + kB, "+" + kC};
}

void TestAddressBook::importRules()
{
    QFETCH(QByteArray, csv);
    QFETCH(bool, replace);
    QFETCH(int, imported);
    QFETCH(int, skipped);
    QFETCH(int, validatorCalls);
    QFETCH(QString, book);
    QFETCH(QStringList, events);

    TestEnv env;
    const QString bookPath = env.filePath("address_book.json");
    QVERIFY(AddressBook::writeContactsFile(bookPath, {contact("Alice", kA), contact("Bob", kB)}, nullptr));
    AddressBook addressBook;
    QVERIFY(addressBook.load(bookPath));
    SignalLog log(addressBook);

    int calls = 0;
    // The third argument decides for each address put to it whether the row may come in. The
    // counter records how often it is asked.
    const ContactImportResult result = addressBook.importFromFile(
        env.writeFile("in.csv", csv), replace, [&calls](const QString& address) {
            ++calls;
            return address != kD;
        });
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.imported, imported);
    QCOMPARE(result.skipped, skipped);
    QCOMPARE(calls, validatorCalls);
    QCOMPARE(dump(addressBook.listContacts(QString())), book);
    QCOMPARE(log.events, events);
    QList<Contact> onDisk;
    // The file must hold the same contacts as the list, so an import is saved and not just kept in
    // memory.
    QVERIFY(AddressBook::readContactsFile(bookPath, &onDisk, nullptr));
    QCOMPARE(dump(onDisk), book);
}

void TestAddressBook::importFailures()
{
    TestEnv env;
    const QString dir = env.filePath("book");
    const QString bookPath = dir + "/address_book.json";
    // The last contact's note holds a bare carriage return, which would make the import below
    // report a change if the CSV lost it.
    QVERIFY(AddressBook::writeContactsFile(bookPath, {contact("Alice", kA), contact("Bob", kB),
                                                      contact("Carriage", kD, "x\ry")}, nullptr));
    AddressBook book;
    QVERIFY(book.load(bookPath));
    const QString before = dump(book.listContacts(QString()));
    SignalLog log(book);

    // Replace import of its own export: nothing changes (not even a carriage return), every row imported.
    const QString exported = env.filePath("export.csv");
    const ContactExportResult exportResult = book.exportToFile(exported);
    QVERIFY(exportResult.ok);
    QCOMPARE(exportResult.count, 3);
    ContactImportResult result = book.importFromFile(exported, true);
    QVERIFY(result.ok);
    // The count is of rows accepted, not of contacts changed: all three are imported though no
    // signal is sent.
    QCOMPARE(result.imported, 3);
    QCOMPARE(result.skipped, 0);
    QVERIFY(log.events.isEmpty());

    // A path with no file is an error, not an empty file that would empty the book.
    result = book.importFromFile(env.filePath("missing.csv"), true);
    QVERIFY(!result.ok);
    QVERIFY(result.error.contains("missing.csv"));
    QCOMPARE(dump(book.listContacts(QString())), before);

    // This import would merge, yet text that does not parse must still fail and pass the JSON
    // error on.
    result = book.importFromFile(env.writeFile("bad.json", "[{"), false);
    QVERIFY(!result.ok);
    QVERIFY(result.error.startsWith("Invalid JSON: "));

    // From here the book's directory is a plain file, so the import can be read but its result
    // cannot be saved.
    QVERIFY(QDir(dir).removeRecursively());
    env.writeFile("book", "not a directory");
    result = book.importFromFile(env.writeFile("new.csv", "Carol,quor1zzzzz\n"), false);
    QVERIFY(!result.ok);
    QCOMPARE(result.error, QStringLiteral("Failed to persist imported contacts."));
    // The row for Carol was acceptable, but the counts go back to zero because nothing was kept.
    QCOMPARE(result.imported, 0);
    QCOMPARE(result.skipped, 0);
    QCOMPARE(dump(book.listContacts(QString())), before);
    QVERIFY(log.events.isEmpty());

    // "book" is a plain file now, so the directory book/sub cannot be created below it.
    const ContactExportResult failedExport = book.exportToFile(env.filePath("book/sub/out.json"));
    QVERIFY(!failedExport.ok);
    QCOMPARE(failedExport.count, 0);
    QVERIFY(failedExport.error.startsWith("Unable to create "));
}

void TestAddressBook::exportEmptyBook()
{
    TestEnv env;
    AddressBook book;
    const ContactExportResult json = book.exportToFile(env.filePath("out.json"));
    QVERIFY(json.ok);
    QCOMPARE(json.count, 0);
    const QJsonObject root = QJsonDocument::fromJson(readAll(env.filePath("out.json"))).object();
    // The key must be there with an empty array; a missing key would read as an empty array as
    // well, so its type is checked first.
    QVERIFY(root.value("contacts").isArray());
    QVERIFY(root.value("contacts").toArray().isEmpty());

    QVERIFY(book.exportToFile(env.filePath("out.csv")).ok);
    // An empty book still gives the header line, so the file keeps its form and reads back as no
    // contacts.
    QCOMPARE(readAll(env.filePath("out.csv")), QByteArray("label,address,note,created_at\n"));
}

void TestAddressBook::ownFileIsPrivate_data()
{
    QTest::addColumn<bool>("existing");   // a book file of the user's, 0644, already there
    QTest::newRow("file the book creates") << false;
    QTest::newRow("file that exists") << true;
}

void TestAddressBook::ownFileIsPrivate()
{
    QFETCH(bool, existing);
    TestEnv env;
    const QString path = env.dataDir() + "/address_book.json";
    if (existing) {
        env.writeFile("data/address_book.json", "[]");
        // This is mode 0644 in Qt's digits. It must survive the saves below, since the file is the
        // user's own.
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x6644)));
    }
    // A common mask, under which a file created without a mode of its own is world-readable.
    const mode_t oldMask = ::umask(022);
    AddressBook book;
    QVERIFY(book.load(path));
    const bool added = book.addContact("Alice", kA, "rent");
    // Removing the contact saves a second time, so the mode must hold for a rewrite as well as for
    // the first write.
    QVERIFY(book.removeContact(kA));
    ::umask(oldMask);
    QVERIFY(added);
    QCOMPARE(QString::number(int(QFileInfo(path).permissions()), 16),
             existing ? QStringLiteral("6644") : QStringLiteral("6600"));
}

void TestAddressBook::plantedLinkIsReplaced_data()
{
    QTest::addColumn<QByteArray>("target");   // what the link names holds; empty: it names nothing
    QTest::addColumn<bool>("unreadable");
    QTest::newRow("link to a book") << QByteArray(R"({"contacts": []})") << false;
    QTest::newRow("link to an unreadable file") << QByteArray("{\"contacts\": [ truncated") << true;
    QTest::newRow("link to nothing") << QByteArray() << false;
}

// A link at the book's name is replaced by the book's own owner-only file; what it
// names is never written, and an unreadable one is kept aside owner-only.
void TestAddressBook::plantedLinkIsReplaced()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, unreadable);
    TestEnv env;
    const QString elsewhere = env.filePath("elsewhere/file.json");
    // With no target the link names a file that does not exist, and the test later checks that
    // saving has not created it.
    if (!target.isEmpty()) {
        env.writeFile("elsewhere/file.json", target);
        QVERIFY(QFile::setPermissions(elsewhere, QFileDevice::Permissions(0x6644)));
    }
    const QString path = env.dataDir() + "/address_book.json";
    // The link sits at `path` and names `elsewhere`.
    QVERIFY(QFile::link(elsewhere, path));
    AddressBook book;
    // The result is not checked here, because the rows differ: the truncated text cannot be read
    // as a book.
    book.load(path);
    QVERIFY(book.addContact("Alice", kA, ""));

    // QFileInfo follows links for permissions, so the path has to be shown to be a plain file
    // before its mode means anything.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(QString::number(int(QFileInfo(path).permissions()), 16), QStringLiteral("6600"));
    QList<Contact> onDisk;
    QVERIFY(AddressBook::readContactsFile(path, &onDisk, nullptr));
    QCOMPARE(dump(onDisk), QStringLiteral("Alice|%1|").arg(kA));
    // For the row that links to nothing this must stay false: a save that wrote through the link
    // would have created the file.
    QCOMPARE(QFileInfo::exists(elsewhere), !target.isEmpty());
    if (!target.isEmpty()) {
        QCOMPARE(readAll(elsewhere), target);
        // The mode is compared too, since tightening it through the link would change a file that
        // is not the book's.
        QCOMPARE(QString::number(int(QFileInfo(elsewhere).permissions()), 16), QStringLiteral("6644"));
    }
    const QStringList aside = QDir(env.dataDir()).entryList({"address_book.json.corrupt.*.bak"}, QDir::Files);
    // Only the unreadable target leaves a copy. It holds the target's bytes but gets mode 0600,
    // not the 0644 of the file it was read from.
    QCOMPARE(aside.size(), unreadable ? 1 : 0);
    for (const QString& name : aside) {
        QCOMPARE(readAll(env.dataDir() + '/' + name), target);
        QCOMPARE(QString::number(int(QFileInfo(env.dataDir() + '/' + name).permissions()), 16),
                 QStringLiteral("6600"));
    }
}

QTEST_GUILESS_MAIN(TestAddressBook)
#include "tst_addressbook.moc"
