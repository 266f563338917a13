/*
 * Keeps a short list of recently used addresses in QSettings, newest first, and merges it with the
 * contacts into suggestions.
 */
#include "RecentRecipients.h"

#include "SettingsKeys.h"

#include <QSettings>

QStringList RecentRecipients::load()
{
    return QSettings().value(SettingsKeys::kRecentRecipients).toStringList();
}

void RecentRecipients::remember(const QString& address)
{
    QStringList recent = load();
    // Removing the address first means that a repeated one moves to the front instead of appearing
    // twice.
    recent.removeAll(address);
    recent.prepend(address);
    while (recent.size() > SettingsKeys::kMaxRecentRecipients)
        recent.removeLast();
    QSettings().setValue(SettingsKeys::kRecentRecipients, recent);
}

QStringList RecentRecipients::suggestions(const QList<Contact>& contacts)
{
    QStringList list;
    for (const Contact& contact : contacts) {
        if (!contact.label.isEmpty())
            list.append(QStringLiteral("%1 <%2>").arg(contact.label, contact.address));
        // A labelled contact is listed twice, so either its label or its bare address can match.
        list.append(contact.address);
    }
    for (const QString& recent : load()) {
        if (!list.contains(recent))
            list.append(recent);
    }
    return list;
}
