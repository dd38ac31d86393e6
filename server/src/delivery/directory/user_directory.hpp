#pragma once

// UserDirectory: who is online anywhere in the linked network, local users and users
// behind links, keyed by the lower-cased nick. The link side fills it; the lookups here
// are what the link sink operations, the linked point balance hook and message delivery
// (user_egress.hpp) read.
//
// Remote entries. A user behind a link has one main entry and, when the same nick is
// logged in on further link slots, one entry per further slot (a user present on several
// servers). Delivery reads them through `lookup_network_user_location` (the main entry,
// not when it is suppressed), `remote_user_entries` (main entry first, then the further
// ones in their stored order) and `route_for_link` (how one link slot is reached and in
// which text encoding). Those three have empty defaults, so a directory that holds no
// remote users (and the test doubles of other modules) need not implement them.
//
// Every lookup folds the nick itself (nick_key), takes the directory's lock once and
// returns owned copies; holding a copy holds no lock. Thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/network_address.hpp"
#include "core/share_figures.hpp"
#include "core/user_level.hpp"
#include "registry/transfer_directory.hpp"

namespace kestrum {

// Where a nick is seen through one link: the entry's link, slot and terminal number,
// its client, data port, address and login time (Unix seconds, 0 when unknown).
struct RemoteLocation {
  std::int64_t link_id = 0;
  std::string client{};
  std::uint16_t port = 0;
  std::optional<IpAddress> address{};
  std::int32_t link_slot = 0;
  std::uint64_t terminal = 0;
  std::uint64_t login_time = 0;

  friend bool operator==(const RemoteLocation&, const RemoteLocation&) = default;
};

// The transfer figures a linked server publishes for a user, and the totals the
// directory keeps for users who left. Two records merge (merge_transfer_figures) field
// by field: the transfers in progress by saturating addition (each terminal has its
// own); the totals by the larger of the two, since each is the user's all-time total as
// one server counted it, and the same total reaches a server again with each later
// departure or terminal (added, a line of servers would count a session once per hop);
// the carried group, when both sides have it, as merge_carried_figures merges it; when
// only one side has it, that side's is kept.
struct RemoteTransferFigures {
  using Carried = CarriedTransferFigures;
  std::uint64_t current_downloads = 0;
  std::uint64_t current_uploads = 0;
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;
  std::optional<Carried> carried{};

  friend bool operator==(const RemoteTransferFigures&, const RemoteTransferFigures&) = default;
};

[[nodiscard]] RemoteTransferFigures merge_transfer_figures(const RemoteTransferFigures& left,
                                                           const RemoteTransferFigures& right);

// The share flag of a remote user's flags word (the user shares files).
inline constexpr std::uint32_t kRemoteShareFlag = 0x2;

// A user known to the directory: an entry as a linked server published it (the
// directory stores it unchanged, except where the maintenance operations say), or an
// owned copy of one. For a remote entry every field is filled; a view of a local user
// carries its name only.
struct NetworkUserView {
  std::string name{};               // the nick as published (display form)
  UserLevel level{UserLevel::User};
  std::int64_t link_id{0};          // the server link that owns the entry
  std::int32_t link_slot{0};        // that link's slot
  std::uint64_t terminal{0};        // the terminal number the owning server gave the login
  std::uint8_t link_speed{0};       // as published
  std::uint64_t mode_mask{0};       // the user-mode bits as published (MSG is 0x20000)
  bool cloaked{false};
  // Muzzled by an operator of this server (set_remote_muzzled; the muzzle commands read
  // and set it).
  bool muzzled{false};
  bool suppressed{false};           // hidden from the location lookups
  // Published client and connection figures.
  std::string client{};             // the client software text
  std::uint32_t ipv4_address{0};    // as the protocol writes it; 0 none
  std::optional<IpAddress> ipv6_address{}; // the IPv6 address a Kestrum link gave, if any
  std::uint16_t data_port{0};
  std::uint64_t login_time{0};      // Unix seconds
  std::uint64_t shared_files{0};
  // None: no byte total is known. A link's user record carries the file count alone, so
  // a remote entry has none unless the user also shares here (lookup_network_user adds
  // the local figures).
  std::optional<std::uint64_t> shared_bytes{};
  std::uint32_t flags{0};           // kRemoteShareFlag and the publisher's other bits
  // Relayed download requests for the nick prefer the link of an entry with this set.
  bool preferred_link{false};
  RemoteTransferFigures transfers{};
  // The points figures a linked server reported (apply_remote_points).
  bool has_points{false};
  std::int64_t points_balance{0};
  std::int64_t points_second{0};
  std::int64_t points_third{0};
  // The legacy-encoded password the owning server published for the login (empty: none
  // published); the ghost command compares a given password with it.
  std::string legacy_password{};
  // The four share figures the owning server last reported (set_remote_share_counts).
  std::array<std::int64_t, 4> share_counts{};
  // When an operator's kill of the user was last seen here (mark_remote_user_killed): a
  // departure its server reports soon after it is the kill's (departs_by_kill). A
  // republished record keeps it.
  std::optional<std::chrono::steady_clock::time_point> killed_at{};

