#pragma once

// GuildLookups: the port through which the session runtime's kinds ask the guild runtime
// about the users it relays. GuildService implements it; the service start puts the same
// object in the runtime record's `guild_lookups` (none without a guild runtime).
// Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/user_level.hpp"
#include "persistence/names/login_names.hpp"

#include "registry/session_views.hpp"

namespace kestrum {

// A relayed guild user as this server shows it.
struct RelayedUserSpeed {
  std::string name;
  std::uint8_t link_speed = 0;
  std::string server; // the peer the user is on
};

// A relayed guild user as a whois shows it: its name, level, login time (Unix seconds),
// shared files, link speed and client, and the name of the peer server that hosts it.
struct RelayedUserRecord {
  std::string name;
  UserLevel level = UserLevel::User;
  std::uint64_t login_time = 0;
  std::uint64_t shared_files = 0;
  std::uint8_t link_speed = 0;
  std::string client;
  std::string server;

  friend bool operator==(const RelayedUserRecord&, const RelayedUserRecord&) = default;
};

// A relayed guild user as the global user list shows it (collect_guild_listed_users):
// its shown name, level, shared files and client, and its peer's server name.
struct GuildListedUser {
  std::string name;
  UserLevel level = UserLevel::User;
  std::uint32_t shared_files = 0;
  std::string client;
  std::string server;
};

class GuildLookups {
public:
  virtual ~GuildLookups() = default;
  // Whether a name may stand for a guild user on this server: a relayed guild user, or
  // "nick(peer)" naming a known peer (or its second identity).
  [[nodiscard]] virtual bool is_guild_name(std::string_view name) const = 0;
  // The relayed guild user of that nick; none when the nick is no relayed user.
  [[nodiscard]] virtual std::optional<RelayedUserSpeed>
  relayed_user_speed(std::string_view nick) const = 0;
  // The relayed guild user of that nick with its peer server's name; none when the nick
  // is no relayed user. This base relays none.
  [[nodiscard]] virtual std::optional<RelayedUserRecord>
  resolve_user_server_name(std::string_view /*nick*/) const {
    return std::nullopt;
  }
  // The user's presence (after a cloak change) to every connected peer.
  virtual void announce_presence(const PresenceProfile& profile) = 0;
  // Hands a message of type 626, 751 or 752 from `sender` to the guild peer that hosts
  // `target`, with the rest of its text (`payload`); true when `target` is a guild-relayed
  // user and the peer took it; false at once for any other type. This base relays none.
  [[nodiscard]] virtual bool relay_to_guild_user(std::string_view /*sender*/,
                                                 std::string_view /*target*/,
                                                 std::uint16_t /*message_type*/,
                                                 std::optional<std::string_view> /*payload*/) {
    return false;
  }
  // Hands a local user's private message to the guild peer that hosts `target`; true when
  // the peer's queue took it. A sender whose nick is not valid UTF-8 or is a guild user's
  // own name is refused. `quiet`: the sender does not want the peer's error notices.
  // This base relays none.
  [[nodiscard]] virtual bool relay_private_message(std::string_view /*sender*/,
                                                   std::string_view /*target*/,
                                                   std::string_view /*text*/, bool /*quiet*/) {
    return false;
  }
  // A private message a link carries from `sender` for `target`, handed to the guild peer
  // that hosts `target`; true when `target` is a guild-relayed user, whatever became of
  // the message (the guild writes "KESTRUM_GUILD_DEGRADED error_id=link-im-undeliverable"
  // when the peer did not take it), so that the link's message is not answered as one to
  // a user who is offline. This base relays none.
  [[nodiscard]] virtual bool relay_linked_private_message(std::string_view /*sender*/,
                                                          std::string_view /*target*/,
                                                          std::string_view /*text*/) {
    return false;
  }
  // An offline message that a linked server's user left through MsgServ (link 10502) for
  // `target`, handed to the guild peer that hosts `target` as a private message from
  // `sender` instead of being stored here; true when `target` is a guild-relayed user,
  // whatever became of the message (the guild writes "KESTRUM_GUILD_DEGRADED
  // error_id=link-msgserv-undeliverable" when the peer did not take it). This base relays
  // none.
  [[nodiscard]] virtual bool relay_linked_msgserv_write(std::string_view /*sender*/,
                                                        std::string_view /*target*/,
                                                        std::string_view /*text*/) {
    return false;
  }
  // A transfer failure a link carries for `target` (206 get error, or 609 accept failed,
  // `payload` in UTF-8: the other side's nick and the quoted filename), handed to the
  // guild peer that owns `target` as 9063, or 9065 with code 3; true when a guild peer
  // owns it, whatever became of the message. This base relays none.
  [[nodiscard]] virtual bool relay_transfer_failure(std::string_view /*target*/,
                                                    std::uint16_t /*message_type*/,
                                                    std::string_view /*payload*/) {
    return false;
  }
  // The relayed users to list, peer by peer in the peers' order, each peer's users in its
  // table's order; users whose record is hidden from listings are left out. This base
  // relays none.
  [[nodiscard]] virtual std::vector<GuildListedUser> collect_guild_listed_users() const {
    return {};
  }
};

// Whether `name` could be a user's name here: one the user-name rule admits in its
// two-byte mode (which admits every name the ASCII mode does, so a name an account took
// under either setting passes), or a guild user's (`guild` may be null). What is kept
// for a name (an offline message, an ignore entry) is refused for any other name: no one
// could ever bear it.
[[nodiscard]] inline bool could_be_user_name(const GuildLookups* guild, std::string_view name) {
  return validate_user_name(name, true).has_value() ||
         (guild != nullptr && guild->is_guild_name(name));
}

} // namespace kestrum
