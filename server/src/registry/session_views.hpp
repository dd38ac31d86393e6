#pragma once

// The records that the session registry's lookups return about one user or terminal.
// Every field is a copy taken under the registry lock; texts are owned; shared parts are
// new references. None of them refers into the registry.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "registry/published_session_directory.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// The whois view of one terminal. `shared_files` is the live figure of the share
// catalogue when one is installed.
struct UserProfile {
  TransferCounters transfer_counters;
  UserLevel level = UserLevel::User;
  std::string name;
  std::string client;
  std::optional<std::pair<Ipv4Octets, std::uint16_t>> public_ipv4;
  SessionHandle handle;
  std::uint64_t shared_files = 0;
  std::uint64_t login_time = 0;
  std::uint16_t data_port = 0;
  std::uint16_t connecting_port = 0;
  std::optional<Ipv4Octets> ipv4_address;
  bool whois_notice_off = false;
  bool cloaked = false;
  bool encrypted_transport = false; // TLS or the encrypted stream
  std::uint8_t xkp_login_flag = 0;
  std::uint8_t link_speed = 0;
};

// A short view of one terminal. When the terminal is not found the summary still comes
// back, with `level` set to kAbsentSummaryLevel and the asked handle.
struct SessionSummary {
  static constexpr std::uint64_t kAbsentSummaryLevel = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t level = kAbsentSummaryLevel;
  std::string name;
  std::optional<std::pair<Ipv4Octets, std::uint16_t>> public_ipv4;
  SessionHandle handle;
  std::uint64_t login_time = 0;
  std::uint16_t data_port = 0;
  bool muzzled = false;
  bool error_notice_off = false;
  std::optional<Ipv4Octets> ipv4_address;
  bool xkp_9274_on = false;

  [[nodiscard]] bool found() const noexcept { return level != kAbsentSummaryLevel; }
  // The terminal's level; Leech when it is gone or its number is none of the levels, so
  // a lost requester is given no more than the least.
  [[nodiscard]] UserLevel level_or_leech() const noexcept {
    return found() && level <= static_cast<std::uint64_t>(UserLevel::Console)
               ? static_cast<UserLevel>(level)
               : UserLevel::Leech;
  }
};

// What account commands need of a live terminal that logged in with a password.
struct SessionAccountView {
  SessionIdentity identity; // transfer counters and every identity field
  bool whois_notice_off = false;
  std::string login_secret;
  SessionHandle handle;
};

struct TerminalView {
  std::string client;
  std::uint64_t login_time = 0;
  std::uint16_t data_port = 0;
  std::uint16_t connecting_port = 0;
  IpAddress address;
  std::optional<Ipv4Octets> ipv4_address;
};

// What the guild's presence announcement shows of a user.
struct PresenceProfile {
  SessionHandle handle;
  std::string name;
  UserLevel level = UserLevel::User;
  std::uint64_t shared_files = 0; // live figure when a share catalogue is installed
  std::uint8_t link_speed = 0;
  std::string client;
  bool cloaked = false;
  std::uint64_t login_time = 0;
};

struct TerminalHandlePair {
  SessionHandle handle;
  std::uint16_t data_port = 0;
};

// What a share search needs of a result row's owner, read under one registry lock: the
// profile of the terminal with the asked handle (without the live share figure), the
// user's key, that terminal's alive cell (cleared when the terminal logs out, before it
// leaves the registry) and every live terminal of the user with its data port, in the
// registry's order.
struct UserProfileWithTerminals {
  UserProfile profile;
  std::string username_key;
  AliveFlag alive;
  std::vector<TerminalHandlePair> terminals;
};

// One entry of a user and, when it is committed, its close signal.
struct CloseWatchPair {
  SessionHandle handle;
  std::optional<CloseSignalSender> control;
};

enum class ShareAnswer : std::uint8_t { No, Yes, Unknown };

// What linked servers, the lifecycle sink and the requester of a link-speed change are
// told about one terminal. Built under the registry lock from the terminal's entry and
// completed with the user's live figures afterwards (`enrich_lifecycle_snapshots`).
struct LifecycleSnapshot {
  std::uint64_t level = 0;
  std::string name;
  std::string client;
  std::optional<Ipv4Octets> ipv4_address;
  // The installation's console credential for a Console-level session; empty for a registered session or one
  // without a login secret; otherwise the legacy encoding of the login secret.
  std::string login_text;
  std::uint64_t current_uploads = 0;
  std::uint64_t current_downloads = 0;
  std::uint64_t total_uploads = 0;
  std::uint64_t total_downloads = 0;
  std::int64_t status_third = -1;  // -1 when absent
  std::int64_t status_fourth = -1; // -1 when absent
  std::uint64_t shared_files = 0;
  std::uint64_t login_time = 0;
  std::uint16_t data_port = 0;
  std::optional<AccountRef> account;
  bool cloaked = false;
  bool muzzled = false; // muzzled, or a flood muzzle of a live terminal still runs
  std::uint8_t link_speed = 0;

