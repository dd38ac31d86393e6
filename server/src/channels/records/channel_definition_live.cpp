#include "channels/records/channel_definition.hpp"

// Kept apart from the definition's rules because it reads the live channel's mode bits,
// which come with the channel runtime (and Boost): readers of stored definitions do not
// need them.

#include <set>
#include <utility>

#include "channels/records/channel.hpp"
#include "encoding/unicode_case.hpp"

namespace kestrum {
namespace {

using LiveStoreKind = ChannelStoreError::Kind;

// `names` without the entries that repeat an earlier one after Unicode lower-casing.
[[nodiscard]] std::vector<std::string> without_case_repeats(std::span<const std::string> names) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : names) {
    if (seen.insert(encoding::unicode_lowercase(name)).second) {
      kept.push_back(name);
    }
  }
  return kept;
}

} // namespace

std::expected<ChannelDefinition, ChannelStoreError>
ChannelDefinition::from_live_channel(const ChannelSnapshot& snapshot, bool multibyte_user_names) {
  // A threshold not even Console reaches names no level a definition could store.
  if (!level_number_at_least(user_level_number(UserLevel::Console), snapshot.min_level)) {
    return channel_store_failure(LiveStoreKind::InvalidChannel);
  }
  auto definition =
      from_parts(snapshot.name, snapshot.topic, (snapshot.modes & ChannelModes::kPrivate) != 0,
                 static_cast<UserLevel>(snapshot.min_level), snapshot.member_limit);
  if (!definition) {
    return definition;
  }
  definition->is_moderated = (snapshot.modes & ChannelModes::kModerated) != 0;
  definition->is_topic_changeable = (snapshot.modes & ChannelModes::kTopic) != 0;
  if (auto set =
          definition->set_operators(without_case_repeats(snapshot.operators), multibyte_user_names);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto set =
          definition->set_voices(without_case_repeats(snapshot.voices), multibyte_user_names);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  return definition;
}

} // namespace kestrum