  friend bool operator==(const NetworkUserView&, const NetworkUserView&) = default;
};

// How long a kill seen here waits for the user's server to end the user. The server
// ends a user it accepts a kill for at once and reports the departure over the link; it
// tells nobody when it refuses one (the actor or the target ranks otherwise there), and
// the user stays. So a departure reported within this time of the kill is the kill's,
// and a later one is the user's own, however long the user stayed on after the refusal.
inline constexpr std::chrono::seconds kKillDepartureWindow{60};

// Whether the departure of `user` reported at `now` is an operator's kill seen here.
[[nodiscard]] inline bool departs_by_kill(const NetworkUserView& user,
                                          std::chrono::steady_clock::time_point now) noexcept {
  return user.killed_at && now >= *user.killed_at && now - *user.killed_at <= kKillDepartureWindow;
}

// The later of two kill marks (none: no kill seen).
[[nodiscard]] inline std::optional<std::chrono::steady_clock::time_point>
later_kill_mark(std::optional<std::chrono::steady_clock::time_point> left,
                std::optional<std::chrono::steady_clock::time_point> right) noexcept {
  if (!left) {
    return right;
  }
  return right && *right > *left ? right : left;
}

// One remote entry as a private message reads it (UserDirectory::remote_entry_routes).
struct RemoteEntryRoute {
  std::string name;                 // the nick as published
  UserLevel level{UserLevel::User};
  std::int64_t link_id{0};
  std::int32_t link_slot{0};

  friend bool operator==(const RemoteEntryRoute&, const RemoteEntryRoute&) = default;
};
// Room for one entry in place: a user is usually behind one link.
using RemoteEntryRoutes = boost::container::small_vector<RemoteEntryRoute, 1>;

// The answer of UserDirectory::set_remote_cloak_state.
struct RemoteCloakOutcome {
  enum class Kind : std::uint8_t { NotFound, Unchanged, Changed };
  Kind kind = Kind::NotFound;
  std::optional<NetworkUserView> entry; // Changed only
};

// The text encoding a link route records.
inline constexpr std::uint8_t kLinkRouteCp932 = 0;
inline constexpr std::uint8_t kLinkRouteUtf8 = 1;
inline constexpr std::uint8_t kLinkRouteNoEncoding = 2;

// How one link slot is reached: the two names the link side records for the linked
// server (as its login and its later announcements give them), the link id and the
// link's text encoding (kLinkRoute*).
struct LinkRoute {
  std::int32_t link_slot{0};
  std::string first_text{};
  std::string second_text{};
  std::int64_t link_id{0};
  std::uint8_t text_encoding{kLinkRouteNoEncoding};
  std::uint32_t flags{0}; // the server's flags word as its link recorded it

  // The linked server's name as users are shown it: its second text, else its first.
  [[nodiscard]] const std::string& shown_name() const noexcept {
    return second_text.empty() ? first_text : second_text;
  }

