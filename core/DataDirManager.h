#pragma once

#include <QObject>
#include <QString>

class QSettings;

// Decides where the wallet's data directory is, creates it with its "logs"
// subdirectory and stores a directory the user chooses. No path is cached.
class DataDirManager : public QObject
{
    Q_OBJECT
public:
    explicit DataDirManager(QObject* parent = nullptr);
    ~DataDirManager() override;

    QString getDataDir() const;
    static QString getDefaultDataDir();
    QString getWalletsFilePath() const;
    QString getLogsDir() const;

    bool ensureDirectoriesExist();
    bool isDataDirInitialized() const;
    bool validateDataDir(const QString& path, QString& reason) const;
    bool setDataDir(const QString& path, bool validate);

signals:
    void dataDirChanged(QString newPath);

private:
    QSettings* settings = nullptr;
};
