#pragma once

// What the registered sync sink (LinkInboundSink's counterpart for this server's own
// registered accounts, link_event_sinks.hpp) hands the link side, and the labels of its
// failures, which the calling link task writes into its own line as `error_id=`.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/accounts/account_row_checks.hpp"
#include "persistence/links/registered_sync_rows.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "registry/session_views.hpp"
#include "registry/share_count_source.hpp"

namespace kestrum {

enum class RegisteredSyncError : std::uint8_t {
  RegisteredBalanceAccount,   // "registered-balance-account"
  RegisteredBalance,          // "registered-balance"
  PointBalances,              // "point-balances"
  RegisteredNotice,           // "registered-notice"
  RegisteredCredentialCipher, // "registered-credential-cipher"
  RegisteredNoticePassword,   // "registered-notice-password"
  RegisteredActivityRead,     // "registered-activity"
  OnlineUserRead,             // "online-user-read"
  OnlineUserAccount,          // "online-user-account"
  OnlineUserPoints,           // "online-user-points"
  OnlineIpv6,                 // "online-ipv6"
  RegisteredEmail,            // "registered-email"
  // The initial sync snapshot's.
  DatabaseRevision,              // "database-revision"
  ChannelRevision,               // "channel-revision"
  ShareEpoch,                    // "share-epoch"
  ShareMutationInProgress,       // "share-mutation-in-progress"
  SessionRegistryRead,           // "session-registry"
  RegisteredSnapshot,            // "registered-snapshot"
  BanSnapshot,                   // "ban-snapshot"
  OnlineSnapshot,                // "online-snapshot"
  RemoteOnlineSnapshot,          // "remote-online-snapshot"
  OnlineAccountUnsynchronizable, // "online-account-unsynchronizable"
  ShareTotals,                   // "share-totals"
  InitialSyncRevisionChanged,    // "initial-sync-revision-changed"
  FilenameBlocks,                // "filename-blocks"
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

// A page of the accounts a linked server's initial sync left out
// (RegisteredSyncSink::read_registered_page): the notices to send, the last id the page
// read (where the next page starts; none for an empty page), whether no account lies
// beyond it, and how many of its accounts had no password that opens.
struct RegisteredNoticePage {
  std::vector<RegisteredNotice> notices;
  std::optional<AccountId> last;
  bool end = false;
  std::uint64_t unsendable = 0;
};

// What the registered-account publication reads for one change: the account's notice
// and, for a change of the recovery address, the address stored now (none when removed).
struct RegisteredAccountRead {
  RegisteredNotice notice;
  bool with_email = false;
  std::optional<std::string> email{};
};

// The login consent state of a user now as its status byte, 255 when it cannot be read.
using LoginConsentStateReader = std::function<std::uint8_t(std::string_view user_name)>;

// The 16 octets of a terminal's own IPv6 address (never an IPv4-mapped one).
using Ipv6Octets = std::array<std::uint8_t, 16>;

// What a linked server is told of one local user beside its account: the consent state
// (255 unknown), the preferred terminal's IPv6 address, every live terminal, the user's
// arrival value (its primary terminal number, 0 when none) and its share figures (none
// without a share catalogue, or once the user has gone).
struct OnlineExtension {
  std::optional<ShareFigures> shares{};
  std::vector<TerminalView> terminals{};
  std::uint64_t arrival = 0;
  std::optional<Ipv6Octets> ipv6{};
  std::uint8_t consent_state = 255;
};

// One local user as the user-sync publication carries it: the preferred terminal's
// view and, when that terminal belongs to a present registered account, its link-sync
// row, the cipher that opens its sealed password and its point balance (or none).
struct OnlineUserView {
  LifecycleSnapshot terminal{};
  std::optional<LinkSyncAccount> account{};
  std::optional<ApplicationCipher> cipher{};
  std::optional<StoredPointBalance> points{};
  OnlineExtension extension{};
};

} // namespace kestrum
