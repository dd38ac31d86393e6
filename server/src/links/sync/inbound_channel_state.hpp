#pragma once

// What follows a linked server's channel changes once the channel registry has them: the
// topics its definitions carry, the stored rows of registered channels, the voice lists
// of stored channels, the notices for the members of channels a sync changed, and the
// sharing figure shown for a local user whose nick a remote user also holds. The inbound
// sink calls these after a channel definition (apply_channel_definition), an initial sync
// (apply_sync_snapshot_with_preview) and the arrivals, departures and kills of remote
// users.
//
// Locks. Nothing here takes the user-ownership lock. The two persistence operations hold
// the sink's channel persistence lock for their whole run, before the channel registry's
// own lock, so two links never store channel rows from stale revisions at once; the
// registry lock is taken for one read or change at a time and never held across a
// database call. The notices come back to the caller, which delivers them after its
// own locks are released. Persistence blocks on the main database: link tasks run it on
// the blocking-work pool. Failed database writes never undo the live channel change.

#include <expected>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "channels/records/linked_channel_state.hpp"
#include "channels/registry/channel_registry.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "guild/guild_service.hpp"
#include "links/sync/link_sink_error.hpp"
#include "persistence/database/database.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The topics the definitions carry (a definition's non-empty topic; an empty one is no
// topic), set in order on the live channels. A topic holding "{\rtf" (exact case) is
// passed over unless `rich_text_allowed`; an unknown channel or an unchanged topic does
// nothing. A refused name writes one "KESTRUM_SERVER_LINK_DEGRADED channel-topic" line
// and the rest go on. A changed topic adds the 410s for the channel's local members to
// the result and is relayed to the guild when `guild` is given; its channel's name is
// appended to `changed` when given.
[[nodiscard]] std::vector<ChannelNotification>
apply_linked_channel_topics(ChannelRegistry& channels, GuildService* guild,
                            std::span<const LinkedChannelDefinition> definitions,
                            bool rich_text_allowed, std::vector<std::string>* changed = nullptr);

// Stores what the definitions change about registered channels, under `persistence`:
//   first pass, channels with a stored row whose definition carries a topic: the live
//   channel is stored again (its topic, settings, operators, voices, bans and anonymity;
//   the MOTD stays as stored). Any failure stops the call with InboundChannelState and
//   the later channels are not visited;
//   second pass, live channels without a stored row that are REGISTERED: each is
//   registered here as it is live, with the default MOTD for its name in `language`,
//   and the stored set is installed on the live channels. A
//   failure writes "KESTRUM_SERVER_LINK_DEGRADED linked-channel-registration" and skips
//   that channel only.
// A definition whose channel does not exist is skipped; a bad name is InboundChannelState.
[[nodiscard]] std::expected<void, LinkSinkError>
persist_linked_channel_state(std::mutex& persistence, const Database& database,
                             ChannelRegistry& channels,
                             std::span<const LinkedChannelDefinition> definitions,
                             ProtocolLanguage language);

// Stores the live voice lists of the stored channels among `channel_keys` (channel keys)
// in one revisioned write; nothing when none of them is stored. InboundChannelVoice when
// the store cannot be read or written.
[[nodiscard]] std::expected<void, LinkSinkError>
persist_linked_channel_voices(std::mutex& persistence, const Database& database,
                              const ChannelRegistry& channels,
                              const std::set<std::string, std::less<>>& channel_keys);

// The 406s and 407s of an install's membership changes for the local members, each user
// shown as `users` (the link's users after the sync) has it and, joining, with its
// server's alias (its name when the alias is empty). A user the list lacks is skipped.
// InboundServerAlias when a joining user's server has no route: nothing is returned then;
// InboundChannelNotification when a notice cannot be built.
[[nodiscard]] std::expected<std::vector<ChannelNotification>, LinkSinkError>
project_snapshot_memberships(ChannelRegistry& channels, const NetworkUserDirectory& directory,
                             const LinkedMembershipChanges& changes,
                             std::span<const NetworkUserView> users, bool operator_notice);

// Delivers notices built under the sink's locks, with one
// "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-membership" line when some could
// not be queued. Nothing for an empty list.
void deliver_channel_notices(std::vector<ChannelNotification> notices);

// After a remote user under `nick` came or went: a local holder of the nick has its
// sharing figure refreshed in its channels' member lists (and its presence re-announced
// to the guild when `guild` is given). Nothing without a local holder.
void refresh_local_share_display(const SessionRegistry& sessions, ChannelRegistry& channels,
                                 const std::shared_ptr<GuildService>& guild, std::string_view nick);

} // namespace kestrum
