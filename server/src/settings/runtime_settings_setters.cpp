#include "settings/runtime_settings_setters.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/network_address.hpp"
#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/frames/frame.hpp"
#include "settings/refused_setting.hpp"
#include "texts/login_welcome.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kMaxCount16 = 65535;
constexpr std::size_t kMaxForceInviteChars = 32;
constexpr std::size_t kMaxDisplayNameChars = 253;
constexpr std::size_t kMaxLanguageNameChars = 64;

[[nodiscard]] bool in_count_range(std::uint64_t value) noexcept {
  return value >= 1 && value <= kMaxCount16;
}

[[nodiscard]] bool passes_user_name_rule(const OpenNapRuntimeSettings& settings,
                                         std::string_view name) {
  return validate_user_name(name, settings.allow_two_byte_username).has_value();
}

// Whether the greeting can be sent with `name` to a client of either text encoding.
[[nodiscard]] bool welcome_frames_fit(std::string_view name, std::uint64_t max_payload) {
  if (max_payload > protocol::kWireMaxPayload) {
    return false;
  }
  for (const bool utf8 : {false, true}) {
    if (!build_login_welcome_frames(name, name, utf8, static_cast<std::size_t>(max_payload))) {
      return false;
    }
  }
  return true;
}

[[nodiscard]] bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const encoding::Utf8Step step = encoding::read_utf8_step(text, pos);
    if (step.valid && is_unicode_white_space(step.code_point)) {
      return true;
    }
    pos += step.length;
  }
  return false;
}

[[nodiscard]] bool is_language_name_character(char c) noexcept {
  return encoding::is_ascii_alnum(c) || c == '-' || c == '_';
}

// The first white-space separated word of `text`.
[[nodiscard]] std::string_view first_word(std::string_view text) {
  text = trim_white_space(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const encoding::Utf8Step step = encoding::read_utf8_step(text, pos);
    if (step.valid && is_unicode_white_space(step.code_point)) {
      break;
    }
    pos += step.length;
  }
  return text.substr(0, pos);
}

// The first `count` bytes of `bytes` as lower-case hexadecimal digits.
[[nodiscard]] std::string hex_prefix(std::string_view bytes, std::size_t count) {
  return encoding::lower_hex(bytes.substr(0, count));
}

} // namespace

ServerNameCheck check_server_name(std::string_view name, std::uint64_t max_payload) {
  if (name.empty()) {
    return ServerNameCheck::Empty;
  }
  if (!encoding::is_printable_utf8(name)) {
    return ServerNameCheck::ControlCharacter;
  }
  if (name.find('"') != std::string_view::npos) {
    return ServerNameCheck::Quote;
  }
  if (!encoding::encode_cp932(name)) {
    return ServerNameCheck::NotCp932;
  }
  if (!welcome_frames_fit(name, max_payload)) {
    return ServerNameCheck::FramesTooLarge;
  }
  return ServerNameCheck::Accepted;
}

RuntimeSettingsResult new_runtime_settings(RuntimeSettingsCore core) {
  if (!in_count_range(core.max_payload)) {
    return refused_setting(stored_key<&RuntimeDocument::max_payload>(), core.max_payload);
  }
  if (!in_count_range(core.max_sessions)) {
    return refused_setting(stored_key<&RuntimeDocument::max_sessions>(), core.max_sessions);
  }
  if (core.login_timeout.is_zero()) {
    return refused_setting(stored_key<&RuntimeDocument::login_timeout_millis>(), 0);
  }
  if (!welcome_frames_fit(core.server_fqdn, core.max_payload)) {
    return refused_text_setting(stored_key<&RuntimeDocument::server_fqdn>(), core.server_fqdn);
  }
  if (outranks(core.unregistered_level, UserLevel::User)) {
    return refused_setting(stored_key<&RuntimeDocument::unregistered_level>(),
                           static_cast<std::uint64_t>(core.unregistered_level));
  }
  const ProtocolLanguage language = protocol_language(core.protocol_locale);
  OpenNapRuntimeSettings settings;
  settings.endpoints = std::move(core.listeners.endpoints);
  settings.extra_endpoints = std::move(core.listeners.extra_endpoints);
  settings.max_sessions = core.max_sessions;
  settings.max_payload = core.max_payload;
  settings.login_timeout = core.login_timeout;
  settings.server_fqdn = std::move(core.server_fqdn);
  settings.protocol_locale = core.protocol_locale;
  settings.allow_unregistered = core.allow_unregistered;
  settings.retained_common_password_hash = core.common_password;
  settings.common_password = std::move(core.common_password);
  settings.unregistered_level = core.unregistered_level;
  settings.consent = default_consent_settings(language);
  settings.force_invite_command =
      std::string(first_word(lookup_protocol_text(ProtocolTextKey::INVITE_ALIAS, language).text()));
  return settings;
}

