#pragma once

// GuildLinkBridge: how the server-link side hands the guild the messages it carries for
// users who are online through a guild peer (neither local sessions nor users behind a
// link). The guild service implements it; the link side holds it as a set-once weak
// reference (set_once_weak.hpp), so links never keep the guild alive, and calls it for
// messages whose target may be a guild-relayed user.
//
// Every operation runs on the calling link's task, takes the guild's own locks one at a
// time inside, and never waits on a peer. A guild lock left broken makes each operation
// answer false ("not a guild user"). Thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

class GuildLinkBridge {
public:
  virtual ~GuildLinkBridge() = default;

  // A private message from a link to `target`. True when `target` is a guild-relayed
  // user, whatever became of the delivery (an undeliverable message is reported by the
  // guild with "KESTRUM_GUILD_DEGRADED error_id=link-im-undeliverable"); false otherwise.
  virtual bool relay_private_message(std::string_view sender, std::string_view target,
                                     std::string_view text) = 0;

  // A link transfer failure (`message_type` 206, get error, or 609, accept failed, whose
  // `payload` is the nick, a space and the file name in double quotes) for `target`,
  // turned into the guild's transfer-failure message to the peer that owns `target`.
  // True when a guild peer owns `target` (also when the payload is unreadable, the type
  // is another one, or the owning peer is not connected); false otherwise.
  virtual bool relay_transfer_failure(std::string_view target, std::uint16_t message_type,
                                      std::string_view payload) = 0;

  // Any other message for a guild-relayed user, handed to the guild's relay unchanged.
  // Only the types 626, 751 and 752 are relayed; false for any other type, when
  // `target` has no guild route, or when the relay fails.
  virtual bool relay_message(std::string_view sender, std::string_view target,
                             std::uint16_t message_type,
                             std::optional<std::string_view> payload) = 0;
};

} // namespace kestrum
