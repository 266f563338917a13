#pragma once

#include "Contact.h"

#include <QLatin1String>
#include <QList>
#include <QString>
#include <QStringList>

// The send screen's recent recipients in the settings store, newest first, and
// the recipient suggestions built from them and the contacts.
class RecentRecipients
{
public:
    static QStringList load();
    // Moves the address to the front, keeping at most the newest ten.
    static void remember(const QString& address);
    // The same for any newest-first list of the settings store.
    static void rememberIn(QLatin1String key, int keep, const QString& value);
    // "label <address>" and the address for each contact, then the recent
    // addresses not already offered.
    static QStringList suggestions(const QList<Contact>& contacts);
};
