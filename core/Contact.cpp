/*
 * Converts an address-book entry to and from JSON, and registers the type with Qt's meta-type
 * system at static initialisation.
 */
#include "Contact.h"

#include <QJsonValue>

namespace {

[[maybe_unused]] const int kContactMetaType = qRegisterMetaType<Contact>("Contact");

} // namespace

QJsonObject Contact::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("label"), label);
    object.insert(QStringLiteral("address"), address);
    object.insert(QStringLiteral("note"), note);
    object.insert(QStringLiteral("created_at"),
                  createdAt.isValid() ? createdAt.toString(Qt::ISODate) : QString());
    return object;
}

Contact Contact::fromJson(const QJsonObject& object)
{
    Contact contact;
    contact.label = object.value(QStringLiteral("label")).toString();
    contact.address = object.value(QStringLiteral("address")).toString();
    const QJsonValue note = object.value(QStringLiteral("note"));
    // A "note" string wins, even an empty one; "notes" is read only when "note" is missing or is
    // not a string.
    contact.note = note.isString() ? note.toString() : object.value(QStringLiteral("notes")).toString();
    const QString created = object.value(QStringLiteral("created_at")).toString();
    contact.createdAt = created.isEmpty() ? QDateTime() : QDateTime::fromString(created, Qt::ISODate);
    // A missing or unreadable date becomes the current UTC time, so a contact read here has a
    // valid createdAt.
    if (!contact.createdAt.isValid())
        contact.createdAt = QDateTime::currentDateTimeUtc();
    return contact;
}
