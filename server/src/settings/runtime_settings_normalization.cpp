#include "settings/runtime_settings_normalization.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "core/uuid.hpp"
#include "documents/listener_settings.hpp"
#include "documents/login_consent.hpp"
#include "documents/open_nap_settings.hpp"
#include "encoding/ascii_case.hpp"
#include "json/json_codec.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "settings/refused_setting.hpp"
#include "settings/role_labels.hpp"
#include "settings/runtime_document_fields.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

using Kind = OpenNapSettingsError::Kind;
using Result = std::expected<OpenNapSettings, OpenNapSettingsError>;

constexpr std::uint16_t kMaxListEntries = 256;
constexpr std::uint8_t kMaxConsoleSpeed = 10;
constexpr std::uint32_t kMaxCombinedQueryRate = 20;
constexpr std::uint16_t kDefaultExtendedReportPort = 1228;
constexpr std::uint64_t kMinStatsPushSecs = 15;
constexpr std::uint64_t kMaxStatsPushSecs = 300;
constexpr std::uint64_t kDefaultStatsPushSecs = 60;
constexpr std::uint64_t kMinBanTimeoutSecs = 60;
constexpr std::uint64_t kMaxBanTimeoutSecs = 2'147'483'647;
constexpr std::uint64_t kDefaultBanTimeoutSecs = 2'678'400;

void log_settings_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SETTINGS_DEGRADED").field("error_id", error_id).emit();
}

void log_invalid_stored(std::string_view event) {
  DiagnosticLine(event).field("error_id", "invalid-stored-settings").emit();
}

// The listener plan of the stored endpoints: each an address literal with a non-zero
// port, the list non-empty and without repeats.
[[nodiscard]] std::optional<ListenerPlan> stored_listener_plan(const ListenerDocument& document) {
  ListenerPlan plan;
  for (const EndpointDocument& stored : document.endpoints) {
    const std::optional<IpAddress> address = parse_ip_address(stored.address);
    if (!address || stored.port == 0) {
      return std::nullopt;
    }
    plan.endpoints.push_back(ListenerEndpoint{*address, stored.port});
  }
  if (plan.endpoints.empty()) {
    return std::nullopt;
  }
  for (auto it = plan.endpoints.begin(); it != plan.endpoints.end(); ++it) {
    if (std::find(plan.endpoints.begin(), it, *it) != it) {
      return std::nullopt;
    }
  }
  return plan;
}

[[nodiscard]] std::uint16_t new_logins_per_minute(const RuntimeDocument& document) noexcept {
  if (!document.max_new_logins_per_second) {
    return document.max_new_logins_per_minute;
  }
  const std::uint32_t per_minute = std::uint32_t{*document.max_new_logins_per_second} * 60U;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(per_minute, 65535U));
}

[[nodiscard]] bool has_current_hash(const std::optional<std::string>& hash) {
  return !hash || password_hash_has_current_params(*hash);
}

[[nodiscard]] bool nonzero_when_present(const std::optional<std::uint32_t>& value) noexcept {
  return !value || *value != 0;
}

// The force-invite command a stored document asks for, or none for the locale's word
// that the base record already holds.
[[nodiscard]] std::optional<std::string_view> stored_force_invite(const RuntimeDocument& document) {
  if (document.invite_alias) {
    return *document.invite_alias;
  }
  if (document.invite_aliases) {
    return document.invite_aliases->empty() ? std::string_view()
                                            : std::string_view(document.invite_aliases->front());
  }
  if (document.force_invite_command) {
    return *document.force_invite_command;
  }
  return std::nullopt;
}

// A stored value and the document key it is stored under.
struct StoredValue {
  std::string_view key;
  std::uint64_t value = 0;
};

