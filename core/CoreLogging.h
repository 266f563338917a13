#pragma once

#include <QLoggingCategory>

// Diagnostics of the core library. Debug lines are off unless QT_LOGGING_RULES
// turns them on (for example "quorvel.core.debug=true"); warnings and errors stay on.
Q_DECLARE_LOGGING_CATEGORY(lcCore)
