/*
 * Defines the screens' logging category, enabled from info level upwards by default.
 */
#include "ScreensLogging.h"

Q_LOGGING_CATEGORY(lcScreens, "quorvel.screens", QtInfoMsg)
