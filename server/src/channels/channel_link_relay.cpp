/*
 * Decides whether a membership change still holds and, if so, passes it to the guild. The path
 * without links asks the channel registry first, then looks the user up in the session registry to
 * fill in name, file count and link speed. Nothing is stored here; each call reads the registries
 * as they are at that moment, so a change overtaken by a later one is dropped.
 */
#include "channels/channel_link_relay.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "guild/guild_service.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

bool channel_membership_unchanged(const ChannelRegistry& channels, std::string_view channel,
                                  std::string_view nick, bool joined) {
  const auto member = channels.has_member_named(channel, nick);
  if (!member) {
    DiagnosticLine("OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED")
        .field("error_id", "membership-recheck")
        .field("error", error_debug(member.error()))
        .emit();
    return true;
  }
  // A join followed by a quick part finds no member: false against joined true, so the stale join
  // is not announced. A part followed by a rejoin gives true against false and is dropped
  // likewise.
  return *member == joined;
}

void relay_channel_membership_to_guild(GuildService& guild, const SessionRegistry* sessions,
                                       bool joined, std::string_view nick,
                                       std::string_view channel) {
  std::optional<SessionSnapshot> snapshot;
  if (sessions != nullptr) {
    // The session lookup is keyed by the lowercased nick. Without a session registry the snapshot
    // stays empty and the user is treated as gone.
    snapshot = sessions->snapshot_by_username(encoding::unicode_lowercase(nick));
  }
  if (snapshot) {
    if (snapshot->identity.level == UserLevel::Console) {
      return; // the console user is never announced to the guild
    }
    // The figure of the session record: the share catalogue's live figure is a storage
    // read, which a relay running on an event loop must not wait for.
    guild.relay_channel_membership(joined, snapshot->identity.name,
                                   snapshot->identity.shared_files,
                                   snapshot->identity.link_speed, channel);
  } else if (!joined) {
    guild.relay_channel_membership(false, nick, 0, 0, channel);
  }
}

void relay_channel_membership_without_links(const ChannelRegistry* channels,
                                            const SessionRegistry* sessions, GuildService* guild,
                                            bool joined, std::string_view nick,
                                            std::string_view channel) {
  // A null registry skips the re-check, and the change is then relayed as given.
  if (channels != nullptr && !channel_membership_unchanged(*channels, channel, nick, joined)) {
    return;
  }
  if (guild != nullptr) {
    relay_channel_membership_to_guild(*guild, sessions, joined, nick, channel);
  }
}

} // namespace kestrum
