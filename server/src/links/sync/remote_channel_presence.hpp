#pragma once

// Remote users in local channels, as a link reports them: the inbound sink's
// apply_channel_presence (a remote user's join or part), apply_channel_definition (a
// linked server's channel definition) and channel_defined_by_link.
//
// Slot 18 holds the user-ownership lock (the session registry's lifecycle mutex) across
// the directory lookup and the channel change, so a departure cannot remove the user in
// between; the notices are built under it and delivered after it, with one
// "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-membership" line for failed
// deliveries. Slots 19 and 20 take only the channel registry's lock. Thread-safe; nothing
// here waits on a peer.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>

#include "channels/registry/channel_registry.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/sync/link_sink_error.hpp"
#include "links/sync/link_sync_predicates.hpp"

namespace kestrum {

// What a remote join or part came to.
enum class ChannelPresenceStatus : std::uint8_t {
  StillPresent = 0, // an entry changed; the nick stays (or already was) in the channel
  Changed = 1,      // the nick joined or left the channel; local members were told
  Ignored = 2,      // an unknown user, one not behind this link and server, or no change
};

struct ChannelPresenceOutcome {
  ChannelPresenceStatus status = ChannelPresenceStatus::Ignored;
  // For a join that made the nick new in the channel: what this server's channel gives
  // the user (channel_grants_to_tell, at the level its directory entry holds), which the
  // user's own server is to be told over the link the join came by. Empty otherwise.
  ChannelGrantsToTell grants{};

  friend bool operator==(const ChannelPresenceOutcome&, const ChannelPresenceOutcome&) = default;
};

// Slot 18: the user `nick` on server `server` behind link `link_id` joins (or leaves)
// `channel`. Joins are shown with the server's alias (its name when the alias is empty);
// `operator_notice` passes the server's setting for announcing remote operators of level
// 2 and above. Errors: InboundChannelPresence (a bad channel name, channel ids
// exhausted), InboundServerAlias (a join whose server has no route: the membership stays,
// nobody is told), InboundChannelNotification (the notices could not be built).
[[nodiscard]] std::expected<ChannelPresenceOutcome, LinkSinkError>
apply_channel_presence(std::mutex& ownership, const NetworkUserDirectory& directory,
                       ChannelRegistry& channels, std::int32_t server, std::int64_t link_id,
                       std::string_view nick, std::string_view channel, bool join,
                       bool operator_notice);

// Slot 19: creates or updates the channel the link defines; true when it created it.
// InboundChannelDefinition for a bad name or exhausted channel ids.
[[nodiscard]] std::expected<bool, LinkSinkError>
apply_channel_definition(ChannelRegistry& channels, std::int64_t link_id,
                         const LinkedChannelDefinition& definition);

// Slot 20: whether the channel exists and was created from this link's definition.
// InboundChannelDefinition for a bad name.
[[nodiscard]] std::expected<bool, LinkSinkError>
channel_defined_by_link(const ChannelRegistry& channels, std::int64_t link_id,
                        std::string_view channel);

} // namespace kestrum