RuntimeSettingsResult default_open_nap_settings(std::string_view server_name) {
  const auto any_address = parse_ip_address("0.0.0.0");
  RuntimeSettingsCore core;
  core.listeners.endpoints.push_back(ListenerEndpoint{*any_address, 8888});
  core.max_sessions = 1000;
  core.max_payload = 65535;
  core.login_timeout = SettingsDuration{60, 0};
  core.server_fqdn = std::string(server_name);
  core.protocol_locale = ProtocolLocale::Japanese;
  core.allow_unregistered = false;
  core.unregistered_level = UserLevel::User;
  auto settings = new_runtime_settings(std::move(core));
  if (!settings) {
    return settings;
  }
  const std::optional<std::string> uuid = random_uuid_v4();
  if (!uuid) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::Encryption));
  }
  return apply_console_username(std::move(*settings), "Console-" + hex_prefix(*uuid, 4));
}

RuntimeSettingsResult apply_listener_ports(OpenNapRuntimeSettings settings, ListenerPlan listeners,
                                           std::uint64_t max_sessions,
                                           SettingsDuration login_timeout) {
  if (!in_count_range(max_sessions) || login_timeout.is_zero()) {
    return invalid_settings();
  }
  // The stored listener document must load again: a list the loaders refuse would stop
  // the server at its next start.
  const auto& endpoints = listeners.endpoints;
  if (endpoints.empty()) {
    return invalid_settings();
  }
  for (auto it = endpoints.begin(); it != endpoints.end(); ++it) {
    if (it->port == 0 || std::find(endpoints.begin(), it, *it) != it) {
      return invalid_settings();
    }
  }
  settings.endpoints = std::move(listeners.endpoints);
  settings.extra_endpoints = std::move(listeners.extra_endpoints);
  settings.max_sessions = max_sessions;
  settings.login_timeout = login_timeout;
  return settings;
}

RuntimeSettingsResult apply_server_fqdn(OpenNapRuntimeSettings settings, std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (check_server_name(trimmed, settings.max_payload) != ServerNameCheck::Accepted) {
    return invalid_settings();
  }
  settings.server_fqdn = std::string(trimmed);
  return settings;
}

RuntimeSettingsResult apply_console_username(OpenNapRuntimeSettings settings,
                                             std::string_view name) {
  if (!passes_user_name_rule(settings, name)) {
    return refused_text_setting(stored_key<&RuntimeDocument::console_username>(), name);
  }
  settings.console_username = std::string(name);
  return settings;
}

RuntimeSettingsResult apply_login_settings(OpenNapRuntimeSettings settings,
                                           bool allow_unregistered, UserLevel unregistered_level,
                                           bool common_password_on,
                                           std::optional<std::string_view> new_password) {
  if (outranks(unregistered_level, UserLevel::User)) {
    return invalid_settings();
  }
  std::optional<AccountStoreError> hashing_failure;
  const PasswordHasher hasher = [&hashing_failure](std::string_view password) {
    auto hashed = hash_password(password);
    if (!hashed) {
      hashing_failure = std::move(hashed.error());
      return std::optional<std::string>();
    }
    if (!password_hash_has_current_params(*hashed)) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*hashed));
  };
  CommonPasswordSettings current;
  if (settings.common_password) {
    current.document = CommonEntrancePasswordDocument::required(*settings.common_password);
  }
  current.retained_hash = settings.retained_common_password_hash;
  auto next = set_common_entrance_password(current, common_password_on, new_password, hasher);
  if (!next) {
    if (hashing_failure) {
      return std::unexpected(std::move(*hashing_failure));
    }
    return invalid_settings();
  }
  const std::string* in_force = next->document.password_hash();
  settings.common_password =
      in_force != nullptr ? std::optional<std::string>(*in_force) : std::nullopt;
  settings.retained_common_password_hash = std::move(next->retained_hash);
  settings.allow_unregistered = allow_unregistered;
  settings.unregistered_level = unregistered_level;
  return settings;
}

