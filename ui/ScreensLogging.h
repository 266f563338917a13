#pragma once

#include <QLoggingCategory>

// Debug messages are off unless QT_LOGGING_RULES turns them on.
Q_DECLARE_LOGGING_CATEGORY(lcScreens)
