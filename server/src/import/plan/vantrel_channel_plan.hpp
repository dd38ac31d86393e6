#pragma once

// The registered channels an import brings: the earlier server's channel definitions
// (read with their message files and narrowed to the administrator's choice by
// filter_selected_channels) turned into this server's registered channel definitions and
// merged into the target's stored channel list. Imported channels replace the stored channels of the same channel key
// (ASCII case ignored) whole, bans and moderation included; the other stored channels
// stay as they are, in front of the imported ones. Pure: reads and writes no store.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/records/channel_definition.hpp"
#include "import/readers/vantrel_channels.hpp"
#include "import/errors/vantrel_import_error.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// The reviewed files that are per-channel message files ("chmotd." and the channel name
// as the installation spells it), in name order, as the channels reader takes them.
[[nodiscard]] std::map<std::string, std::string, std::less<>>
collect_channel_motd_files(const std::map<std::string, std::vector<std::uint8_t>>& files);

// An imported channel as it is registered here, with the bans that go with it.
struct PlannedImportChannel {
  ChannelDefinition definition;
  std::vector<std::string> bans; // "user!address", as the channels file gave them
  friend bool operator==(const PlannedImportChannel&, const PlannedImportChannel&) = default;
};

// The channel's fields carried over as they are: topic, privacy, minimum level,
// moderation, topic rule, anonymity and its label, message of the day, operators and
// voices (checked as user names in the planned two-byte mode). A member limit of 0 (no
// limit on the earlier server) becomes the planned session limit. A channel this server
// cannot register (a limit of 1, a name or an operator or voice it refuses) is
// ChannelRejected.
[[nodiscard]] std::expected<PlannedImportChannel, VantrelImportError>
convert_imported_channel(const ImportedChannel& channel, const OpenNapSettings& planned);

// The stored channels that no imported channel replaces, in their order, then the
// imported channels in theirs; and the stored names of those replaced, in byte order.
struct ChannelMerge {
  std::vector<ChannelDefinition> channels;
  std::vector<std::string> replaced;
  friend bool operator==(const ChannelMerge&, const ChannelMerge&) = default;
};
[[nodiscard]] ChannelMerge merge_import_channels(std::span<const ChannelDefinition> existing,
                                                 std::span<const ChannelDefinition> imported);

// The channel part of an import, as the selection keeps it.
struct ImportChannelPlan {
  std::optional<ChannelsLayout> layout;
  std::vector<PlannedImportChannel> planned; // file order
  ChannelMerge merge;                        // with the target's channels at planning
  std::vector<std::string> unused_motd_files;
  friend bool operator==(const ImportChannelPlan&, const ImportChannelPlan&) = default;
};

[[nodiscard]] std::vector<ChannelDefinition>
planned_definitions(std::span<const PlannedImportChannel> planned);

} // namespace kestrum