RuntimeSettingsResult apply_login_notice(OpenNapRuntimeSettings settings, bool enabled,
                                         std::string_view sender, std::string_view body) {
  if (!passes_user_name_rule(settings, sender)) {
    return refused_text_setting(stored_key<&RuntimeDocument::login_message_sender>(), sender);
  }
  settings.login_notice_enabled = enabled;
  settings.login_message_sender = std::string(sender);
  settings.login_notice_body = std::string(body);
  return settings;
}

RuntimeSettingsResult apply_announcement_settings(OpenNapRuntimeSettings settings, bool enabled,
                                                  std::uint16_t interval_days,
                                                  std::uint32_t max_deliveries,
                                                  std::string_view sender, std::string_view body) {
  if (interval_days == 0 || max_deliveries == 0 || !passes_user_name_rule(settings, sender)) {
    return invalid_settings();
  }
  settings.announcement_enabled = enabled;
  settings.announcement_interval_days = interval_days;
  settings.announcement_max_deliveries = max_deliveries;
  settings.announcement_sender = std::string(sender);
  settings.announcement_body = std::string(body);
  return settings;
}

RuntimeSettingsResult apply_update_check_settings(OpenNapRuntimeSettings settings, bool enabled,
                                                  std::string_view endpoint) {
  // An empty endpoint is kept empty: no update service is built in, so the check stays
  // off until an operator names one. Data roots made by earlier builds hold the old
  // built-in placeholder on the reserved documentation domain, which nothing answers:
  // it reads as none, so those servers stop calling it too.
  constexpr std::string_view kRetiredPlaceholder = "https://example.com/api/v1/check";
  std::string_view trimmed = trim_white_space(endpoint);
  if (trimmed == kRetiredPlaceholder) {
    trimmed = {};
  }
  if (!trimmed.empty() && !trimmed.starts_with("https://")) {
    return refused_text_setting(stored_key<&RuntimeDocument::update_check_endpoint>(), endpoint);
  }
  settings.update_check_enabled = enabled;
  settings.update_check_endpoint = std::string(trimmed);
  return settings;
}

RuntimeSettingsResult apply_client_block_rules(OpenNapRuntimeSettings settings,
                                               std::vector<ClientBlockRule> rules) {
  if (!validate_client_block_rules(rules)) {
    return refused_setting(stored_key<&RuntimeDocument::client_block_rules>());
  }
  settings.client_block_rules = std::move(rules);
  return settings;
}

bool is_reserved_force_invite_word(std::string_view lowered) noexcept {
  // Every chat command word, and the ">point" channel shortcut.
  return lowered == "point" ||
         std::find(protocol::kChatCommandWords.begin(), protocol::kChatCommandWords.end(),
                   lowered) != protocol::kChatCommandWords.end();
}

RuntimeSettingsResult apply_force_invite_command(OpenNapRuntimeSettings settings,
                                                 std::string_view command) {
  const std::string_view trimmed = trim_white_space(command);
  if (!trimmed.empty()) {
    if (utf8_char_count(trimmed) > kMaxForceInviteChars || has_white_space(trimmed) ||
        trimmed.front() == '>' || trimmed.front() == '~' ||
        is_reserved_force_invite_word(encoding::unicode_lowercase(trimmed))) {
      return refused_text_setting(stored_key<&RuntimeDocument::invite_alias>(), command);
    }
  }
  settings.force_invite_command = std::string(trimmed);
  return settings;
}

