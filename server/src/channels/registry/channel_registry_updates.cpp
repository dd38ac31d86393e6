// Channel changes that come from outside the members' own commands: a topic or modes
// set through the channel list or a linked server, and a session's new share count.

#include <utility>

#include "channels/registry/channel_member_lines.hpp"
#include "channels/registry/channel_registry.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {

// An empty result covers four cases: an empty topic, an RTF topic where rich text is not allowed,
// an absent channel and a topic equal to the stored one. The topic is checked first, so an empty
// topic under an invalid name gives nullopt, not InvalidChannel.
std::expected<std::optional<TopicChange>, ChannelError>
ChannelRegistry::replace_topic(std::string_view channel, std::string_view topic,
                               bool rich_text_allowed) {
  if (topic.empty() || (!rich_text_allowed && topic.find("{\\rtf") != std::string_view::npos)) {
    return std::nullopt;
  }
  if (!is_keyable_name(channel)) {
    return std::unexpected(ChannelError::InvalidChannel);
  }
  const std::string key = name_key(channel);
  std::lock_guard lock(mutex_);
  Channel* found = state_.find(key);
  if (found == nullptr || found->topic == topic) {
    return std::nullopt;
  }
  found->topic = topic;
  TopicChange change{.name = found->name, .notifications = {}};
  for (const ChannelMember& member : found->members) {
    auto frame = encode_channel_topic_frame(found->name, found->topic, member.utf8, frame_limit_);
    // A member whose frame cannot be made is passed over; the topic stays stored and the others
    // still get theirs.
    if (!frame) {
      continue;
    }
    change.notifications.notifications.push_back(
        ChannelNotification{{std::move(*frame)}, member.outbox, member.control, member.handle});
  }
  ++state_.revision;
  return change;
}

std::expected<std::optional<std::string>, ChannelError>
ChannelRegistry::apply_channel_modes(std::string_view channel, std::uint32_t modes,
                                     bool locally_defined) {
  if (!is_keyable_name(channel)) {
    return std::unexpected(ChannelError::InvalidChannel);
  }
  const std::string key = name_key(channel);
  // Declared outside the locked block because both are used after the mutex is released.
  std::vector<GuildMemberHandOver> hand_over;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    Channel* found = state_.find(key);
    if (found == nullptr) {
      return std::nullopt;
    }
    // Bits outside kAll are dropped first, and both flags are then derived from the stored value,
    // so they cannot disagree with it.
    found->modes = modes & ChannelModes::kAll;
    found->registered = (found->modes & ChannelModes::kRegistered) != 0;
    found->is_private = (found->modes & ChannelModes::kPrivate) != 0;
    found->locally_defined = locally_defined;
    name = found->name;
    // Runs after the new modes are in place; `found` is not read again after it.
    settle_channel(state_, key, false, hand_over);
    ++state_.revision;
  }
  hand_over_guild_members(std::move(hand_over));
  return name;
}

void ChannelRegistry::set_member_share_count(const SessionHandle& session,
                                             std::uint64_t shared_files) {
  std::lock_guard lock(mutex_);
  // The entries are pointers into the registry, so the lock is held until the last one is written.
  // The revision is left as it was.
  for (ChannelMember* member : own_member_entries(session)) {
    member->shared_files = shared_files;
  }
}

} // namespace kestrum
