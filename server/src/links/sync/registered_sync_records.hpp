#pragma once

// What the registered sync sink (LinkInboundSink's counterpart for this server's own
// registered accounts, link_event_sinks.hpp) hands the link side, and the labels of its
// failures, which the calling link task writes into its own line as `error_id=`.

#include <cstdint>
#include <string_view>

#include "persistence/account_row_checks.hpp"
#include "persistence/registered_sync_rows.hpp"
#include "persistence/secret_bytes.hpp"

namespace kestrum {

enum class RegisteredSyncError : std::uint8_t {
  RegisteredBalanceAccount,   // "registered-balance-account"
  RegisteredBalance,          // "registered-balance"
  PointBalances,              // "point-balances"
  RegisteredNotice,           // "registered-notice"
  RegisteredCredentialCipher, // "registered-credential-cipher"
  RegisteredNoticePassword,   // "registered-notice-password"
  RegisteredActivityRead,     // "registered-activity"
};

[[nodiscard]] std::string_view error_text(RegisteredSyncError error) noexcept;

// One registered account as its publication to the links carries it: the link-sync row,
// its password in the link's credential form (a secret: wiped when dropped, never
// logged), its point balance when it has one, and whether it is present (always here:
// an absent account gives no notice).
struct RegisteredNotice {
  LinkSyncAccount account;
  SecretBytes credential;
  std::optional<StoredPointBalance> points;
  bool present = true;
};

} // namespace kestrum