RuntimeSettingsResult apply_display_name(OpenNapRuntimeSettings settings, std::string_view name) {
  std::string display(trim_white_space(name));
  std::replace(display.begin(), display.end(), ' ', '_');
  if (!display.empty() &&
      (check_server_name(display, settings.max_payload) != ServerNameCheck::Accepted ||
       utf8_char_count(display) > kMaxDisplayNameChars)) {
    return invalid_settings();
  }
  settings.display_name = std::move(display);
  return settings;
}

OpenNapRuntimeSettings apply_protocol_language_name(OpenNapRuntimeSettings settings,
                                                    std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  const bool usable = !trimmed.empty() && trimmed.size() <= kMaxLanguageNameChars &&
                      std::all_of(trimmed.begin(), trimmed.end(), is_language_name_character);
  settings.protocol_language_name = usable ? std::string(trimmed) : std::string();
  return settings;
}

RuntimeSettingsResult apply_force_enter_rules(OpenNapRuntimeSettings settings,
                                              ForceEnterSettings force_enter) {
  if (!validate_force_enter_settings(force_enter)) {
    return refused_setting(stored_key<&RuntimeDocument::force_enter>());
  }
  settings.force_enter = std::move(force_enter);
  return settings;
}

RuntimeSettingsResult apply_chat_flood_settings(OpenNapRuntimeSettings settings, bool enabled,
                                                std::uint32_t window_seconds,
                                                std::uint32_t same_message_count,
                                                std::uint32_t total_message_count,
                                                std::uint32_t mute_minutes) {
  const std::pair<std::string_view, std::uint32_t> counts[] = {
      {stored_key<&RuntimeDocument::chat_flood_window_seconds>(), window_seconds},
      {stored_key<&RuntimeDocument::chat_flood_same_message_count>(), same_message_count},
      {stored_key<&RuntimeDocument::chat_flood_total_message_count>(), total_message_count},
      {stored_key<&RuntimeDocument::chat_flood_mute_minutes>(), mute_minutes},
  };
  for (const auto& [key, count] : counts) {
    if (count == 0) {
      return refused_setting(key, 0);
    }
  }
  settings.chat_flood_enabled = enabled;
  settings.chat_flood_window_seconds = window_seconds;
  settings.chat_flood_same_message_count = same_message_count;
  settings.chat_flood_total_message_count = total_message_count;
  settings.chat_flood_mute_minutes = mute_minutes;
  return settings;
}

OpenNapRuntimeSettings apply_keyword_autojoin(OpenNapRuntimeSettings settings, bool enabled,
                                              std::string_view prefix) {
  settings.keyword_file_autojoin_enabled = enabled;
  settings.keyword_file_autojoin_prefix = std::string(prefix);
  return settings;
}

OpenNapRuntimeSettings apply_motd(OpenNapRuntimeSettings settings, std::string_view motd) {
  settings.motd = std::string(motd);
  return settings;
}

RuntimeSettingsResult apply_vwb_backup_settings(OpenNapRuntimeSettings settings,
                                                VwbBackupSettings backup) {
  if (validate_vwb_backup_settings(backup)) {
    return invalid_settings();
  }
  settings.side.vwb_backup = std::move(backup);
  return settings;
}

RuntimeSettingsResult apply_local2global(OpenNapRuntimeSettings settings, bool moderator_only,
                                         std::optional<Ipv4Octets> external_address) {
  if (external_address && !is_public_external_address(*external_address)) {
    return invalid_settings();
  }
  settings.local2global_moderator_only = moderator_only;
  settings.local2global_external_address = external_address;
  return settings;
}

RuntimeSettingsResult apply_consent_settings(OpenNapRuntimeSettings settings,
                                             ConsentSettings consent) {
  auto validated = validate_consent_settings(std::move(consent));
  if (!validated) {
    return invalid_settings();
  }
  settings.consent = std::move(*validated);
  return settings;
}

bool is_public_external_address(const Ipv4Octets& octets) noexcept {
  IpAddress address;
  std::copy(octets.begin(), octets.end(), address.octets.begin());
  return address.v4_number() != 0 && !is_local_network_address(address);
}

} // namespace kestrum
