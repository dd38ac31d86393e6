#pragma once

// UserEgress: the delivery service through which every producer (the session runtime,
// user commands, linked command execution, guild relays) reaches a user, and the
// resolutions that turn a nick into where the user is.
//
// Where a user is. A nick belongs to a user of this server (one or more terminals in the
// session registry) or to a user behind a server link (entries of the user directory).
// Local users always win: a nick is looked up in the session registry first and only
// then in the directory. A `UserLocation` names one terminal: a local one (a snapshot of
// its registry entry, the username key and its SessionHandle) or a remote one (the nick
// as the directory holds it, the link id and the link slot). Locations are owned copies:
// holding one holds no lock, and it may be stale by the time it is used; delivery checks
// a local terminal again (user_egress_delivery.hpp).
//
// The link side. Remote users are reached through the `LinkEgress` interface that the
// server-link runtime installs once it exists (`install_link_egress`). The service keeps
// only a weak reference to it, so delivery never keeps the link runtime alive; until it
// is installed, and after the link runtime is gone, remote deliveries are Unavailable.
//
// Copies. A UserEgress is a small value of shared handles; copies share the registry,
// the directory and the link-egress slot, so an installation through one copy is seen by
// all. Thread-safe: the slot takes its own mutex only to copy the reference in or out;
// the resolutions take the registry's and the directory's locks one at a time and never
// together.
//
// Not here: the results of linked share queries reach a waiting requester through the
// pending-search table of linked_share_query/, so the service keeps no share-query
// mailboxes; and the link side installs one interface only (`LinkEgress`), so there is no
// second link slot.
//
// Lock failures. The registry and the directory use std::mutex, which a failing holder
// releases as usual; the design's "poisoned lock" outcomes do not arise, so the
// resolutions answer a plain none for "not found".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/user_level.hpp"
#include "delivery/directory/user_directory.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

class LinkedReplyPlumbing;
class ReturnRouteTable;
class SessionRegistry;

// The result of one delivery, as a wire-stable byte.
enum class EgressOutcome : std::uint8_t {
  Local = 0,           // queued to a local terminal
  Linked = 1,          // accepted by a server link
  Offline = 2,         // no such terminal
  Unavailable = 3,     // refused, or not deliverable on this path
  PayloadTooLarge = 4, // a frame could not be encoded under the maximum payload
};

// "Local", "Linked", "Offline", "Unavailable", "PayloadTooLarge", as log lines print it.
[[nodiscard]] std::string_view egress_outcome_name(EgressOutcome outcome) noexcept;

// How the outcomes of several deliveries combine: Local when either is Local; else
// Linked when either is Linked; else `next` while `running` is still Offline; else
// `running`.
[[nodiscard]] EgressOutcome merge_egress_outcomes(EgressOutcome running,
                                                  EgressOutcome next) noexcept;

// One local terminal: the snapshot it was found with, its username key and its handle.
struct LocalUserLocation {
  SessionSnapshot snapshot;
  std::string username_key;
  SessionHandle handle;
};

using UserLocation = std::variant<LocalUserLocation, RemoteUserLocation>;

// The local location of a snapshot (its handle taken from the snapshot).
[[nodiscard]] UserLocation local_location_of(SessionSnapshot snapshot, std::string username_key);
// The remote location of a directory entry.
[[nodiscard]] UserLocation remote_location_of(const NetworkUserView& entry);

// The sending side of the server-link runtime (links/publish/link_egress.hpp): the link
// id is the generation of the link a remote user came over, the link slot the handle of
// the user's server. Each sending operation yields true when the link accepted the frame. Implementations must not assume that their caller
// keeps anything alive beyond the arguments, which are passed by value.
class LinkEgress {
public:
  virtual ~LinkEgress() = default;
  // A frame addressed to the named remote user, over the link of that id and slot.
  [[nodiscard]] virtual boost::asio::awaitable<bool> send_to_user(std::string nick,
                                                                  std::int64_t link_id,
                                                                  std::int32_t link_slot,
                                                                  protocol::Frame frame) = 0;
  // A frame over that link without a user address.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  send_to_link(std::int64_t link_id, std::int32_t link_slot, protocol::Frame frame) = 0;
  // The same at once, for a caller that answers without a coroutine (a private message
  // to a user behind a link): a link send never waits.
  [[nodiscard]] virtual bool send_to_link_now(std::int64_t link_id, std::int32_t link_slot,
                                              protocol::Frame frame) = 0;
  // The pong announcement of a linked server's reply text; none when the text is no
  // such reply or names no known server (a link side that knows no servers: none).
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>>
  render_server_pong(std::string /*text*/) {
    co_return std::nullopt;
  }
};

class UserEgress {
public:
  // A service over `registry` (required) and `directory` (none: no remote users), which
  // encodes frames under `max_payload` (the listeners' maximum frame payload). The
  // link-egress slot starts empty; `return_routes` is the return-route table (a new one,
  // without a pending lifetime, when none is given).
  UserEgress(std::shared_ptr<SessionRegistry> registry,
             std::shared_ptr<const UserDirectory> directory, std::size_t max_payload,
             std::shared_ptr<ReturnRouteTable> return_routes = nullptr);

