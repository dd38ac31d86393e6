#pragma once

// GuildChannelPeers: what the live channel registry asks of the guild about the channel
// members that guild peers relay (channels/registry/channel_registry.hpp holds a weak handle of
// it, installed with ChannelRegistry::install_guild).
//
//   - relayed_channel_user: the record of a user a peer relays, to list it to a joiner;
//   - take_back_channel_members: guild members that a channel gave up (it went away, or
//     became private or anonymous); the guild tells the channel's local members that
//     they left and sends the peer the channel's new snapshot.
//
// The registry calls the first while holding its lock (so it must not call back into the
// channel registry) and the second after releasing it. This base relays nobody: every
// lookup finds nothing and a hand-over does nothing; the guild runtime overrides both.
// Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// A user relayed by a guild peer, as a channel member list shows it.
struct GuildRelayedChannelUser {
  std::optional<std::string> display_name; // none: not to be listed
  bool hidden = false;
  std::uint32_t shared_files = 0;
  std::uint8_t link_type = 0;

  friend bool operator==(const GuildRelayedChannelUser&, const GuildRelayedChannelUser&) = default;
};

// A guild member handed back by a channel: its nick, its peer's name and the channel's
// display name.
struct GuildMemberHandOver {
  std::string nick;
  std::string peer;
  std::string channel;

  friend bool operator==(const GuildMemberHandOver&, const GuildMemberHandOver&) = default;
};

class GuildChannelPeers {
public:
  virtual ~GuildChannelPeers() = default;

  // The user `nick` relayed by the peer named `peer` (exact name; the nick compared after
  // Unicode lower-casing), or none.
  [[nodiscard]] virtual std::optional<GuildRelayedChannelUser>
  relayed_channel_user(std::string_view /*peer*/, std::string_view /*nick*/) const {
    return std::nullopt;
  }

  // Takes back the given guild members, in order.
  virtual void take_back_channel_members(std::vector<GuildMemberHandOver> /*members*/) {}
};

} // namespace kestrum
