#pragma once

// What every relay of a local channel join or part does besides the link frames: the
// re-check that the membership is still what the relay announces (other events may have
// run since the change), and the guild's copy of the change. The link runtime's relay
// and the channel events' own relay (no link runtime running) both run these two.

#include <string_view>

namespace kestrum {

class ChannelRegistry;
class GuildService;
class SessionRegistry;

// Whether `nick` is still (`joined`) or still not (a part) a local member of `channel`.
// A registry that cannot answer writes "OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED
// error_id=membership-recheck error=<name>" and counts as unchanged.
[[nodiscard]] bool channel_membership_unchanged(const ChannelRegistry& channels,
                                                std::string_view channel, std::string_view nick,
                                                bool joined);

// Tells the guild of the change: a user found in `sessions` with its display name, the
// shared-file count of its session record and its link speed as the flag byte (not a
// Console user, whom peers never hear of); a part of a user who is gone with the nick,
// 0 files and flag 0; a join of a user who is gone not at all.
void relay_channel_membership_to_guild(GuildService& guild, const SessionRegistry* sessions,
                                       bool joined, std::string_view nick,
                                       std::string_view channel);

// The relay of a change that no link runtime carries (none runs, or it has gone): no link
// hears of it, the guild still does, after the re-check. Each handle may be null.
void relay_channel_membership_without_links(const ChannelRegistry* channels,
                                            const SessionRegistry* sessions, GuildService* guild,
                                            bool joined, std::string_view nick,
                                            std::string_view channel);

} // namespace kestrum
