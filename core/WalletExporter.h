#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

struct WalletExportResult
{
    bool ok = false;
    QString error;
    QString exportedPath;
};

// Copies the wallet store byte for byte to a path the user chose. Main thread;
// keeps no state between calls.
class WalletExporter : public QObject
{
    Q_OBJECT
public:
    explicit WalletExporter(QObject* parent = nullptr);

    bool canExport(const QString& sourcePath, QString& reason) const;
    WalletExportResult exportWallets(const QString& sourcePath, const QString& destinationPath, bool overwrite);
};

Q_DECLARE_METATYPE(WalletExportResult)
