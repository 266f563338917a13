#pragma once

#include <QLoggingCategory>

// Diagnostics of the ledger library. Debug lines are off unless QT_LOGGING_RULES
// turns them on (for example "quorvel.ledger.debug=true"); warnings and errors stay on.
Q_DECLARE_LOGGING_CATEGORY(lcLedger)