// The first search or browse limit out of its range, in document order.
[[nodiscard]] std::optional<StoredValue> refused_search_limit(const RuntimeDocument& d) noexcept {
  if (d.search_default_results == 0) {
    return StoredValue{stored_key<&RuntimeDocument::search_default_results>(), 0};
  }
  if (!nonzero_when_present(d.search_owner_result_cap)) {
    return StoredValue{stored_key<&RuntimeDocument::search_owner_result_cap>(), 0};
  }
  if (d.remote_search_max_results == 0) {
    return StoredValue{stored_key<&RuntimeDocument::remote_search_max_results>(), 0};
  }
  if (d.combined_query_rate_limit &&
      (*d.combined_query_rate_limit < 1 || *d.combined_query_rate_limit > kMaxCombinedQueryRate)) {
    return StoredValue{stored_key<&RuntimeDocument::combined_query_rate_limit>(),
                       *d.combined_query_rate_limit};
  }
  if (!nonzero_when_present(d.browse_max_results)) {
    return StoredValue{stored_key<&RuntimeDocument::browse_max_results>(), 0};
  }
  if (!nonzero_when_present(d.remote_browse_max_results)) {
    return StoredValue{stored_key<&RuntimeDocument::remote_browse_max_results>(), 0};
  }
  return std::nullopt;
}

// The first settings key whose row refuses a stored value outside its range, with the
// value, in the rows' order.
[[nodiscard]] std::optional<StoredValue> first_refused_settings_key(const SettingsKeyValues& d) {
  std::optional<StoredValue> refused;
  for_each_settings_key([&](auto key) {
    if constexpr (key().load == KeyLoad::Refused) {
      const auto& value = d.*key().value;
      if (!refused && !in_key_range(key().range, value)) {
        refused = StoredValue{key().stored, key_number(value).value_or(0)};
      }
    }
  });
  return refused;
}

// `section: "key"`: a key of a stored section.
[[nodiscard]] std::string named_in(std::string_view section, std::string_view key) {
  std::string named(section);
  named += ": \"";
  named += key;
  named += '"';
  return named;
}

// InvalidStoredSettings naming the part of the stored sections that cannot be trusted.
[[nodiscard]] std::unexpected<OpenNapSettingsError> untrusted(std::string what) {
  OpenNapSettingsError error = OpenNapSettingsError::of(Kind::InvalidStoredSettings);
  error.refused = std::move(what);
  return std::unexpected(std::move(error));
}

} // namespace