  friend bool operator==(const LinkRoute&, const LinkRoute&) = default;
};

// Where a user is online.
struct UserPresence {
  enum class Kind : std::uint8_t { NotOnline, Local, Remote };
  Kind kind = Kind::NotOnline;
  std::int64_t link_id = 0; // the owning link, for Remote

  friend bool operator==(const UserPresence&, const UserPresence&) = default;
};

// The sums over every linked server's published statistics (sum_link_share_totals).
struct LinkShareTotals {
  std::uint32_t users = 0;
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  std::uint32_t third = 0;

  friend bool operator==(const LinkShareTotals&, const LinkShareTotals&) = default;
};

// The same sums without wrapping: each link's negative figures count 0 and the sums
// saturate at 2^64 - 1 (link_share_sums), for figures shown to clients.
using LinkShareSums = NetworkShareFigures;

// One terminal behind a server link: the nick and the user's owner.
struct RemoteUserLocation {
  std::string nick; // as the directory holds it
  std::int64_t link_id = 0;
  std::int32_t link_slot = 0;

  friend bool operator==(const RemoteUserLocation&, const RemoteUserLocation&) = default;
};

// Who acts on a remote user's level when the actor is itself a user behind a link.
using RemoteActor = RemoteUserLocation;

// Every remote user record with the directory's change counter at the moment of the
// copy (remote_users_snapshot): a later counter that differs means the list is stale.
struct RemoteUsersSnapshot {
  std::uint64_t revision = 0;
  std::vector<NetworkUserView> users{};
};

// The figures of a linked user's state update that the directory keeps: each one that
// is absent leaves its field as it is; the link speed is always stored.
struct RemoteStateUpdate {
  std::optional<std::int32_t> total_uploads{};
  std::optional<std::int32_t> total_downloads{};
  std::optional<std::int32_t> current_uploads{};
  std::optional<std::int32_t> current_downloads{};
  std::uint8_t link_speed{0};
  std::optional<std::int32_t> shared_files{};
};

class ChannelMembershipPort;

class UserDirectory {
public:
  virtual ~UserDirectory() = default;
  // The user among local and linked users, or none.
  [[nodiscard]] virtual std::optional<NetworkUserView>
  lookup_network_user(std::string_view nick) const = 0;
  // Every location recorded for the nick, in the directory's order; empty when none.
  [[nodiscard]] virtual std::vector<RemoteLocation>
  remote_locations(std::string_view nick) const = 0;
  [[nodiscard]] virtual UserPresence find_user_presence(std::string_view nick) const = 0;

  // What a login's duplicate check needs of a nick held on a linked server: the remote
  // user's level (none when the directory does not know it), and the terminal number
  // above the nick's remote terminals (the highest remote terminal number plus 1, 0 when
  // there is none).
  [[nodiscard]] virtual std::optional<UserLevel> remote_user_level(std::string_view /*nick*/) const {
    return std::nullopt;
  }
  [[nodiscard]] virtual std::uint64_t terminal_high_mark(std::string_view /*nick*/) const {
    return 0;
  }

  // False only while the directory has never held a remote entry, so that every lookup
  // of remote entries would find none: the per-message paths skip those lookups then. A
  // true answer says nothing; this base (and a directory that cannot tell) answers true.
  [[nodiscard]] virtual bool may_hold_remote_users() const noexcept { return true; }

