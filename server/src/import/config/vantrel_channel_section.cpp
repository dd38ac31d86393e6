#include "import/config/vantrel_channel_section.hpp"

#include <algorithm>
#include <array>

#include "channels/records/channel_names.hpp"
#include "import/config/vantrel_config_values.hpp"
#include "import/config/vantrel_ini_keys.hpp"

namespace kestrum {
namespace {

using Kind = ConfigKeyReason::Kind;

template <class Value>
std::expected<void, ConfigKeyError> value_into(std::expected<Value, ConfigKeyError> read,
                                               Value& target) {
  if (!read) {
    return std::unexpected(read.error());
  }
  target = *read;
  return {};
}

constexpr std::array<std::string_view, 5> kFirstGroupLevels{
    "ForceEnter_0", "ForceEnter_1", "ForceEnter_2", "ForceEnter_3", "ForceEnter_4"};
constexpr std::array<std::string_view, 5> kSecondGroupLevels{
    "ForceEnter2_0", "ForceEnter2_1", "ForceEnter2_2", "ForceEnter2_3", "ForceEnter2_4"};

} // namespace

std::expected<std::optional<ConfiguredForceEnterChannel>, ConfigKeyError>
build_force_enter_channel(const IniDocument& document, std::string_view channel_key,
                          std::span<const std::string_view, 5> level_keys, bool irc_style,
                          std::uint16_t member_limit,
                          std::optional<std::uint64_t> max_connections_line) {
  const IniKey channel = find_key(document, "Channels", channel_key);
  bool complete = true;
  std::vector<std::uint8_t> levels;
  for (std::uint8_t level = 0; level < level_keys.size(); ++level) {
    const auto selected = read_ini_flag(find_key(document, "Channels", level_keys[level]));
    if (!selected) {
      return std::unexpected(selected.error());
    }
    if (!selected->has_value()) {
      complete = false;
    } else if (**selected) {
      levels.push_back(level);
    }
  }
  if (!channel.present() || !complete || channel.entry->value.empty() || levels.empty()) {
    return std::optional<ConfiguredForceEnterChannel>{};
  }
  std::string name = channel.entry->value;
  if (irc_style && !name.starts_with('#')) {
    name.insert(name.begin(), '#');
  }
  const auto normalized = normalize_registered_channel_name(name);
  if (!normalized) {
    return std::unexpected(channel.error(Kind::InvalidChannelName));
  }
  if (*normalized != name) {
    return std::unexpected(channel.error(Kind::ChannelNameChangedByNormalization));
  }
  if (!validate_channel_name(name)) {
    return std::unexpected(channel.error(Kind::TooLong));
  }
  const UserLevel min_level = levels.front() == 0 ? UserLevel::Leech : UserLevel::User;
  auto definition =
      ChannelDefinition::from_parts(name, std::string(), false, min_level, member_limit);
  if (!definition) {
    return std::unexpected(config_key_error("Server", "MaxConnections", max_connections_line,
                                            Kind::TooSmallForForceEnterChannel));
  }
  return std::optional<ConfiguredForceEnterChannel>(
      ConfiguredForceEnterChannel{std::move(*definition), std::move(levels), "Channels",
                                  std::string(channel_key), channel.entry->line});
}

std::expected<ChannelSectionValues, ConfigKeyError>
read_vantrel_channel_settings(const IniDocument& document, const ChannelServerInputs& server,
                              const VantrelConfigBase& base) {
  const auto& settings = base.settings;
  ChannelSectionValues values;
  values.max_channels_total = base.channel_policy.max_channels_total;
  values.max_chat_message = base.channel_policy.max_channel_public_bytes;
  values.allow_create = base.channel_policy.allow_dynamic_create;
  values.no_leech_secret = base.channel_policy.anonymous_leech_identity;
  values.max_channels = base.channel_policy.max_channels_per_user;
  values.keyword_autojoin_prefix = settings.keyword_file_autojoin_prefix;
  values.force_enter_enabled = settings.force_enter.enabled;
  values.force_enter_confinement = settings.force_enter.confinement_enabled;
  values.force_enter_membership_gate = settings.force_enter.membership_gate_enabled;
  values.force_enter_exclude_forced = settings.force_enter.exclude_from_membership_gate;
  values.flood_window_seconds = settings.chat_flood_window_seconds;
  values.flood_same_count = settings.chat_flood_same_message_count;
  values.flood_total_count = settings.chat_flood_total_message_count;
  values.report_port = settings.extended_report_port;
  values.show_operators = settings.show_operators;
  values.chat_timestamp = settings.chat_timestamp;
  values.rtf_enabled = settings.channel_rtf_enabled;
  values.msgserv_enabled = settings.enable_msgserv;
  values.channel_log_enabled = settings.channel_log_enabled;
  values.flood_enabled = settings.chat_flood_enabled;
  values.keyword_autojoin_enabled = settings.keyword_file_autojoin_enabled;
  values.prepend_channel_hash = settings.prepend_channel_hash;
  values.report_enabled = settings.extended_report_enabled;
  values.report_hide_small_or_hub = settings.extended_report_hide_small_or_hub;

  std::expected<void, ConfigKeyError> step;
  const auto flag = [&](std::string_view section, std::string_view key, bool& target) {
    step = read_ini_flag_into(find_key(document, section, key), target);
    return step.has_value();
  };
  if (!flag("Channels", "ShowOperators", values.show_operators) ||
      !flag("Channels", "TimeStamp", values.chat_timestamp) ||
      !flag("Channels", "rtf_enable", values.rtf_enabled) ||
      !flag("Other", "DengonEnabled", values.msgserv_enabled) ||
      !flag("Channels", "SaveChannelLog", values.channel_log_enabled) ||
      !flag("Channels", "FloodEnabled", values.flood_enabled)) {
    return std::unexpected(step.error());
  }

  const IniKey repeat = find_key(document, "Channels", "FloodRepeat");
  const IniKey same = find_key(document, "Channels", "FloodSame");
  values.flood_repeat_key = repeat.line();
  std::optional<std::uint32_t> total_count;
  std::optional<std::uint32_t> same_count;
  if (repeat.present()) {
    const auto read = read_ini_u32_positive(repeat);
    if (!read) {
      return std::unexpected(read.error());
    }
    total_count = *read;
  }
  if (same.present()) {
    const auto read = read_ini_u32_positive(same);
    if (!read) {
      return std::unexpected(read.error());
    }
    same_count = *read;
  }
  if (total_count && same_count) {
    if (*same_count >= *total_count) {
      return std::unexpected(same.error(Kind::ConflictsWith, repeat.name()));
    }
    values.flood_window_seconds = 10;
    values.flood_total_count = *total_count;
    values.flood_same_count = *same_count;
  }

  if (!flag("Channels", "ForceEnterFuriwake", values.keyword_autojoin_enabled)) {
    return std::unexpected(step.error());
  }
  if (const IniKey prefix = find_key(document, "Channels", "ChannelsFuriwakeText");
      prefix.present()) {
    if (step = value_into(read_plain_text_value(prefix.name(), *prefix.entry),
                          values.keyword_autojoin_prefix);
        !step) {
      return std::unexpected(step.error());
    }
  }
  if (const IniKey irc = find_key(document, "Channels", "IRCStyle"); irc.present()) {
    const auto style = read_ini_flag(irc);
    if (!style) {
      return std::unexpected(style.error());
    }
    // The earlier server could switch "#" names off; channels here always have them.
    if (!**style) {
      return std::unexpected(irc.error(Kind::Only1Accepted));
    }
    values.prepend_channel_hash = true;
  }
  if (!flag("Channels", "ForceEnter", values.force_enter_enabled)) {
    return std::unexpected(step.error());
  }
  if (auto read = read_ini_flag_pair_into(find_key(document, "Other", "KankinEnabled"),
                                          find_key(document, "Other2", "KankinEnabled"),
                                          values.force_enter_confinement);
      !read) {
    return std::unexpected(read.error());
  }
  if (!flag("Share", "AllBlock_NotJoinChannel", values.force_enter_membership_gate) ||
      !flag("Share", "AllBlock_ExceptForceChannel", values.force_enter_exclude_forced)) {
    return std::unexpected(step.error());
  }

  if (server.max_connections >= 65536) {
    return rejected_by_kestrum("Server", "MaxConnections", server.max_connections_line);
  }
  const auto member_limit = static_cast<std::uint16_t>(server.max_connections);
  const std::array<std::pair<std::string_view, std::span<const std::string_view, 5>>, 2> groups{{
      {"ForceEnterChannel", kFirstGroupLevels},
      {"ForceEnterChannel2", kSecondGroupLevels},
  }};
  for (const auto& [channel_key, level_keys] : groups) {
    auto built =
        build_force_enter_channel(document, channel_key, level_keys, values.prepend_channel_hash,
                                  member_limit, server.max_connections_line);
    if (!built) {
      return std::unexpected(built.error());
    }
    if (!built->has_value()) {
      continue;
    }
    if (!values.force_enter_channels.empty() &&
        values.force_enter_channels.front().definition.name() == (*built)->definition.name()) {
      return std::unexpected(
          config_key_error_related("Channels", channel_key, (*built)->line, Kind::ConflictsWith,
                                   ConfigKeyName{"Channels", "ForceEnterChannel"}));
    }
    values.force_enter_channels.push_back(std::move(**built));
  }

  if (!flag("Channels", "AllowCreate", values.allow_create)) {
    return std::unexpected(step.error());
  }
  if (const IniKey key = find_key(document, "Channels", "MaxChannels"); key.present()) {
    values.max_channels_key = key.line();
    if (step = value_into(read_level_1_to_15(key.name(), *key.entry), values.max_channels); !step) {
      return std::unexpected(step.error());
    }
  }
  if (const IniKey key = find_key(document, "Channels", "MaxChannelsTotal"); key.present()) {
    if (step =
            value_into(read_number_below_1024(key.name(), *key.entry), values.max_channels_total);
        !step) {
      return std::unexpected(step.error());
    }
  }
  if (const IniKey key = find_key(document, "Channels", "MaxChatMessage"); key.present()) {
    if (step = value_into(read_port_number(key.name(), *key.entry), values.max_chat_message);
        !step) {
      return std::unexpected(step.error());
    }
  }
  if (!flag("Channels", "NoLeechSecret", values.no_leech_secret) ||
      !flag("NewReport", "Enabled", values.report_enabled)) {
    return std::unexpected(step.error());
  }
  const IniKey port = find_key(document, "NewReport", "Port");
  values.report_port_key = port.line();
  if (port.present()) {
    if (step = value_into(read_port_number(port.name(), *port.entry), values.report_port); !step) {
      return std::unexpected(step.error());
    }
  }
  if (values.report_enabled && std::ranges::find(server.listening_ports, values.report_port) !=
                                   server.listening_ports.end()) {
    return std::unexpected(port.error(Kind::ConflictsWith, ConfigKeyName{"Server", "Ports"}));
  }
  if (!flag("NewReport", "HideHub", values.report_hide_small_or_hub)) {
    return std::unexpected(step.error());
  }
  return values;
}

} // namespace kestrum
