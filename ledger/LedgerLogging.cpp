/*
 * Defines the ledger's logging category, which lets messages through from info level up.
 */
#include "LedgerLogging.h"

Q_LOGGING_CATEGORY(lcLedger, "quorvel.ledger", QtInfoMsg)
