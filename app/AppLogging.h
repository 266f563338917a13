#pragma once

#include <QLoggingCategory>

// Diagnostics of the app library. Debug lines are off unless QT_LOGGING_RULES
// turns them on (for example "quorvel.app.debug=true"); warnings and errors stay on.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
