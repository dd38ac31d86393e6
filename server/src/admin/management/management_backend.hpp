#pragma once

// ManagementBackend: what the management routes ask of the running server. The
// OpenNap service implements it (open_nap_management_backend.hpp); handler tests use
// a fake.
//
// The list computations, the friend membership and the user-name lookup are
// synchronous and may block on the database: callers run them on the blocking-work
// pool. The operations are asynchronous and run in the request's task; each change
// they make runs the server's own command as the console user, so that storage,
// operator notices and relays to linked servers are those of the command.
//
// List computations answer a page of at most `limit` rows with the current dataset
// token; ListFailure::Stale when the resumed token is not the current one or the
// resumed position does not read, Unavailable when the data cannot be read.
//
// Implementations are shared by every request and must be thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/management/live_link_state.hpp"
#include "admin/management/management_list_query.hpp"
#include "admin/management/management_outcome.hpp"
#include "admin/management/management_rows.hpp"
#include "core/uuid.hpp"
#include "documents/admin_api/admin_api_words.hpp"
#include "documents/admin_api/secret_text.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

// The outcome of an online user operation and, for a toggle that was done, the state it
// left (true: muzzled or cloaked).
struct OnlineOperationOutcome {
  ManagementOutcome outcome = ManagementOutcome::Unavailable;
  std::optional<bool> state;

  friend bool operator==(const OnlineOperationOutcome&, const OnlineOperationOutcome&) = default;
};

// What a ban of a registered account names: its user name as stored and its last known
// address (the stored IPv6 address, else the IPv4 one; none when it never logged in).
struct RegisteredBanSubject {
  std::string username;
  std::optional<std::string> address;
};

// A created account and, when the server made its password, that password (the
// caller's to show once; wiped when dropped).
struct CreatedAccount {
  ManagementOutcome outcome = ManagementOutcome::Unavailable;
  std::optional<SecretBytes> generated_password;
};

// A registered channel as the save routes ask for it: the document's values, the member
// limit 100 when none was sent, the level as its number (0 Leech .. 4 Elite).
struct ChannelSaveRequest {
  std::int64_t min_level = 1;
  std::string name;
  std::string topic;
  std::uint16_t member_limit = 100;
  bool is_private = false;
  bool moderated = false;
  bool topic_changeable = false;
  bool anonymous = false;
};

// Why a channel operation changed nothing (the numbers are those of the channel list's
// upsert errors, which the save passes on).
enum class ChannelMutationError : std::uint8_t {
  Invalid = 0,
  Exists = 1,
  NotFound = 2,
  TooMany = 3,
  Conflict = 4,
  Unavailable = 5,
};

// The outcome of a channel operation: done (the channel's name), an error, or refused by
// the channel commands (the console's error text when it gave one).
struct ChannelMutationOutcome {
  struct Refused {
    std::optional<std::string> message;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<std::string, ChannelMutationError, Refused> value = ChannelMutationError::Unavailable;

  friend bool operator==(const ChannelMutationOutcome&, const ChannelMutationOutcome&) = default;
};

class ManagementBackend {
public:
  virtual ~ManagementBackend() = default;

  [[nodiscard]] virtual ListResult<OnlineUserRow>
  list_online_users(const ListComputation& computation) const = 0;
  [[nodiscard]] virtual ListResult<RegisteredUserRow>
  list_registered_users(const ListComputation& computation) const = 0;
  [[nodiscard]] virtual ListResult<LinkedServerRow>
  list_linked_servers(const ListComputation& computation) const = 0;
  // What the running link layer says of the linked servers, taken after a page of them
  // was read (live_link_state.hpp); none when no link layer runs here.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<LiveLinkSnapshot>>
  live_link_snapshot() const {
    co_return std::nullopt;
  }
  [[nodiscard]] virtual ListResult<BanPageRow>
  list_bans(const ListComputation& computation) const = 0;
  [[nodiscard]] virtual ListResult<ChannelRow>
  list_channels(const ListComputation& computation) const = 0;

  // Adds (true) or removes the account from the friend accounts: Done (also when it
  // already was so), NotFound without a present registered account of that id,
  // Unavailable when storage fails. A change tells the operators that follow friend
  // notices, naming `actor`.
  [[nodiscard]] virtual ManagementOutcome set_friend_membership(const Uuid& id, bool friend_account,
                                                                const std::string& actor) = 0;
  // The user name of the present registered account `id`: NotFound, or Unavailable
  // when storage fails.
  [[nodiscard]] virtual std::expected<std::string, ManagementOutcome>
  registered_username(const Uuid& id) const = 0;