std::optional<ServerId> parse_server_id(std::string_view text) {
  // parse_uuid takes the URN prefix in lower case only; a server id, in either case.
  if (text.size() == 45 && encoding::ascii_iequals(text.substr(0, 9), "urn:uuid:")) {
    text = text.substr(9);
  }
  const auto uuid = parse_uuid(text);
  if (!uuid || std::ranges::all_of(uuid->bytes, [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  return uuid->bytes;
}

Result normalize_runtime_document(const StoredSettingsSection& listeners,
                                  const StoredSettingsSection& runtime,
                                  const StoredSettingsSection& identity) {
  // Reading the stored state.
  if (listeners.revision != runtime.revision || identity.revision != 1) {
    return untrusted("revisions: open_nap_listeners " + std::to_string(listeners.revision) +
                     ", open_nap_runtime " + std::to_string(runtime.revision) +
                     ", server_identity " + std::to_string(identity.revision));
  }
  auto listener_document = json_from_text<ListenerDocument>(listeners.json_text);
  if (!listener_document) {
    return untrusted("open_nap_listeners: " + error_text(listener_document.error()));
  }
  auto read = deserialize_runtime_document(runtime.json_text);
  if (!read) {
    return untrusted("open_nap_runtime: " + error_text(read.error()));
  }
  const RuntimeDocument& d = *read;
  auto identity_document = json_from_text<IdentityDocument>(identity.json_text);
  if (!identity_document) {
    return untrusted("server_identity: " + error_text(identity_document.error()));
  }
  const std::optional<ServerId> server_id = parse_server_id(identity_document->server_id);
  if (!server_id) {
    return untrusted(named_in("server_identity", json_key_of<&IdentityDocument::server_id>(
                                                     IdentityDocument::json_type())));
  }
  std::optional<ListenerPlan> plan = stored_listener_plan(*listener_document);
  if (!plan) {
    return untrusted(named_in("open_nap_listeners", json_key_of<&ListenerDocument::endpoints>(
                                                        ListenerDocument::json_type())));
  }
  const std::uint16_t logins_per_minute = new_logins_per_minute(d);
  std::optional<std::string> common_password;
  if (const std::string* hash = d.common_password.password_hash()) {
    if (!password_hash_has_current_params(*hash)) {
      return untrusted(
          named_in("open_nap_runtime", stored_key<&RuntimeDocument::common_password>()));
    }
    common_password = *hash;
  }
  std::optional<UserLevel> unregistered_level = user_level_from_number(d.unregistered_level);
  if (!unregistered_level || outranks(*unregistered_level, UserLevel::User)) {
    // Only Leech and User may be given to unregistered users; anything else is repaired
    // like the other out-of-range values rather than stopping the server.
    log_settings_degraded("unregistered-level-out-of-range");
    unregistered_level = UserLevel::User;
  }

  // Building the record, each setter in turn.
  RuntimeSettingsCore core;
  core.listeners = std::move(*plan);
  core.max_sessions = d.max_sessions;
  core.max_payload = d.max_payload;
  core.login_timeout = SettingsDuration::from_millis(d.login_timeout_millis);
  core.server_fqdn = d.server_fqdn;
  core.protocol_locale = d.protocol_locale;
  core.allow_unregistered = d.allow_unregistered;
  core.common_password = std::move(common_password);
  core.unregistered_level = *unregistered_level;
  auto s = new_runtime_settings(std::move(core));
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  // The settings keys as stored; the checks below refuse or repair them.
  static_cast<SettingsKeyValues&>(*s) = d;
  if (d.retained_common_password_hash) {
    if (!password_hash_has_current_params(*d.retained_common_password_hash)) {
      return refused_setting(stored_key<&RuntimeDocument::retained_common_password_hash>());
    }
    s->retained_common_password_hash = d.retained_common_password_hash;
  }
  if (d.max_connections_per_ip > kMaxConnectionsPerIp) {
    return refused_setting(stored_key<&RuntimeDocument::max_connections_per_ip>(),
                           d.max_connections_per_ip);
  }
  s->new_logins_per_minute = logins_per_minute;
  s->allow_two_byte_username = d.allow_two_byte_username;
  s = apply_console_username(std::move(*s), d.console_username);
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  if (d.console_speed > kMaxConsoleSpeed) {
    return refused_setting(stored_key<&RuntimeDocument::console_speed>(), d.console_speed);
  }
  s = apply_login_notice(std::move(*s), d.login_notice_enabled, d.login_message_sender,
                         d.login_notice_body);
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  s = apply_motd(std::move(*s), d.motd);
  if (d.max_ignore_list_entries > kMaxListEntries) {
    return refused_setting(stored_key<&RuntimeDocument::max_ignore_list_entries>(),
                           d.max_ignore_list_entries);
  }
  if (d.max_hotlist_entries > kMaxListEntries) {
    return refused_setting(stored_key<&RuntimeDocument::max_hotlist_entries>(),
                           d.max_hotlist_entries);
  }
  if (const std::optional<std::string_view> command = stored_force_invite(d)) {
    s = apply_force_invite_command(std::move(*s), *command);
  } else {
    const std::string locale_word = s->force_invite_command;
    s = apply_force_invite_command(std::move(*s), locale_word);
  }
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  if (const std::optional<StoredValue> limit = refused_search_limit(d)) {
    return refused_setting(limit->key, limit->value);
  }
  s = apply_client_block_rules(std::move(*s), d.client_block_rules);
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  if (d.retention_days == 0) {
    return refused_setting(stored_key<&RuntimeDocument::retention_days>(), 0);
  }
  s = apply_update_check_settings(std::move(*s), d.update_check_enabled, d.update_check_endpoint);
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  if (d.channel_log_retention_days == 0) {
    return refused_setting(stored_key<&RuntimeDocument::channel_log_retention_days>(), 0);
  }
  // A stored display name that the rule refuses is dropped without failing the load.
  if (auto named = apply_display_name(*s, d.display_name)) {
    s = std::move(named);
  }
  s = apply_protocol_language_name(std::move(*s), d.protocol_language_name);
  s->extended_report_port =
      d.extended_report_port == 0 ? kDefaultExtendedReportPort : d.extended_report_port;
  if (d.password_minimum_length == 0) {
    return refused_setting(stored_key<&RuntimeDocument::password_minimum_length>(), 0);
  }
  if (const std::optional<StoredValue> refused = first_refused_settings_key(d)) {
    return refused_setting(refused->key, refused->value);
  }
  s->transfer_request_block_method = TransferRequestBlockMethod::Block;
  s = apply_keyword_autojoin(std::move(*s), d.keyword_file_autojoin_enabled,
                             d.keyword_file_autojoin_prefix);
  s = apply_force_enter_rules(std::move(*s), d.force_enter);
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }

  // Degraded checks of the areas that fall back to approved values.
  s->local2global_external_address = d.local2global_external_address;
  if (d.local2global_external_address &&
      !is_public_external_address(*d.local2global_external_address)) {
    log_invalid_stored("OPENNAP_LOCAL2GLOBAL_DEGRADED");
    s->local2global_external_address.reset();
  }
  // Writes OPENNAP_CONSENT_DEGRADED itself when it falls back to the locale's defaults.
  s->consent = consent_settings_from_document(d.consent, protocol_language(d.protocol_locale));
  if (auto announced = apply_announcement_settings(
          *s, d.announcement_enabled, d.announcement_interval_days, d.announcement_max_deliveries,
          d.announcement_sender, d.announcement_body)) {
    s = std::move(announced);
  } else {
    log_invalid_stored("OPENNAP_ANNOUNCEMENT_DEGRADED");
    s = apply_announcement_settings(std::move(*s), false, 6, 1, kDefaultAnnouncementSender,
                                    d.announcement_body);
    if (!s) {
      throw std::logic_error("approved announcement defaults");
    }
  }
  s->announcement_revision = d.announcement_revision == 0 ? 1 : d.announcement_revision;
  if (auto labelled = apply_role_display_names(*s, d.role_display_names)) {
    s = std::move(labelled);
  } else {
    log_invalid_stored("OPENNAP_ROLE_LABELS_DEGRADED");
    s = apply_role_display_names(std::move(*s),
                                 RoleDisplayNames::from_labels(RoleDisplayNames::kDefaultLabels));
    if (!s) {
      throw std::logic_error("canonical role labels");
    }
  }

  s = apply_chat_flood_settings(std::move(*s), d.chat_flood_enabled, d.chat_flood_window_seconds,
                                d.chat_flood_same_message_count, d.chat_flood_total_message_count,
                                d.chat_flood_mute_minutes);
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  if (!has_current_hash(d.remote_admin_password_hash)) {
    return refused_setting(stored_key<&RuntimeDocument::remote_admin_password_hash>());
  }
  if (!d.allow_share) {
    s->share_search_paused = true;
  }

  s->stats_push_secs = d.stats_push_secs;
  if (d.stats_push_secs < kMinStatsPushSecs || d.stats_push_secs > kMaxStatsPushSecs) {
    log_settings_degraded("stats-push-out-of-range");
    s->stats_push_secs = kDefaultStatsPushSecs;
  }
  s->tcp_keepalive = d.tcp_keepalive;
  normalize_tuning_settings(s->tcp_keepalive);
  s->client_payload_limits = d.client_payload_limits;
  normalize_tuning_settings(s->client_payload_limits);
  s->server_liveness_probe = d.server_liveness_probe;
  normalize_tuning_settings(s->server_liveness_probe);
  s->xkp_hash_proof = d.xkp_hash_proof;
  normalize_tuning_settings(s->xkp_hash_proof);
  s->xkp_compression = d.xkp_compression;
  normalize_tuning_settings(s->xkp_compression);
  s->default_ban_timeout_secs = d.default_ban_timeout_secs;
  if (d.default_ban_timeout_secs < kMinBanTimeoutSecs ||
      d.default_ban_timeout_secs > kMaxBanTimeoutSecs) {
    log_settings_degraded("default-ban-timeout-out-of-range");
    s->default_ban_timeout_secs = kDefaultBanTimeoutSecs;
  }

  // The fields kept as stored, every check on them above having passed.
  for_each_member_pair(kRuntimeFieldsKeptAsStored, [&](auto settings_field, auto document_field) {
    (*s).*settings_field = d.*document_field;
  });
  return OpenNapSettings{std::move(*s), listeners.revision, *server_id};
}

} // namespace kestrum
