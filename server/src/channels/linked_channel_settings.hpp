#pragma once

// Channel settings changed by a user of a linked server: its mode words (10209), the
// minimum level (823 with a level) and the member limit (826 with a number), with the
// actor's name and level as the link reports them. The linked-command executor decodes
// the relayed message and calls these; each applies the change through the channel
// list's jobs, tells the members (level and limit) or the operators (modes) here, and
// answers what the registry answered. Nothing is answered to the actor or relayed on.
//
//   apply_linked_channel_mode   below Moderator or below the channel's level nothing
//                               changes (old and new are the current modes); else each
//                               word in order (ASCII case ignored, unknown ones
//                               skipped, a later word winning; "+r"/"-r" also ask for
//                               the registration) and, when the modes changed, the
//                               operators' notice of the change
//   apply_linked_channel_level  the registry decides (refused below Moderator, below
//                               the new or the current level); a change tells the
//                               members (text 125; a cloaked actor is "Operator" to
//                               the Leeches and Users); no operator notice
//   apply_linked_channel_limit  below Moderator or below the channel's level nothing
//                               changes; a change tells the members (text 171)
//
//   apply_linked_channel_topic  an actor that is no linked member of the channel: only
//                               at Moderator or above, the topic alone; a member: at
//                               Moderator or above when at least the channel's level,
//                               below it as one of the channel's operators, either when
//                               the channel's TOPIC mode is set; then the members' and
//                               the operators' notices too. Answers whether the command
//                               was handled (done or refused); an absent channel counts
//                               as handled.
//
// An absent channel is none (NoSuchChannel for the level); a registry or store failure
// is its ChannelError. The executor checks the limit word (parse_channel_member_limit)
// and the level word before it calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/channel_list_jobs.hpp"

namespace kestrum {

struct SessionRuntime;

[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ChannelValueChange>, ChannelError>>
apply_linked_channel_mode(const SessionRuntime& runtime, std::string actor,
                          std::uint64_t actor_level, std::string channel,
                          std::vector<std::string> words);

[[nodiscard]] boost::asio::awaitable<std::expected<ChannelLevelChange, ChannelError>>
apply_linked_channel_level(const SessionRuntime& runtime, std::string actor,
                           std::uint64_t actor_level, std::string channel, std::uint64_t new_level,
                           bool actor_cloaked);

[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ChannelValueChange>, ChannelError>>
apply_linked_channel_limit(const SessionRuntime& runtime, std::string actor,
                           std::uint64_t actor_level, std::string channel, std::uint16_t limit);

[[nodiscard]] boost::asio::awaitable<std::expected<void, ChannelError>>
apply_linked_channel_topic(const SessionRuntime& runtime, std::string actor,
                           std::uint64_t actor_level, std::string channel, std::string topic);

} // namespace kestrum
