// The send form's checks as a value type: the form's texts and figures in, messages and Send's state out.
#pragma once

#include "RecipientVerdicts.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The send form's checks on what the form holds, without the form: the screen
// fills one in, runs it and shows the result. The two figures that cost
// something (the verdict may start a backend check, the funds read the
// database) are asked for only once every check before them has passed.
struct SendFormChecks
{
    struct Funds
    {
        qint64 available = 0;
        // A re-send of an unresolved transfer spends the reserve that transfer holds.
        std::optional<qint64> heldReserve;
    };

    struct Result
    {
        QString addressError;     // for the recipient's status label (also when not checked)
        QStringList amountErrors; // in check order: the error line keeps the last
        bool waitsForFee = false; // stopped until the base fee is in
        bool sendEnabled = false;
    };

    bool formOpen = false;        // an unlocked engine, an account chosen, no send under way
    QString recipient;            // normalised
    QString senderAddress;
    QString amountText;
    bool feePending = false;      // the tier's price still waits for the node
    qint64 maxFee = 0;            // per gas
    bool customFee = false;
    QString customFeeText;
    QString nonce;
    QString validAfter;
    QString validUntil;
    QString payload;
    std::function<RecipientVerdicts::Verdict()> verdict;
    QString uncheckedReason;      // why the recipient's check could not run, for Unchecked
    std::function<Funds()> funds;

    Result run() const;

    // The recipient's message when its check could not run.
    static QString uncheckedText(const QString& reason);
    // The fee line's warning when the reserve is above 1 % of the amount; empty otherwise.
    static QString reserveWarning(const QString& amountText, qint64 reserve);
};
