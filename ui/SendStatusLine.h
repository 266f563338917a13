#pragma once

#include "WalletDatabase.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QLabel;

// A sending screen's status line: what the press in progress says (or the line of a send
// it follows), then how earlier sends ended since. A send reported as possibly sent is
// followed through the activity database's changes until the line has told how it ended.
class SendStatusLine : public QObject
{
    Q_OBJECT

public:
    SendStatusLine(QLabel* label, QObject* parent);

    // Without a database nothing is followed.
    void setDatabase(WalletDatabase* database);

    // A new press takes the line: what earlier sends came to has been shown until now.
    void beginPress();
    // The state of the press, or of the followed send `owner`, whose line it is.
    void say(const QString& text, const QString& owner = QString());

    void follow(const SendIntent& intent);
    // The send reported sent as `hash`: the line is its own and says where it stands, until
    // it ends or a new press takes the line.
    void followSent(const SendIntent& intent, const QString& hash);
    void stopFollowing(const QString& key);
    // A later send of this screen took the nonce of the followed send `key`.
    void markReplaced(const QString& key);
    // The followed sends as stored now: a change that sent no signal (the node's mark) shows too.
    void refresh();

private:
    struct Followed
    {
        QString key;
        QString accountId;
        QString txid;          // the placeholder until the hash is known
        qint64 createdAt = 0;  // the row's first sighting, kept across the rename
        bool replaced = false;
        bool sent = false;     // reported sent: a later press has nothing to hear of it
    };
    void followOutcome(const WalletTx& changed);
    void trackFollowedRow(Followed& followed, const WalletTx& changed);
    // False once the line has told how it ended.
    bool showFollowedOutcome(Followed& followed);
    void takeLineBack();
    void showLine();

    QLabel* status = nullptr;
    WalletDatabase* database = nullptr;
    QMetaObject::Connection following;
    QList<Followed> followedSends;
    QString pressLine;
    QString lineOwner;
    QStringList earlierNews;
    QString lineShown;   // what this line last showed
};
