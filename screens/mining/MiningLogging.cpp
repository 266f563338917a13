/*
 * Defines the mining log category, with debug messages off by default.
 */
#include "MiningLogging.h"

Q_LOGGING_CATEGORY(lcMining, "quorvel.mining", QtInfoMsg)