  [[nodiscard]] SessionRegistry& registry() const noexcept { return *registry_; }
  [[nodiscard]] const std::shared_ptr<SessionRegistry>& registry_handle() const noexcept {
    return registry_;
  }
  // Null when the service has no directory.
  [[nodiscard]] const UserDirectory* directory() const noexcept { return directory_.get(); }
  [[nodiscard]] std::size_t max_payload() const noexcept { return max_payload_; }

  // The return routes of relayed requests (return_routes.hpp), shared by every copy.
  [[nodiscard]] ReturnRouteTable& return_routes() const noexcept { return *return_routes_; }
  // The pending link browse plans (linked_reply_plumbing.hpp).
  [[nodiscard]] LinkedReplyPlumbing& reply_plumbing() const noexcept { return *plumbing_; }
  // The console user's name and link speed, which a whois of the console's nick shows
  // (operator_commands/whois_command.cpp); the service start shares the runtime's cells
  // here.
  [[nodiscard]] const LockedCell<std::string>& console_name() const noexcept {
    return console_name_;
  }
  [[nodiscard]] const FlagCell<std::uint8_t>& console_link_speed() const noexcept {
    return console_speed_;
  }
  void share_console_cells(LockedCell<std::string> name, FlagCell<std::uint8_t> speed) {
    console_name_ = std::move(name);
    console_speed_ = std::move(speed);
  }

  // Replaces the reference in the link-egress slot (the old one is dropped).
  void install_link_egress(std::weak_ptr<LinkEgress> egress) const;
  // The installed interface for the time of one use; null when none is installed or the
  // link runtime is gone.
  [[nodiscard]] std::shared_ptr<LinkEgress> link_egress() const;

private:
  struct LinkEgressSlot {
    std::mutex mutex;
    std::weak_ptr<LinkEgress> egress;
  };

  std::shared_ptr<SessionRegistry> registry_;
  std::shared_ptr<const UserDirectory> directory_;
  std::shared_ptr<LinkEgressSlot> link_slot_;
  std::shared_ptr<ReturnRouteTable> return_routes_;
  std::shared_ptr<LinkedReplyPlumbing> plumbing_;
  LockedCell<std::string> console_name_{std::string()};
  FlagCell<std::uint8_t> console_speed_ = make_flag_cell<std::uint8_t>(0);
  std::size_t max_payload_ = 0;
};

// A user found by nick: its level and display nick, and the terminal to address.
struct LocatedUser {
  UserLevel level = UserLevel::User;
  std::string nick;
  UserLocation location;
};

// The user's preferred local terminal, else the main directory entry (a suppressed
// entry counts as absent); none when the nick is nowhere.
[[nodiscard]] std::optional<LocatedUser> locate_user(const UserEgress& egress,
                                                     std::string_view nick);

// `locate_user` plus the text encoding to write for the user (1 UTF-8, 0 CP932): the
// terminal's flag, or the encoding of the entry's link route. None also when a remote
// entry's link slot has no route.
struct ResolvedUser {
  LocatedUser user;
  std::uint8_t text_encoding = 1;
};
[[nodiscard]] std::optional<ResolvedUser> resolve_user_location(const UserEgress& egress,
                                                                std::string_view nick);

// `locate_user` plus the user's link speed.
struct OnlineUser {
  LocatedUser user;
  std::uint8_t link_speed = 0;
};
[[nodiscard]] std::optional<OnlineUser> find_online_user(const UserEgress& egress,
                                                         std::string_view nick);

// Where a private message to a nick goes, with what the sender-side rules read.
struct PrivateMessageRoute {
  LocatedUser user;
  std::uint8_t text_encoding = 1; // of the terminal, or of the link route
  // Local: every live terminal carries the MSG bit (and there is at least one); remote:
  // the entry's MSG bit.
  bool refuses_messages = false;
  bool cloaked = false;
  std::optional<LinkRoute> link_route; // remote users only
};
// None when the nick is nowhere, or a remote entry's slot has no route.
[[nodiscard]] std::optional<PrivateMessageRoute>
resolve_private_message_route(const UserEgress& egress, std::string_view nick);
// The second half of resolve_private_message_route: the directory's main entry alone,
// for a caller that already knows the nick has no committed local terminal.
[[nodiscard]] std::optional<PrivateMessageRoute>
resolve_remote_private_message_route(const UserEgress& egress, std::string_view nick);

// Every terminal of the nick, in order: its local terminals that are still alive, in
// registry order, then its remote entries (main entry first). Empty when it is nowhere.
[[nodiscard]] std::vector<UserLocation> collect_user_delivery_targets(const UserEgress& egress,
                                                                      std::string_view nick);

} // namespace kestrum