  // The set-level command for the account's user name (announced as the server).
  [[nodiscard]] virtual boost::asio::awaitable<ManagementOutcome>
  set_registered_level(Uuid id, std::uint8_t level) = 0;
  // The unregister command for the account's user name.
  [[nodiscard]] virtual boost::asio::awaitable<ManagementOutcome>
  delete_registered_user(Uuid id) = 0;
  // The ban command (8116) on `mask` as the console user, with `duration_secs` or the
  // ban settings' default: Done, Rejected for a duration out of range, Conflict when a
  // ban of the mask exists, Unavailable otherwise.
  [[nodiscard]] virtual boost::asio::awaitable<ManagementOutcome>
  add_ban(std::string mask, std::optional<std::uint64_t> duration_secs, std::string reason) = 0;
  // The unban command (614) on `mask` as the console user: Done, NotFound without a stored
  // ban of the mask, Unavailable otherwise.
  [[nodiscard]] virtual boost::asio::awaitable<ManagementOutcome>
  remove_ban(std::string mask, std::string reason) = 0;
  // One action on one online user named `name` (resolved to the server's spelling
  // first: NotFound when no such user is online): disconnect (kill), toggleMuzzle,
  // toggleCloak, setLevel to `level`, nuke, register (without a password). A disconnect
  // kills with `reason` (empty: none), which the kill notice and the user both get. The
  // bans are the route's: add_ban, then a disconnect.
  [[nodiscard]] virtual boost::asio::awaitable<OnlineOperationOutcome>
  online_user_operation(OnlineUserAction action, std::string name, std::uint8_t level,
                        std::string reason) = 0;
  // The address of an online user for a ban on it: the alias record's, else the first of
  // its terminals that has one; none when no terminal has one; NotFound for an unknown
  // (or hidden) name. Synchronous: run it on the blocking-work pool.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, ManagementOutcome>
  online_user_address(const std::string& name) const = 0;

  // The name and last known address of a present registered account: NotFound,
  // Unavailable. Synchronous: run it on the blocking-work pool.
  [[nodiscard]] virtual std::expected<RegisteredBanSubject, ManagementOutcome>
  registered_user_ban_subject(const Uuid& id) const = 0;
  // Cloaks or uncloaks an account of Moderator level or above (Rejected below): a user
  // online here through the live change, else by the stored flag; the new state is
  // stored either way and returned. NotFound, Unavailable. Synchronous: run it on the
  // blocking-work pool.
  [[nodiscard]] virtual std::expected<bool, ManagementOutcome>
  toggle_registered_cloak(const Uuid& id) = 0;
  // Muzzles or unmuzzles an account: online, the live state is inverted by the muzzle
  // command; offline, the stored flag is set to its opposite. The state on success.
  [[nodiscard]] virtual boost::asio::awaitable<OnlineOperationOutcome>
  toggle_registered_muzzle(Uuid id) = 0;
  // The register command as the console for a new account at `level` with `password`;
  // an empty password is replaced by a generated one when generation is on. Done,
  // Rejected (the command refused), Unavailable (storage, secret, console or command).
  [[nodiscard]] virtual boost::asio::awaitable<CreatedAccount>
  create_registered_user(std::string username, admin_api::SecretText password,
                         std::uint8_t level) = 0;
  // Closes the link to the configured server `host_name` in the console user's name and
  // tells the operators: Done, NotFound (no such configured server), Conflict (not
  // linked now), Unavailable (no runtime or console name, link layer not running, the
  // link not closed).
  [[nodiscard]] virtual boost::asio::awaitable<ManagementOutcome>
  disconnect_linked_server(std::string host_name, std::uint16_t port) = 0;

  // Registers (`create`) or changes a channel through the channel commands as the
  // console user, then stores the registration from what the live channel holds. A
  // change of a live channel that is not registered changes it live only.
  [[nodiscard]] virtual boost::asio::awaitable<ChannelMutationOutcome>
  save_registered_channel(ChannelSaveRequest request, bool create) = 0;
  // Drops the live channel `name` (and so its registration) by the drop command as the
  // console user.
  [[nodiscard]] virtual boost::asio::awaitable<ChannelMutationOutcome>
  remove_registered_channel(std::string name) = 0;
  // Stores the MOTD of the registered channel `name` (any ASCII case) and makes it live;
  // the stored name. NotFound, Unavailable. Synchronous: run it on the blocking-work pool.
  [[nodiscard]] virtual std::expected<std::string, ManagementOutcome>
  set_channel_motd(const std::string& name, std::string motd) = 0;
  // The largest payload a frame of this server may carry.
  [[nodiscard]] virtual std::uint64_t protocol_payload_limit() const = 0;
};

} // namespace kestrum
