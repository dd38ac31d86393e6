#pragma once

// The table behind the channel registry's lock (channel_registry.hpp), and the steps that
// several registry operations share on it. Only reachable while the lock is held (or on a
// working copy that a preparation owns); nothing here locks.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channels/records/channel.hpp"
#include "channels/records/channel_error.hpp"
#include "channels/records/registered_channel_snapshot.hpp"
#include "guild/guild_channel_peers.hpp"
#include "registry/session_handle.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The keys of the channels one session has joined.
using ChannelKeySet = std::set<std::string, std::less<>>;

struct ChannelRegistryState {
  // Every logged-in session, with the keys of its channels. A session without an entry
  // may not join (StaleSession).
  std::unordered_map<SessionHandle, ChannelKeySet, SessionHandleHash> session_channels;
  // The channels by key, in key byte order.
  std::map<std::string, Channel, std::less<>> channels;
  std::uint64_t next_channel_id = 0; // the id of the next channel created
  // The revision of the definition set last installed; none before the first. Only grows.
  std::optional<std::uint64_t> registered_revision;
  // Keys of this server's channels that the installed set no longer defines but that
  // still had members when it was installed: each stays registered until an
  // installation finds it empty.
  std::set<std::string, std::less<>> undefined_channels;
  std::uint64_t revision = 0; // change counter; only grows

  [[nodiscard]] Channel* find(std::string_view key);
  [[nodiscard]] const Channel* find(std::string_view key) const;
};

// After a change that may have emptied a channel or made it unshareable: with
// `may_remove`, a channel without local and linked members that is not registered is
// removed; otherwise a private or anonymous channel keeps itself but gives up its guild
// members. Guild members given up are appended to `hand_over`, for the guild after the
// lock is released. An absent key changes nothing.
void settle_channel(ChannelRegistryState& state, std::string_view key, bool may_remove,
                    std::vector<GuildMemberHandOver>& hand_over);

// A linked server's definition brought to the channel it names, which exists here (a
// channel it creates comes from Channel::from_linked_definition). With `apply_settings`
// the sender's channel wins: its level, modes, member limit, anonymity and, when it
// carries them, its ban list and (unless `merge_lists`) its operator and voice lists
// replace the channel's; without, the channel keeps its own. With `merge_lists` the
// sender's operators and voices join the channel's whichever side wins. Either way a
// channel registered here stays registered, and one the sender has registered becomes
// so. True when anything changed.
bool apply_linked_definition(Channel& channel, const LinkedChannelDefinition& definition,
                             const AnonymousNumberDraw& draw);

// Brings the stored definition set into the table (registry/channel_registry_install.cpp).
// Only a set newer than the one installed (or the first) is brought in: every
// definition's channel is created or overwritten (name, topic, MOTD, flags, level,
// limit, operators, voices, modes; members and bans stay); anonymity is switched on
// (numbering the members present) or off (dropping every number); channels of this server
// whose definition is gone lose their registration once they have no members and are then
// removed. The set already installed overwrites nothing, so live changes made since (a
// topic, modes, operators, voices, level or limit changed before the store catches up)
// survive; it only sweeps the channels left in `undefined_channels` that have emptied
// since. An older set changes nothing. A definition whose name breaks the channel-name
// rule is skipped with the line
// "KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED registered-definition error=... channel=...".
// Storage: channel ids exhausted; the channels installed before stay.
[[nodiscard]] std::expected<void, ChannelError>
install_registered_channels(ChannelRegistryState& state, const RegisteredChannelSnapshot& set,
                            ProtocolLanguage language, const AnonymousNumberDraw& draw,
                            std::vector<GuildMemberHandOver>& hand_over);

// The sweep of `undefined_channels` alone: each channel that is gone, no longer this
// server's, or no longer in use leaves the set; one without local and linked members
// loses its registration and is removed.
void sweep_undefined_channels(ChannelRegistryState& state,
                              std::vector<GuildMemberHandOver>& hand_over);

} // namespace kestrum
