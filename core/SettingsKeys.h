#pragma once

#include <QLatin1String>

// Every settings key the wallet reads or writes, with its default, so no two
// places spell one differently. Settings are always read through a fresh
// default-constructed QSettings.
namespace SettingsKeys {

// Settings screen.
constexpr QLatin1String kNetwork("WalletQt/network");
constexpr QLatin1String kChainId("WalletQt/chainId");
constexpr QLatin1String kExplorerUrl("WalletQt/explorerUrl");
constexpr QLatin1String kPollIntervalMs("WalletQt/pollIntervalMs");
constexpr QLatin1String kTimeoutMs("WalletQt/timeoutMs");
constexpr int kDefaultPollIntervalMs = 5000;
constexpr int kDefaultTimeoutMs = 8000;

// Transfer password and the two switches that count only while it is stored.
constexpr QLatin1String kTransferPasswordSalt("WalletQt/security/transferPasswordSalt");
constexpr QLatin1String kTransferPasswordHash("WalletQt/security/transferPasswordHash");
constexpr QLatin1String kRequireTransferPassword("WalletQt/security/requireTransferPassword");
constexpr QLatin1String kWalletEncryptionEnabled("WalletQt/security/walletEncryptionEnabled");

// Send screen.
constexpr QLatin1String kSendCustomFeeQvl("WalletQt/sendCustomFeeQvl");
constexpr QLatin1String kSendCustomFeeEnabled("WalletQt/sendCustomFeeEnabled");
constexpr QLatin1String kRecentRecipients("WalletQt/recentRecipients");
constexpr double kDefaultSendCustomFeeQvl = 0.001;
constexpr int kMaxRecentRecipients = 10;

// Contract screen.
constexpr QLatin1String kRecentContracts("WalletQt/recentContracts");
constexpr int kMaxRecentContracts = 10;

// Data directory chosen from the Settings menu.
constexpr QLatin1String kDataDirCustomPath("dataDir/customPath");

} // namespace SettingsKeys
