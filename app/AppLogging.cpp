/*
 * Defines the category lcApp with info as its lowest enabled level.
 */
#include "AppLogging.h"

Q_LOGGING_CATEGORY(lcApp, "quorvel.app", QtInfoMsg)
