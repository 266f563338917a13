#pragma once

#include <QString>
#include <QStringList>

// A whole new wallets.json at `path` with one account per label ("id-0", "id-1", ...),
// written as every writer of the store does: a new file in place of the old one. The
// accounts share one address unless `addresses` gives each its own.
bool writeTestStore(const QString& path, const QStringList& labels, const QStringList& addresses = {});
