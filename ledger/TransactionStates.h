#pragma once

#include <QLatin1String>

// The activity database's words, spelled once: transaction states, ledger
// entry types and directions.
namespace TxState {
constexpr QLatin1String kCreated("CREATED");
constexpr QLatin1String kSigned("SIGNED");
constexpr QLatin1String kBroadcast("BROADCAST");
constexpr QLatin1String kMempool("MEMPOOL");
constexpr QLatin1String kConfirmed("CONFIRMED");
constexpr QLatin1String kFinal("FINAL");
constexpr QLatin1String kDropped("DROPPED");
constexpr QLatin1String kReorged("REORGED");
constexpr QLatin1String kFailed("FAILED");
} // namespace TxState

namespace LedgerType {
constexpr QLatin1String kAvailable("AVAILABLE");
constexpr QLatin1String kPendingIn("PENDING_IN");
constexpr QLatin1String kPendingOut("PENDING_OUT");
constexpr QLatin1String kFeeReserved("FEE_RESERVED");
} // namespace LedgerType

namespace TxDirection {
constexpr QLatin1String kIn("in");
constexpr QLatin1String kOut("out");
constexpr QLatin1String kSelf("self");
} // namespace TxDirection
