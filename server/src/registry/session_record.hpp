#pragma once

// The session registry's records: what the registry keeps about one terminal (one client
// connection of a logged-in user, or a login in progress that has reserved its
// nickname), and the owned copies it hands out.
//
// Ownership. A `SessionEntry` lives only inside the registry, under its lock. Everything
// handed out (`SessionSnapshot`, `SessionRecipient`, texts, handles) is an owned copy:
// texts are cloned, shared parts (the `alive` flag, the outgoing queue and its budget,
// the close signal, the ignore list, the extension cells) are new references. Holding a
// copy keeps the session reachable but does not keep its entry in the registry.
//
// Username key. Every map of the registry is keyed by the username key: the nickname
// with each character replaced by its full Unicode lower-case mapping, one code point at
// a time, with no context rules (`nick_key`). Keys compare as byte strings. The name as
// typed at login is kept separately for display.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"
#include "transport/transport_kind.hpp"

namespace kestrum {

// Extension-protocol state that the registry carries from commit to removal without
// looking inside; the extension code defines them.
struct XkpFingerprintCell;
struct XkpPunchTable;

// The 16 bytes identifying a registered account, as the account store gives them (the
// same array as the store's AccountId); compared as a whole.
using AccountRef = std::array<std::uint8_t, 16>;
using Ipv4Octets = std::array<std::uint8_t, 4>;

// A session's IPv4 address in dotted decimal, "0.0.0.0" when it has none.
[[nodiscard]] std::string ipv4_octets_text(const std::optional<Ipv4Octets>& octets);

// The `alive` flag of a session: set at reservation, cleared when the session leaves the
// registry. The entry and its committed record hold the same cell; holders outside the
// registry test it to learn whether the session still exists, and compare cells by
// pointer to recognise one login.
using AliveFlag = std::shared_ptr<std::atomic<bool>>;

// The username key of a nickname (see the file comment). Returns a new string.
[[nodiscard]] std::string nick_key(std::string_view nickname);

// The key of one committed terminal in the sorted sessions and the published session
// directory: the username key, one NUL byte, and the SessionId text.
[[nodiscard]] std::string sorted_session_key(std::string_view username_key, const SessionId& id);

struct TransferCounters {
  std::uint64_t current_downloads = 0;         // +1 on 218, -1 (not below 0) on 219
  std::uint64_t total_downloads = 0;           // +1 on 218, saturating
  std::uint64_t current_uploads = 0;           // +1 on 220, -1 (not below 0) on 221
  std::uint64_t total_uploads = 0;             // +1 on 220, saturating
  std::optional<std::uint16_t> status_third{}; // of the last 8112; none when negative
  std::uint64_t status_third_or_zero = 0;
  std::optional<std::uint16_t> status_fourth{}; // of the last 8112; none when negative
  bool observed = false;                        // set by the first counter update

  friend bool operator==(const TransferCounters&, const TransferCounters&) = default;
};

// What the login tells the registry about the user of a session; handed in at commit.
struct SessionIdentity {
  TransferCounters transfer_counters;
  UserLevel level = UserLevel::User; // moderator or above: level >= Moderator
  std::string name;                  // the nickname as given at login (display form)
  std::string client;                // the client software text
  std::uint64_t shared_files = 0;
  std::uint64_t mode_mask = 0;
  std::uint16_t data_port = 0; // 0 = firewalled
  std::optional<AccountRef> account;
  // The IPv4 address announced for the session: its own public IPv4 address, or one the
  // login substituted for a client on a local network; none for an IPv6 client without
  // a substitute.
  std::optional<Ipv4Octets> ipv4_address;
  bool muzzled = false;
  bool error_notice_off = false;  // mirror of protocol::kUserModeError
  bool level_notice_off = false;  // mirror of protocol::kUserModeLevel
  bool kill_notice_off = false;   // mirror of protocol::kUserModeKill
  bool cloak_notice_off = false;  // mirror of protocol::kUserModeCloak
  bool friend_notice_off = false; // mirror of protocol::kUserModeMfriend
  bool cloaked = false;
  std::uint8_t text_encoding = 1; // 1 UTF-8, 0 CP932
  bool wallop_notice_off = false; // mirror of protocol::kUserModeWallop
  std::uint8_t link_speed = 0;

  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

// Stores `mode_mask` in the identity and rewrites the mirror flags from it.
void set_mode_mask(SessionIdentity& identity, std::uint64_t mode_mask) noexcept;

// Present when the session takes part in the extension's hash companion frames.
struct XkpHashState {
  std::shared_ptr<XkpFingerprintCell> fingerprint; // may be empty
  std::uint32_t capability_mask = 0;
};

// Chat-flood history per flood key: (when, text) in arrival order.
using FloodHistory =
    std::unordered_map<std::string,
                       std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>>>;

// The session's ignore list: shared and never changed in place; a change installs a new
// list, so a copy taken earlier keeps the old one.
using IgnoreList = std::shared_ptr<const std::vector<std::string>>;

// The committed part of a terminal, written by the commit.
struct SessionRecord {
  SessionIdentity identity;
  std::optional<XkpHashState> xkp_hash_state;
  FloodHistory flood_history;
  std::optional<std::chrono::steady_clock::time_point> flood_muzzled_until;
  AliveFlag alive;           // the same cell as the entry's
  BudgetedSender outbox;     // how other tasks send frames to the session
  CloseSignalSender control; // raising it tells the session to close
  IgnoreList ignore_list;
  SessionHandle handle;
  std::shared_ptr<XkpPunchTable> xkp_punch_table; // none: no public IPv4 endpoint
  std::uint64_t login_time = 0;                   // Unix seconds of the commit
  std::uint16_t connecting_port = 0;              // the client's own TCP port
  std::uint16_t local_port = 0;                   // the server port the client connected to
  IpAddress address;                              // the client's address as accepted
  TransportKind transport = TransportKind::Plain; // what the session runs over
  bool xkp_9274_on = false;
  bool xkp_9320_on = false;
  std::uint8_t xkp_login_flag = 0;
  bool whois_notice_off = false; // mirror of protocol::kUserModeWhois
  bool primary = false;          // committed while the user had no other committed terminal
};

// An owned copy of a SessionRecord: copying a record is taking a snapshot (texts cloned,
// shared parts referenced anew).
using SessionSnapshot = SessionRecord;

// What recipient lists return for one terminal.
// An online user as the ghost list reads it (SessionRegistry::server_aliases).
struct UserAliasRecord {
  std::string nick;
  std::optional<Ipv4Octets> ipv4_address;

