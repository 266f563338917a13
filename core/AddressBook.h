#pragma once

#include "Contact.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

struct ContactImportResult
{
    bool ok = false;
    int imported = 0;
    int skipped = 0;
    QString error;
};

struct ContactExportResult
{
    bool ok = false;
    int count = 0;
    QString error;
};

// The address book: contacts in insertion order, bound to address_book.json
// by load(); every change is saved to the bound file before it is announced.
class AddressBook : public QObject
{
    Q_OBJECT

public:
    using AddressValidator = std::function<bool(const QString& address)>;

    explicit AddressBook(QObject* parent = nullptr);
    ~AddressBook() override;

    // The local rule: "quor1" and bech32 characters, 10 to 128 long, after trimming.
    bool validateAddress(const QString& address) const;

    static QString csvField(const QString& value);
    static QList<QString> parseCsvRow(const QString& line);
    static QList<Contact> contactsFromJsonArray(const QJsonArray& array);
    // Format by suffix: "csv" (any case) is CSV, anything else JSON.
    // No file at `path` reads as an empty list.
    static bool readContactsFile(const QString& path, QList<Contact>* contacts, QString* error);
    static bool writeContactsFile(const QString& path, const QList<Contact>& contacts, QString* error);

    bool load(const QString& path);
    bool save(const QString& path);
    Contact getContact(const QString& address) const;

    bool addContact(const QString& label, const QString& address, const QString& note);
    bool updateContact(const QString& address, const QString& label, const QString& note);
    bool removeContact(const QString& address);
    QList<Contact> listContacts(const QString& filter) const;
    bool replaceAllContacts(const QList<Contact>& contacts);

    ContactImportResult importFromFile(const QString& path, bool replace,
                                       const AddressValidator& validator = AddressValidator());
    ContactExportResult exportToFile(const QString& path) const;

signals:
    void contactAdded(const Contact& contact);
    void contactUpdated(const Contact& contact);
    void contactRemoved(const QString& address);

private:
    bool saveList(const QString& path, const QList<Contact>& list);
    static bool writeContacts(const QString& path, const QList<Contact>& contacts, bool ownerOnly, QString* error);
    bool keepUnreadableAside(const QString& path, QString* error) const;

    QList<Contact> contacts;
    QString filePath;
    // A bound file that existed but could not be read; copied aside before it is replaced.
    mutable QString unreadablePath;
};
