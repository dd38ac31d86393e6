#include "import/plan/vantrel_channel_plan.hpp"

#include <algorithm>
#include <set>

namespace kestrum {
namespace {

constexpr std::string_view kMotdPrefix = "chmotd.";

std::unexpected<VantrelImportError> rejected(const ImportedChannel& channel, std::string debug) {
  return std::unexpected(VantrelImportError{
      VantrelImportError::ChannelRejected{channel.name, ImportErrorSource{std::move(debug)}}});
}

std::uint16_t session_limit(const OpenNapSettings& planned) noexcept {
  return static_cast<std::uint16_t>(
      std::clamp<std::uint64_t>(planned.runtime.max_sessions, 2, 65535));
}

} // namespace

std::map<std::string, std::string, std::less<>>
collect_channel_motd_files(const std::map<std::string, std::vector<std::uint8_t>>& files) {
  std::map<std::string, std::string, std::less<>> motd_files;
  for (const auto& [name, bytes] : files) {
    if (name.starts_with(kMotdPrefix)) {
      motd_files.emplace(name, std::string(bytes.begin(), bytes.end()));
    }
  }
  return motd_files;
}

std::expected<PlannedImportChannel, VantrelImportError>
convert_imported_channel(const ImportedChannel& channel, const OpenNapSettings& planned) {
  const UserLevel level = saturated_user_level(channel.level);
  if (outranks(level, UserLevel::Elite)) {
    return rejected(channel, "level above Elite");
  }
  const std::uint16_t limit =
      channel.member_limit == 0 ? session_limit(planned) : channel.member_limit;
  auto definition = ChannelDefinition::from_parts(channel.name, channel.topic, channel.is_private,
                                                  level, limit);
  if (!definition) {
    return rejected(channel, error_debug(definition.error()));
  }
  const bool two_byte = planned.runtime.allow_two_byte_username;
  if (auto set = definition->set_operators(channel.operators, two_byte); !set) {
    return rejected(channel, "operators: " + error_debug(set.error()));
  }
  if (auto set = definition->set_voices(channel.voices, two_byte); !set) {
    return rejected(channel, "voices: " + error_debug(set.error()));
  }
  definition->motd = channel.motd.value_or(std::string());
  definition->is_moderated = channel.moderated;
  definition->is_topic_changeable = channel.topic_changeable;
  definition->is_anonymous = channel.anonymous;
  definition->anonymous_label = channel.anonymous_label;
  return PlannedImportChannel{std::move(*definition), channel.bans};
}

ChannelMerge merge_import_channels(std::span<const ChannelDefinition> existing,
                                   std::span<const ChannelDefinition> imported) {
  std::set<std::string> imported_keys;
  for (const auto& channel : imported) {
    imported_keys.insert(channel.key());
  }
  ChannelMerge merge;
  std::set<std::string> replaced;
  for (const auto& channel : existing) {
    if (imported_keys.contains(channel.key())) {
      replaced.insert(channel.name());
    } else {
      merge.channels.push_back(channel);
    }
  }
  merge.channels.insert(merge.channels.end(), imported.begin(), imported.end());
  merge.replaced.assign(replaced.begin(), replaced.end());
  return merge;
}

std::vector<ChannelDefinition> planned_definitions(std::span<const PlannedImportChannel> planned) {
  std::vector<ChannelDefinition> definitions;
  definitions.reserve(planned.size());
  for (const auto& channel : planned) {
    definitions.push_back(channel.definition);
  }
  return definitions;
}

} // namespace kestrum