  friend bool operator==(const UserAliasRecord&, const UserAliasRecord&) = default;
};

struct SessionRecipient {
  SessionIdentity identity;
  AliveFlag alive;
  BudgetedSender outbox;
  CloseSignalSender control;
  SessionHandle handle;
};

[[nodiscard]] SessionRecipient recipient_of(const SessionRecord& record);

// The session's public IPv4 endpoint (address, connecting port): none while the session
// has no punch table, for an IPv6 address that is not IPv4-mapped, for a connecting port
// of 0, and for addresses that are not public (is_public_ipv4, core/public_ipv4.hpp).
[[nodiscard]] std::optional<std::pair<Ipv4Octets, std::uint16_t>>
public_ipv4(const SessionRecord& record) noexcept;

// The IPv4 address of an IPv4 address or of an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d); none for any other IPv6 address.
[[nodiscard]] std::optional<Ipv4Octets> ipv4_form(const IpAddress& address) noexcept;
// An IPv4-mapped IPv6 address as the IPv4 address it carries; any other address as it
// is. Two addresses name the same host when their unmapped forms are equal.
[[nodiscard]] IpAddress ipv4_unmapped(const IpAddress& address) noexcept;
// An IPv6 address that is not IPv4-mapped.
[[nodiscard]] bool is_plain_ipv6(const IpAddress& address) noexcept;

// Why a terminal was asked to close, which its session reads when it stops
// (session/session_close.hpp).
enum class CloseRequestKind : std::uint16_t {
  GhostKill,      // a ghost kill at login completion
  GhostReclaimed, // the same, by a connection whose ports the detail carries (its peer
                  // port in the high and its local port in the low 16 bits)
  StatsPushFull,  // the statistics push found the session's outbox full
  TransferFlood,  // the transfer-flood enforcement
  MinimumShare,   // the minimum-share check
  None = 0xFFFF,  // no request
};

// A close request posted on a terminal.
struct CloseRequest {
  CloseRequestKind kind = CloseRequestKind::None;
  std::uint32_t detail = 0;

  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

struct HotlistEntry {
  std::string username_key;
  std::string display_name;
};

// How other tasks reach one committed terminal: the record's outbox sender and close
// signal sender, held together behind one reference, so that a path that copies them
// for every message (a private message's terminals) counts one reference, not three.
struct TerminalReach {
  BudgetedSender outbox;
  CloseSignalSender control;
};

// One terminal of a user: a reservation (no record) or a committed session.
struct SessionEntry {
  static constexpr std::uint8_t kNoCloseCode = 0xFF;

  std::optional<SessionRecord> record;
  // The record's outbox and close signal, set with the record at the commit.
  std::shared_ptr<const TerminalReach> reach;
  std::vector<HotlistEntry> hotlist;
  std::vector<std::string> channel_names; // filled by the session end for the logout
  std::optional<std::string> pending_register_password;
  AliveFlag alive;
  SessionId id;
  std::uint64_t generation = 0;
  std::optional<std::string> login_secret; // the password the session logged in with
  std::uint64_t terminal = 0;
  CloseRequest close_request;
  bool closing = false;        // removal has begun
  bool totals_settled = false; // transfer totals already carried over
  bool pong_seen = false;      // answered a keepalive ping; never cleared
  // The last event appended for its directory row is an upsert: the directory holds the
  // row, or will once the pending events are published.
  bool row_published = false;
  std::uint8_t close_code = kNoCloseCode;

  [[nodiscard]] bool committed() const noexcept { return record.has_value(); }
  // Committed and not closing.
  [[nodiscard]] bool live() const noexcept { return record.has_value() && !closing; }
  [[nodiscard]] SessionHandle handle() const noexcept { return {id, generation}; }
  [[nodiscard]] bool alive_set() const noexcept {
    return alive && alive->load(std::memory_order_acquire);
  }
};

// A new reservation: no record, empty lists, a new `alive` flag set, no close request.
[[nodiscard]] SessionEntry new_reservation(const SessionId& id, std::uint64_t generation,
                                           std::uint64_t terminal);

// Every terminal of one user, in reservation order. A slot never holds an empty list.
struct UserSlot {
  // (total downloads, total uploads) the user's counters started from (see the commit).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> carried_totals;
  std::vector<SessionEntry> terminals;
  // The terminal number of the last terminal committed while the user had no other.
  std::uint64_t primary_terminal = 0;
};

// The preferred terminal of a terminal list: the first live entry with a data port,
// else the first live entry, else the first committed entry, else the first entry.
// Null only for an empty list.
[[nodiscard]] const SessionEntry*
preferred_terminal(const std::vector<SessionEntry>& terminals) noexcept;

} // namespace kestrum
