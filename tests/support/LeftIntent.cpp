/*
 * Builds a transfer request and stores it with a matching CREATED row, so that tests can start
 * from an interrupted send.
 */
#include "LeftIntent.h"

#include "Money.h"
#include "SendIntents.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"

#include <QJsonDocument>

QString LeftIntent::placeholder() const
{
    return SendIntents::placeholderFor(key);
}

QJsonObject LeftIntent::writeTo(WalletDatabase& database) const
{
    QJsonObject request{{QStringLiteral("from_address"), fromAddress},
                        {QStringLiteral("to_address"), toAddress},
                        {QStringLiteral("amount"), Money::format(quint64(amount))},
                        {QStringLiteral("gas_limit"), 21000},
                        {QStringLiteral("max_fee"), 1},
                        {QStringLiteral("nonce"), nonce}};
    // Optional fields are left out rather than written as -1 or empty, so the stored request has
    // no such key.
    if (validUntil >= 0)
        request.insert(QStringLiteral("valid_until"), validUntil);
    if (!dataHex.isEmpty())
        request.insert(QStringLiteral("data_hex"), dataHex);
    SendIntent intent;
    intent.key = key;
    // The row takes the same placeholder as its txid, which ties the two records together.
    intent.txid = placeholder();
    intent.accountId = accountId;
    intent.fromAddress = fromAddress;
    intent.operation = QStringLiteral("send_transaction");
    intent.request = QJsonDocument(request).toJson(QJsonDocument::Compact);
    intent.nonce = nonce;
    intent.attempts = 1;
    WalletTx row;
    row.txid = intent.txid;
    row.direction = TxDirection::kOut;
    row.fromAccountId = accountId;
    row.toAddress = toAddress;
    row.amount = amount;
    // Gas limit 21000 times max fee 1; change it together with the request above.
    row.fee = 21000;
    row.state = TxState::kCreated;
    // The caller can test isEmpty() to detect a refused write.
    return SendIntents::write(&database, row, intent, nullptr) ? request : QJsonObject();
}
