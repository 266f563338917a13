/*
 * Keeps newest-first string lists in the default settings store, where an update reads the whole
 * list, reorders it and writes it back, and builds suggestions from the contacts followed by the
 * stored addresses.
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
    rememberIn(SettingsKeys::kRecentRecipients, SettingsKeys::kMaxRecentRecipients, address);
}

void RecentRecipients::rememberIn(QLatin1String key, int keep, const QString& value)
{
    QSettings settings;
    QStringList recent = settings.value(key).toStringList();
    // Removing before prepending keeps a value from appearing twice: remembering B in [A, B, C]
    // gives [B, A, C].
    recent.removeAll(value);
    recent.prepend(value);
    while (recent.size() > keep)
        recent.removeLast();
    settings.setValue(key, recent);
}

QStringList RecentRecipients::suggestions(const QList<Contact>& contacts)
{
    QStringList list;
    for (const Contact& contact : contacts) {
        if (!contact.label.isEmpty())
            list.append(QStringLiteral("%1 <%2>").arg(contact.label, contact.address));
        list.append(contact.address);
    }
    for (const QString& recent : load()) {
        if (!list.contains(recent))
            list.append(recent);
    }
    return list;
}
