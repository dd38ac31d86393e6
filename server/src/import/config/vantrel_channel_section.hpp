#pragma once

// The channel behaviour of the earlier server's configuration: section [Channels] with
// [Other] DengonEnabled and KankinEnabled, [Other2] KankinEnabled, the two [Share]
// AllBlock keys and [NewReport] Enabled, Port and HideHub, read into one record of typed
// values, and the two force-enter channels the earlier server could configure
// (ForceEnterChannel with ForceEnter_0..4, ForceEnterChannel2 with ForceEnter2_0..4).
//
// Every key is optional: an absent key keeps the base value. The first unusable key ends
// the read with its ConfigKeyError; keys after it are not read. Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/records/channel_definition.hpp"
#include "import/errors/config_key_error.hpp"
#include "import/config/vantrel_config_base.hpp"
#include "import/readers/vantrel_ini_document.hpp"

namespace kestrum {

struct ConfiguredForceEnterChannel {
  ChannelDefinition definition;
  std::vector<std::uint8_t> levels; // 0..4, ascending, at least one
  std::string section;              // "Channels"
  std::string key;                  // "ForceEnterChannel" or "ForceEnterChannel2"
  std::uint64_t line = 0;           // of the channel key
};

struct ChannelSectionValues {
  std::optional<std::uint64_t> flood_repeat_key; // [Channels] FloodRepeat
  std::optional<std::uint64_t> max_channels_key; // [Channels] MaxChannels
  std::uint16_t max_channels_total = 0;
  std::uint16_t max_chat_message = 0;
  bool allow_create = false;
  bool no_leech_secret = false;
  std::uint8_t max_channels = 0;
  std::optional<std::uint64_t> report_port_key; // [NewReport] Port
  std::string keyword_autojoin_prefix;
  std::vector<ConfiguredForceEnterChannel> force_enter_channels; // group order, 0..2
  bool force_enter_enabled = false;
  bool force_enter_confinement = false;
  bool force_enter_membership_gate = false;
  bool force_enter_exclude_forced = false;
  std::uint32_t flood_window_seconds = 0;
  std::uint32_t flood_same_count = 0;
  std::uint32_t flood_total_count = 0;
  std::uint16_t report_port = 0;
  bool show_operators = false;
  bool chat_timestamp = false;
  bool rtf_enabled = false;
  bool msgserv_enabled = false;
  bool channel_log_enabled = false;
  bool flood_enabled = false;
  bool keyword_autojoin_enabled = false;
  bool prepend_channel_hash = false;
  bool report_enabled = false;
  bool report_hide_small_or_hub = false;
};

// The [Server] values the channel reader needs: MaxConnections (the base 1000 when
// absent) with its line, and the listening ports.
struct ChannelServerInputs {
  std::uint64_t max_connections = 1000;
  std::optional<std::uint64_t> max_connections_line;
  std::span<const std::uint16_t> listening_ports;
};

[[nodiscard]] std::expected<ChannelSectionValues, ConfigKeyError>
read_vantrel_channel_settings(const IniDocument& document, const ChannelServerInputs& server,
                              const VantrelConfigBase& base);

// One force-enter group: none when the channel key, any level key or every selected
// level is missing, or the channel value is empty; a level key that is not "0"/"1" fails
// whether or not the channel key exists. The name gets "#" in front under `irc_style`
// unless it has one; it must survive the registered-channel normalisation unchanged.
[[nodiscard]] std::expected<std::optional<ConfiguredForceEnterChannel>, ConfigKeyError>
build_force_enter_channel(const IniDocument& document, std::string_view channel_key,
                          std::span<const std::string_view, 5> level_keys, bool irc_style,
                          std::uint16_t member_limit,
                          std::optional<std::uint64_t> max_connections_line);

} // namespace kestrum