  friend bool operator==(const LifecycleSnapshot&, const LifecycleSnapshot&) = default;
};

// How a change of one of a session's own settings (its link speed, its user mode) came
// out: changed, already as asked, or no live session found.
enum class SettingChangeOutcome : std::uint8_t { Changed, Unchanged, NotFound };

// The answer of a link-speed change. `snapshot` is present exactly when Changed: the
// changed terminal, published and enriched with the user's live figures.
struct LinkSpeedChange {
  using Outcome = SettingChangeOutcome;
  Outcome outcome = Outcome::NotFound;
  std::optional<LifecycleSnapshot> snapshot;
};

// The answer of `demote_to_leech`; the numbers are the periodic sweep's codes.
enum class DemoteOutcome : std::uint8_t { Demoted = 0, AlreadyLeech = 1, NotFound = 3 };

// A user whose hotlist names the watched user: the watcher terminal. The notices name the
// watched user as it logged in, not as the watcher typed it.
struct HotlistWatcher {
  UserLevel level = UserLevel::User;
  std::string name;
  SessionHandle handle;
  std::uint8_t text_encoding = 1;
};

// One online user in the sorted listing (its preferred terminal).
struct OnlineUserRecord {
  UserLevel level = UserLevel::User;
  std::string name;
  std::string client;
  std::uint64_t shared_files = 0; // live figure when a share catalogue is installed
  std::uint64_t login_time = 0;
  bool cloaked = false;
  std::uint8_t link_speed = 0;
};

struct LiveSessionLevel {
  SessionHandle handle;
  UserLevel level = UserLevel::User;
};

// A user the minimum-share sweep may act on: every live terminal, and what the sweep
// shows and tells of the first one.
struct MinimumShareCandidate {
  std::vector<SessionHandle> handles;
  std::string name;
  std::string client;
  std::uint8_t text_encoding = 1;
  std::uint64_t shared_files = 0; // live figure of the first live terminal when installed
  SessionHandle first_handle;
  IpAddress address;
};

// One page of the published session directory, in key order.
struct DirectoryPage {
  std::vector<PublishedSessionDirectory::Row> rows; // share figures filled in
  std::uint64_t total = 0;                          // every (matching) record
  std::optional<std::string> next_cursor;           // the key of the last row, when more follow
  std::uint64_t revision = 0;                       // the revision the directory reflects
};

// Per nickname of `lookup_local_sessions`.
enum class LocalPresence : std::uint8_t { Absent = 0, Reserved = 1, Committed = 2 };

// One terminal a message may be queued to: how it is reached and what its copy needs.
// `live` is committed and not closing, `alive` the terminal's alive flag, both as they
// were when the registry was read.
struct MessageTerminal {
  std::shared_ptr<const TerminalReach> reach; // never null
  SessionHandle handle;
  bool live = false;
  bool alive = false;
  bool utf8 = true;              // text encoding 1
  bool refuses_messages = false; // the MSG user mode (0x20000)
  bool xkp_9320_on = false;
};

// What a private message needs of its sender and of the user it is written to, read
// under one registry lock (PrivateMessageSessions::parties, private_message_sessions.hpp).
struct PrivateMessageParties {
  // The sender's committed terminal (closing allowed), as session_summary finds it.
  struct Sender {
    std::string name;
    UserLevel level = UserLevel::User;
    bool muzzled = false;
    bool error_notice_off = false;
  };
  // The recipient's preferred terminal, when it is committed (snapshot_by_username).
  struct Recipient {
    std::string name;
    UserLevel level = UserLevel::User;
    bool cloaked = false;
    // Some terminal's alive flag is set and every such terminal has the MSG mode.
    bool refuses_messages = false;
    // A committed terminal's ignore list holds the sender's username key.
    bool ignores_sender = false;
  };

  // Room for one terminal in place: a user usually has one, and every message reads
  // this, so the common case allocates nothing.
  using Terminals = boost::container::small_vector<MessageTerminal, 1>;

  std::optional<Sender> sender;
  // The live terminals of the sender's user other than the sender, in order.
  Terminals sender_siblings;
  std::optional<Recipient> recipient;
  // Every committed terminal of the recipient key (closing ones included), in order;
  // filled whenever `recipient` is.
  Terminals recipient_terminals;
};

} // namespace kestrum
