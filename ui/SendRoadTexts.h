#pragma once

#include "SendIntents.h"

#include <QList>
#include <QString>

#include <optional>

class WalletDatabase;
struct SendIntent;
struct WalletTx;

// How the road's texts name what a screen sends; the defaults are the Send tab's.
struct SendRoadWords
{
    QString noun = QStringLiteral("transfer");
    QString button = QStringLiteral("Send Transaction");   // as the button is labelled
    QString verb = QStringLiteral("Send");                 // what it does: "Send this as ..."
    QString payAgain = QStringLiteral("Pay");
    // How the user gives a new transfer the nonce %1, to replace the one holding it.
    QString replaceHow = QStringLiteral("replace it by sending a new transfer with Nonce Override %1");
    QString unknownTitle = QStringLiteral("Transfer Not Confirmed");
    QString paidTitle = QStringLiteral("Transfer Already Paid");
    QString adriftTitle = QStringLiteral("Transfer Not on the Node");
    QString maybePaidTitle = QStringLiteral("Transfer May Have Been Paid");
    // How the user sends it again at the next nonce, the one after those held.
    QString nextNonceHow = QStringLiteral("send it again with Nonce Override left empty, so that it takes the next nonce");
};

// The words of the send road: its question boxes, its outcomes and the status line that
// follows a send whose outcome was unknown.
class SendRoadTexts
{
public:
    using Words = SendRoadWords;

    // "1.000000000 QVL to quor1..., nonce 0": an intent as its boxes name it.
    static QString describe(WalletDatabase* database, const SendIntent& intent);
    static QString describe(const WalletTx& row, qint64 nonce);

    static QString unknownTitle(const Words& words = Words()) { return words.unknownTitle; }
    // `paysAmount`: false for a write that moves no coins, which holds only its fee.
    static QString unknownText(const QString& details, const Words& words = Words(), bool paysAmount = true);
    static QString unknownStatus();
    // The store was locked before the press could send anything.
    static QString lockedStatus();
    static QString unresolvedTitle();
    static QString unresolvedText(WalletDatabase* database, const QList<SendIntent>& earlier,
                                  const Words& words = Words());
    // A nonce typed on purpose that an unresolved intent of the account holds.
    static QString replaceTitle();
    static QString replaceText(WalletDatabase* database, const SendIntent& earlier);
    // The line the confirmation of a replacement ends with.
    static QString replacingText(WalletDatabase* database, const SendIntent& earlier);
    // The earlier one reached the node while the user was asked: its nonce is taken.
    static QString replacedArrivedText(WalletDatabase* database, const SendIntent& earlier, const QString& hash);
    static QString paidTitle(const Words& words = Words()) { return words.paidTitle; }
    static QString paidText(const QString& hash, const Words& words = Words());
    static QString recordingFailedTitle();
    // A send that signed the very transfer another row of the wallet holds, `hash`.
    static QString sameTransferTitle();
    static QString sameTransferText(const QString& hash, const Words& words = Words());
    static QString sameTransferStatus(const QString& hash);
    // The same bytes as the earlier one this press was to replace: that transfer went to the node again.
    static QString sentAgainText(const QString& hash, const Words& words = Words());
    static QString sentAgainStatus(const QString& hash);
    // What its own row keeps as the reason it ended.
    static QString sameTransferReason(const QString& hash, const Words& words = Words());
    // The height past which the wallet lets the intent go, as it can no longer be included:
    // its Valid Until plus the finality depth; nothing for an intent of an older file.
    static std::optional<qint64> letsGoAt(const SendIntent& intent, int finalityDepth);
    // "wait until the chain passes height N, …": the way out of waiting for it; empty
    // where it has no such height.
    static QString waitText(const SendIntent& intent, int finalityDepth);
    // Why a transfer was refused when an earlier one of the account (`held`) holds a lower
    // nonce, what the user can do, and the height at which the wallet lets that one go.
    static QString heldNonceText(const SendIntents::NonceHolder& held, int finalityDepth,
                                 const Words& words = Words());
    // The same details as `adrift`, a sent one the node no longer holds (or whose block
    // left the chain): pressed again, they give the node that very transfer again.
    static QString sendAgainTitle(const Words& words = Words()) { return words.adriftTitle; }
    static QString sendAgainText(WalletDatabase* database, const SendIntent& adrift, const Words& words = Words());
    // The same details as `earlier`, whose nonce the chain has used without the node ever
    // showing which transfer used it: it may have been paid.
    static QString maybePaidTitle(const Words& words = Words()) { return words.maybePaidTitle; }
    static QString maybePaidText(WalletDatabase* database, const SendIntent& earlier, const Words& words = Words());
    // Why a transfer was refused for a nonce that an earlier one of the account (`held`)
    // holds on the node, what the user can do, and the height at which that one lets go.
    static QString takenNonceText(const SendIntents::NonceHolder& held, int finalityDepth,
                                  const Words& words = Words());
    // A new send would sit behind `earlier`, a sent transfer the node no longer holds.
    static QString notHeldTitle();
    static QString notHeldText(const SendIntents::NonceHolder& earlier, const Words& words = Words());
    // The line of a followed send that the node no longer holds.
    static QString notHeldStatus(const QString& hash);
    // The form spent what `earlier` holds reserved, but another transfer holds its nonce on
    // the node, so this one does not take its place and the reserve stays.
    static QString notHeldStillReservedText(WalletDatabase* database, const SendIntent& earlier,
                                            const Words& words = Words());
    // A refusal's text with the wallet's explanation first, where it has one, and one
    // Details paragraph however many the node's words already had.
    static QString withDetails(const QString& explanation, const QString& details);
    // How an earlier send that the status line no longer shows has ended; `replaced`
    // when a later one of this screen took its nonce.
    static QString earlierEndedText(const WalletTx& row, bool replaced);
};
