/*
 * Defines the core log category, enabled from info level upwards.
 */
#include "CoreLogging.h"

Q_LOGGING_CATEGORY(lcCore, "quorvel.core", QtInfoMsg)
