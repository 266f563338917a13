#pragma once

#include <QString>

// Static helpers over the per-user application-data location.
class AppPaths
{
public:
    AppPaths() = delete;

    static bool ensureDir(const QString& path);
    static QString walletDir();
    static QString baseDir();
    static QString logsDir();
    static QString walletLogFile();
    static bool ensureDirectoriesExist();
};
