#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

struct WalletFileValidation
{
    bool valid = false;
    QString error;
    int walletCount = 0;
};

struct WalletImportResult
{
    bool ok = false;
    QString error;
    int imported = 0;
    int duplicates = 0;
    QString backupPath;
};

// Writes a whole wallets file into the canonical store: Replace or Merge, after
// a timestamped backup of the existing store, through a temporary file renamed
// over the target. Main thread; keeps no state between calls.
class WalletImporter : public QObject
{
    Q_OBJECT
public:
    enum ConflictResolution { Replace = 0, Merge = 1, Cancel = 2 };
    Q_ENUM(ConflictResolution)

    explicit WalletImporter(QObject* parent = nullptr);

    static bool walletFileExists(const QString& path);
    WalletFileValidation validateWalletFile(const QString& path) const;
    WalletImportResult importWallets(const QString& sourcePath, const QString& targetPath,
                                     ConflictResolution resolution);

    QJsonObject loadWalletFile(const QString& path, QString& error) const;
    bool validateWalletStructure(const QJsonObject& object, QString& error) const;
    QJsonArray mergeWallets(const QJsonArray& existing, const QJsonArray& incoming, int& duplicates) const;
    QString createBackup(const QString& path);
    bool writeWalletFileAtomic(const QString& targetPath, const QJsonObject& object, QString& error) const;
    bool setRestrictivePermissions(const QString& path) const;

private:
    // The validated source file, or an empty object with the reason in error.
    QJsonObject loadImportSource(const QString& sourcePath, QString& error) const;
    // The existing store with the incoming wallets added after its own; false, with
    // result.error set, when the store cannot take them and must stay as it is.
    bool mergeIntoTarget(const QString& targetPath, const QJsonArray& incoming, QJsonObject& toWrite, int& imported,
                         int& duplicates, WalletImportResult& result);
};

Q_DECLARE_METATYPE(WalletFileValidation)
Q_DECLARE_METATYPE(WalletImportResult)
