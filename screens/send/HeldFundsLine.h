#pragma once

#include <QLabel>
#include <QList>
#include <QString>

class QResizeEvent;
class WalletDatabase;
struct SendIntent;

// The Send tab's line beside the balances while sent transfers of the account that the
// node no longer holds, or whose nonce the chain used without the node showing which
// transfer used it, keep money back: how much, for which transfers, and the height at
// which each lets go. Available is short by it, and History no longer lists them. It also
// says which send waits behind a nonce the chain has not used and nothing of the wallet's
// holds, and the way out.
class HeldFundsLine : public QLabel
{
public:
    explicit HeldFundsLine(QWidget* parent);

    // Shows the account's line, hidden while nothing is held back so; true when it changed.
    bool showFor(WalletDatabase* database, const QString& accountId, int finalityDepth);
    // Empty while nothing is held back so and nothing waits.
    static QString text(WalletDatabase* database, const QString& accountId, int finalityDepth);

    // Wrapped in a form row, it asks for the height its text takes at its own width: the
    // form would give it the height of a much narrower text block.
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static QString heldBackText(WalletDatabase* database, const QList<SendIntent>& live, int finalityDepth,
                                bool usedUnseen);
};
