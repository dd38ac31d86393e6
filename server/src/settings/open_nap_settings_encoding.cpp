#include "settings/open_nap_settings_encoding.hpp"

#include <utility>

#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "documents/listener_settings.hpp"
#include "json/json_codec.hpp"
#include "settings/role_labels.hpp"
#include "settings/runtime_document_fields.hpp"

namespace kestrum {
namespace {

using Kind = OpenNapSettingsError::Kind;

[[nodiscard]] ConsentDocument consent_document(const ConsentSettings& consent) {
  ConsentDocument document;
  document.enabled = consent.enabled;
  document.body = consent.body;
  document.accept_phrase = consent.accept_phrase;
  document.chat_block = consent.chat_block;
  document.transfer_block = consent.transfer_block;
  document.mistype_ban_enabled = consent.mistype_ban_enabled;
  document.mistype_ban_attempts = consent.mistype_ban_attempts;
  document.mistype_ban_hours = consent.mistype_ban_hours;
  document.retention_days = consent.retention_days;
  return document;
}

[[nodiscard]] ListenerDocument listener_document(const OpenNapRuntimeSettings& settings) {
  ListenerDocument document;
  document.endpoints.reserve(settings.endpoints.size());
  for (const ListenerEndpoint& endpoint : settings.endpoints) {
    document.endpoints.push_back(
        EndpointDocument{ip_address_text(endpoint.address), endpoint.port});
  }
  return document;
}

} // namespace

std::expected<RuntimeDocument, OpenNapSettingsError>
runtime_document_from_settings(const OpenNapRuntimeSettings& s) {
  const std::optional<std::uint64_t> timeout_millis = s.login_timeout.whole_millis();
  if (!timeout_millis) {
    return std::unexpected(OpenNapSettingsError::of(Kind::InvalidSettings));
  }
  RuntimeDocument d;
  d.server_fqdn = s.server_fqdn;
  d.max_sessions = s.max_sessions;
  d.max_payload = s.max_payload;
  d.login_timeout_millis = *timeout_millis;
  d.max_new_logins_per_minute = s.new_logins_per_minute;
  d.console_username = s.console_username;
  d.protocol_locale = s.protocol_locale;
  d.allow_unregistered = s.allow_unregistered;
  d.common_password = s.common_password
                          ? CommonEntrancePasswordDocument::required(*s.common_password)
                          : CommonEntrancePasswordDocument::disabled();
  d.retained_common_password_hash = s.retained_common_password_hash;
  d.unregistered_level = user_level_number(s.unregistered_level);
  d.login_notice_enabled = s.login_notice_enabled;
  d.login_message_sender = s.login_message_sender;
  d.login_notice_body = s.login_notice_body;
  d.motd = s.motd;
  d.force_invite_command = s.force_invite_command;
  d.client_block_rules = s.client_block_rules;
  d.update_check_enabled = s.update_check_enabled;
  d.update_check_endpoint = s.update_check_endpoint;
  d.default_ban_timeout_secs = s.default_ban_timeout_secs;
  d.extended_report_port = s.extended_report_port;
  d.display_name = s.display_name;
  d.protocol_language_name = s.protocol_language_name;
  d.transfer_request_block_method = s.transfer_request_block_method;
  d.share_search_paused = s.share_search_paused;
  d.keyword_file_autojoin_enabled = s.keyword_file_autojoin_enabled;
  d.keyword_file_autojoin_prefix = s.keyword_file_autojoin_prefix;
  d.force_enter = s.force_enter;
  d.consent = consent_document(s.consent);
  d.local2global_external_address = s.local2global_external_address;
  d.announcement_enabled = s.announcement_enabled;
  d.announcement_interval_days = s.announcement_interval_days;
  d.announcement_max_deliveries = s.announcement_max_deliveries;
  d.announcement_sender = s.announcement_sender;
  d.announcement_body = s.announcement_body;
  d.announcement_revision = s.announcement_revision;
  d.role_display_names = s.role_display_names;
  d.role_reserved_keys = role_reserved_keys(s.role_display_names);
  d.chat_flood_enabled = s.chat_flood_enabled;
  d.chat_flood_window_seconds = s.chat_flood_window_seconds;
  d.chat_flood_same_message_count = s.chat_flood_same_message_count;
  d.chat_flood_total_message_count = s.chat_flood_total_message_count;
  d.chat_flood_mute_minutes = s.chat_flood_mute_minutes;
  d.allow_two_byte_username = s.allow_two_byte_username;
  d.allow_share = true;
  for_each_mirrored_runtime_field(
      [&](auto settings_field, auto document_field) { d.*document_field = s.*settings_field; });
  d.stats_push_secs = s.stats_push_secs;
  d.tcp_keepalive = s.tcp_keepalive;
  d.client_payload_limits = s.client_payload_limits;
  d.server_liveness_probe = s.server_liveness_probe;
  d.xkp_hash_proof = s.xkp_hash_proof;
  d.xkp_compression = s.xkp_compression;
  return d;
}

std::expected<OpenNapSettingsTexts, OpenNapSettingsError>
encode_open_nap_settings(const OpenNapSettings& settings) {
  auto runtime = runtime_document_from_settings(settings.runtime);
  if (!runtime) {
    return std::unexpected(std::move(runtime.error()));
  }
  return OpenNapSettingsTexts{json_to_text(listener_document(settings.runtime)),
                              runtime->to_json_text()};
}

std::expected<JsonValue::Object, OpenNapSettingsError>
open_nap_settings_json_map(const OpenNapSettings& settings) {
  auto texts = encode_open_nap_settings(settings);
  if (!texts) {
    return std::unexpected(std::move(texts.error()));
  }
  JsonValue::Object merged;
  for (const std::string* text : {&texts->listeners, &texts->runtime}) {
    auto tree = JsonValue::from_json_text(*text);
    if (!tree || tree->if_object() == nullptr) {
      return std::unexpected(OpenNapSettingsError::of(Kind::InvalidSettings));
    }
    for (auto& [key, value] : *tree->if_object()) {
      merged.insert_or_assign(key, std::move(value));
    }
  }
  return merged;
}

} // namespace kestrum
