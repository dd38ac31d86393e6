#include "import/config/vantrel_config_appliers.hpp"

#include "import/config/vantrel_ini_keys.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {

std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_share_values(const ShareSectionValues& values, OpenNapRuntimeSettings settings) {
  const auto zero = [](const std::optional<std::uint64_t>& cap) { return cap && *cap == 0; };
  if (zero(values.per_user_cap) || zero(values.server_total_cap)) {
    return rejected_by_kestrum("Share", "Allow", values.allow_key);
  }
  settings.share_per_user_cap = values.per_user_cap;
  settings.share_server_total_cap = values.server_total_cap;
  settings.share_search_paused = values.share_refused;
  settings.min_share_ban_files = values.min_share_files;
  settings.min_share_ban_bytes = values.min_share_bytes;
  settings.min_share_grace_secs = values.min_share_grace_seconds;
  const auto address = settings.local2global_external_address;
  auto local2global =
      apply_local2global(std::move(settings), values.local2global_moderator_only, address);
  if (!local2global) {
    return rejected_by_kestrum("Share", "Local2GlobalLevel", values.local2global_key);
  }
  local2global->filename_blocklist_enabled = values.filename_blocklist_enabled;
  return std::move(*local2global);
}

std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_channel_values(const ChannelSectionValues& values, OpenNapRuntimeSettings settings) {
  settings.show_operators = values.show_operators;
  settings.chat_timestamp = values.chat_timestamp;
  settings.channel_rtf_enabled = values.rtf_enabled;
  settings.enable_msgserv = values.msgserv_enabled;
  settings.channel_log_enabled = values.channel_log_enabled;
  const auto mute = settings.chat_flood_mute_minutes;
  auto flood = apply_chat_flood_settings(std::move(settings), values.flood_enabled,
                                         values.flood_window_seconds, values.flood_same_count,
                                         values.flood_total_count, mute);
  if (!flood) {
    return rejected_by_kestrum("Channels", "FloodRepeat", values.flood_repeat_key);
  }
  settings = apply_keyword_autojoin(std::move(*flood), values.keyword_autojoin_enabled,
                                    values.keyword_autojoin_prefix);
  settings.prepend_channel_hash = values.prepend_channel_hash;
  // Only the switches: the rules check is about the rules, which the plan stores.
  settings.force_enter.enabled = values.force_enter_enabled;
  settings.force_enter.confinement_enabled = values.force_enter_confinement;
  settings.force_enter.membership_gate_enabled = values.force_enter_membership_gate;
  settings.force_enter.exclude_from_membership_gate = values.force_enter_exclude_forced;
  settings.extended_report_enabled = values.report_enabled;
  if (values.report_port == 0) {
    return rejected_by_kestrum("NewReport", "Port", values.report_port_key);
  }
  settings.extended_report_port = values.report_port;
  settings.extended_report_hide_small_or_hub = values.report_hide_small_or_hub;
  return settings;
}

std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_consent_values(const ConsentSectionValues& values, OpenNapRuntimeSettings settings) {
  ConsentSettings consent = values.consent;
  consent.body = settings.consent.body;
  consent.accept_phrase = settings.consent.accept_phrase;
  auto applied = apply_consent_settings(std::move(settings), std::move(consent));
  if (!applied) {
    return rejected_by_kestrum("NewReport", "Attest_Cnt", values.mistype_key);
  }
  return std::move(*applied);
}

std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_block_values(const BlockSectionValues& values, OpenNapRuntimeSettings settings) {
  settings.user_id_blacklist_enabled = values.user_id_blacklist_enabled;
  if (values.password_minimum_length == 0) {
    return rejected_by_kestrum("Other6", "BlockPasswordLength", values.password_length_key);
  }
  settings.password_minimum_length_enabled = values.password_minimum_length_enabled;
  settings.password_minimum_length = values.password_minimum_length;
  return settings;
}

} // namespace kestrum