  // The main remote entry of the nick, none when unknown or suppressed.
  [[nodiscard]] virtual std::optional<NetworkUserView>
  lookup_network_user_location(std::string_view /*nick*/) const {
    return std::nullopt;
  }
  // Copies of every remote entry of the nick: the main entry first, then the entries of
  // further link slots in their stored order; empty when unknown.
  [[nodiscard]] virtual std::vector<NetworkUserView>
  remote_user_entries(std::string_view /*nick*/) const {
    return {};
  }
  // What a message to or from the nick's users behind links reads of each of its remote
  // entries, in remote_user_entries' order, without copying the whole entries: every
  // private message between linked users reads these. This base reduces
  // remote_user_entries.
  [[nodiscard]] virtual RemoteEntryRoutes remote_entry_routes(std::string_view nick) const {
    RemoteEntryRoutes routes;
    for (const NetworkUserView& entry : remote_user_entries(nick)) {
      routes.push_back(RemoteEntryRoute{entry.name, entry.level, entry.link_id, entry.link_slot});
    }
    return routes;
  }
  // The route of a link slot, none when the slot has none.
  [[nodiscard]] virtual std::optional<LinkRoute> route_for_link(std::int32_t /*link_slot*/) const {
    return std::nullopt;
  }
  // Removes the nick's main remote entry when exactly the link `link_id` on `link_slot`
  // still owns it (an evicted ghost): the user leaves every channel through `channels`
  // (null: none). True when it was removed; this base removes nothing.
  [[nodiscard]] virtual bool remove_remote_user(std::string_view /*nick*/, std::int64_t /*link_id*/,
                                                std::int32_t /*link_slot*/,
                                                ChannelMembershipPort* /*channels*/) {
    return false;
  }
  // Marks every remote entry of the nick as killed by an operator at `now`
  // (NetworkUserView::killed_at), so that the departure each entry's server reports once
  // it has ended the user is recorded as a kill (departs_by_kill): the number of entries
  // marked. This base knows no entry.
  virtual std::size_t mark_remote_user_killed(std::string_view /*nick*/,
                                              std::chrono::steady_clock::time_point /*now*/) {
    return 0;
  }
  // Sets the muzzle flag of the nick's entry behind the link `link_id` on `link_slot` to
  // `muzzled` when it is `expected`: 0 changed, 1 already so, 2 no such entry (another
  // route or another current flag). This base knows no entry.
  [[nodiscard]] virtual std::uint8_t set_remote_muzzled(std::string_view /*nick*/,
                                                        std::int64_t /*link_id*/,
                                                        std::int32_t /*link_slot*/,
                                                        bool /*expected*/, bool /*muzzled*/) {
    return 2;
  }
  // Sets the link speed of the nick's entry behind the link `link_id` on `link_slot`: 1
  // found (changed or not), 0 no such entry, 2 the directory cannot be changed. This
  // base knows no entry.
  [[nodiscard]] virtual std::uint8_t set_remote_link_speed(std::string_view /*nick*/,
                                                           std::int64_t /*link_id*/,
                                                           std::int32_t /*link_slot*/,
                                                           std::uint8_t /*speed*/) {
    return 0;
  }
  // Applies a user-mode text (protocol/users/user_mode.hpp; privileged categories only for an
  // entry above User) to the mode mask of the nick's entry behind the link `link_id` on
  // `link_slot`: 1 found (changed or not), 0 no such entry, 2 the directory cannot be
  // changed. This base knows no entry.
  [[nodiscard]] virtual std::uint8_t apply_remote_user_mode(std::string_view /*nick*/,
                                                            std::int64_t /*link_id*/,
                                                            std::int32_t /*link_slot*/,
                                                            std::string_view /*mode_text*/) {
    return 0;
  }
  // Sets the cloak of the nick's entry behind the link `link_id` on `link_slot` to
  // `cloaked`, or flips it when `cloaked` is none. NotFound: no such entry on that link
  // (or the directory cannot be changed); Unchanged: already so; Changed: the entry as
  // it is now. This base knows no entry.
  [[nodiscard]] virtual RemoteCloakOutcome set_remote_cloak_state(std::string_view /*nick*/,
                                                                  std::int64_t /*link_id*/,
                                                                  std::int32_t /*link_slot*/,
                                                                  std::optional<bool> /*cloaked*/) {
    return {};
  }
  // Sets the data port of the nick's entry behind the link `link_id` on `link_slot`: 1
  // found (changed or not), 0 no such entry, 2 the directory cannot be changed. This
  // base knows no entry.
  [[nodiscard]] virtual std::uint8_t set_remote_data_port(std::string_view /*nick*/,
                                                          std::int64_t /*link_id*/,
                                                          std::int32_t /*link_slot*/,
                                                          std::uint16_t /*port*/) {
    return 0;
  }
  // Stores the four share figures of the nick's entry behind the link `link_id` on
  // `link_slot` (every report counts as a change): 1 found, 0 no such entry, 2 the
  // directory cannot be changed. This base knows no entry.
  [[nodiscard]] virtual std::uint8_t
  set_remote_share_counts(std::string_view /*nick*/, std::int64_t /*link_id*/,
                          std::int32_t /*link_slot*/, const std::array<std::int64_t, 4>& /*counts*/) {
    return 0;
  }
  // Stores a state update in the nick's entry behind the link `link_id` on `link_slot`
  // (negative figures as 0): 1 found (changed or not), 0 no such entry, 2 the directory
  // cannot be changed. This base knows no entry.
  [[nodiscard]] virtual std::uint8_t apply_remote_state_update(std::string_view /*nick*/,
                                                               std::int64_t /*link_id*/,
                                                               std::int32_t /*link_slot*/,
                                                               const RemoteStateUpdate& /*update*/) {
    return 0;
  }
  // Replaces the legacy-encoded password of the nick's entry behind the link `link_id`
  // on `link_slot` (the main entry or a further one) with `credential`: 1 found (changed
  // or not), 0 no such entry. This base knows no entry.
  [[nodiscard]] virtual std::uint8_t set_remote_password(std::string_view /*nick*/,
                                                         std::int64_t /*link_id*/,
                                                         std::int32_t /*link_slot*/,
                                                         std::string /*credential*/) {
    return 0;
  }
  // Sets the level of the nick's main entry behind the link `link_id` on `link_slot` to
  // `next`, when it is `expected`, on behalf of an actor at level `acting` (a remote
  // actor, when named, must be the directory's entry of that nick at that level): 0
  // stored; 1 nothing to do (acting level below Moderator, `next` not below `acting`, or
  // the current level not below it); 2 no such entry (actor or target does not match).
  // This base knows no entry.
  [[nodiscard]] virtual std::uint8_t
  set_remote_level(std::string_view /*target*/, std::int64_t /*link_id*/,
                   std::int32_t /*link_slot*/, UserLevel /*expected*/, UserLevel /*next*/,
                   UserLevel /*acting*/, const std::optional<RemoteActor>& /*actor*/) {
    return 2;
  }
  // Marks the nick's main entry behind the link `link_id` on `link_slot` unregistered
  // (its level back to User) on behalf of an actor at level `acting` (a remote actor,
  // when named, as for set_remote_level): 0 done; 1 already User; 2 refused (acting
  // level below Moderator, or the entry's level not below it); 3 no such entry (actor or
  // target does not match). This base knows no entry.
  [[nodiscard]] virtual std::uint8_t
  mark_remote_unregistered(std::string_view /*nick*/, std::int64_t /*link_id*/,
                           std::int32_t /*link_slot*/, UserLevel /*acting*/,
                           const std::optional<RemoteActor>& /*actor*/) {
    return 3;
  }
  // (key, copy of the main entry) of every remote user, in the directory's order; this
  // base knows none.
  [[nodiscard]] virtual std::vector<std::pair<std::string, NetworkUserView>>
  users_snapshot() const {
    return {};
  }
  // Every remote record (main entries by link id, each link's in the order it listed
  // them, then the further terminals) except those of the `excluded` links, with the
  // revision; this base knows none.
  [[nodiscard]] virtual RemoteUsersSnapshot
  remote_users_snapshot(const std::set<std::int64_t>& /*excluded*/) const {
    return {};
  }
  // The change counter remote_users_snapshot reports; this base never changes.
  [[nodiscard]] virtual std::uint64_t change_counter() const { return 0; }
  // Every link route, by link slot; this base knows none.
  [[nodiscard]] virtual std::vector<LinkRoute> link_routes_sorted() const { return {}; }
  // The sums over every link's statistics (the figures in 32-bit arithmetic, wrapping).
  [[nodiscard]] virtual LinkShareTotals sum_link_share_totals() const { return {}; }
  [[nodiscard]] virtual LinkShareSums link_share_sums() const { return {}; }
};

} // namespace kestrum
