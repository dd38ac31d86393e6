/*
 * Maps one settings record to the values the live cells hold, and numbers the cells so that
 * threads can tell their cached copies apart. Each *_from_settings function copies out one area
 * and changes nothing, so it can be called again after every apply. The login policy takes two
 * steps: new_login_policy checks the unregistered level and fills a base, then
 * derive_runtime_limits overwrites the rest from the record. The cell counter is the one piece of
 * shared state here.
 */
#include "settings/live_settings_cells.hpp"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "encoding/utf8.hpp"

namespace kestrum {

std::uint64_t live_cell_detail::next_cell_id() noexcept {
  // Starts at 1 because a ThreadCopy holding 0 has cached nothing yet. Relaxed order is enough:
  // the numbers only have to differ, and no other data is published through them.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// An absent value and a stored 0 both give "0", so the text cannot tell them apart.
[[nodiscard]] std::string count_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format_int(*value).str() : std::string("0");
}

} // namespace

std::expected<LoginPolicy, OpenNapSettingsError>
new_login_policy(std::uint64_t revision, bool allow_unregistered, ProtocolLocale locale,
                 std::optional<std::string> common_password, UserLevel unregistered_level) {
  // User itself passes; only a level above it is refused, before any policy exists.
  if (outranks(unregistered_level, UserLevel::User)) {
    return std::unexpected(OpenNapSettingsError::of(OpenNapSettingsError::Kind::InvalidSettings));
  }
  LoginPolicy policy;
  policy.revision = revision;
  policy.allow_unregistered = allow_unregistered;
  policy.protocol_locale = locale;
  policy.common_password = std::move(common_password);
  policy.unregistered_level = unregistered_level;
  // A base value whatever the locale; derive_runtime_limits replaces it with the record's consent.
  policy.consent = default_consent_settings(ProtocolLanguage::Japanese);
  return policy;
}

std::expected<LoginPolicy, OpenNapSettingsError>
derive_runtime_limits(const OpenNapRuntimeSettings& s, std::uint64_t revision) {
  auto policy = new_login_policy(revision, s.allow_unregistered, s.protocol_locale,
                                 s.common_password, s.unregistered_level);
  if (!policy) {
    return policy;
  }
  policy->server_fqdn = s.server_fqdn;
  policy->server_label = s.display_name;
  policy->client_block_rules = s.client_block_rules;
  // A port list is set only while its switch is on, so a stored list stays without effect when
  // switched off. Switched on with no ports gives a present but empty list, which is not equal to
  // an absent one.
  if (s.block_transfer_port) {
    policy->refused_data_ports = s.blocked_transfer_ports;
  }
  if (s.enable_trap_port) {
    policy->refused_connecting_ports = s.trap_ports;
  }
  policy->login_message_sender = s.login_message_sender;
  policy->login_notice_body = s.login_notice_body;
  policy->login_notice_enabled = s.login_notice_enabled;
  policy->min_share_text = count_text(s.min_share_ban_files);
  // Shifting by 20 rounds down to whole MiB: 1572864 bytes (1.5 MiB) shows "1", and anything under
  // 1048576 bytes shows "0", like an unset minimum.
  policy->min_share_size_text =
      count_text(s.min_share_ban_bytes ? std::optional<std::uint64_t>(*s.min_share_ban_bytes >> 20)
                                       : std::nullopt);
  policy->max_share_text = count_text(s.share_per_user_cap);
  policy->motd = s.motd;
  policy->consent = s.consent;
  policy->protocol_language_name = s.protocol_language_name;
  return policy;
}

bool check_live_server_fqdn(std::string_view server_fqdn) noexcept {
  return !server_fqdn.empty() && encoding::is_printable_utf8(server_fqdn);
}

TransferRequestLimit transfer_request_limit_from_settings(const OpenNapRuntimeSettings& s) {
  // Filled by position, so the order must follow the members of TransferRequestLimit; two swapped
  // counts would still compile.
  return TransferRequestLimit{s.transfer_request_window_minutes, s.transfer_request_count,
                              s.transfer_request_block_duration, s.transfer_request_ban_minutes,
                              s.transfer_request_block_unit,     s.transfer_request_block_method,
                              s.transfer_request_limit_enabled};
}

ShareLimits share_limits_from_settings(const OpenNapRuntimeSettings& s) {
  return ShareLimits{s.share_per_user_cap, s.share_server_total_cap, s.share_search_paused,
                     s.block_allow_share, s.block_allow_share_admins};
}

KeywordAutojoin keyword_autojoin_from_settings(const OpenNapRuntimeSettings& s) {
  return KeywordAutojoin{s.keyword_file_autojoin_enabled, s.keyword_file_autojoin_prefix};
}

AnnouncementSettings announcement_from_settings(const OpenNapRuntimeSettings& s) {
  return AnnouncementSettings{s.announcement_sender,        s.announcement_body,
                              s.announcement_revision,      s.announcement_max_deliveries,
                              s.announcement_interval_days, s.announcement_enabled};
}

ChatFloodSettings chat_flood_from_settings(const OpenNapRuntimeSettings& s) {
  return ChatFloodSettings{s.chat_flood_window_seconds, s.chat_flood_same_message_count,
                           s.chat_flood_total_message_count, s.chat_flood_mute_minutes,
                           s.chat_flood_enabled};
}

LiveConsentCell make_live_consent_cell(ConsentSettings settings, std::string user_name) {
  return LiveConsentCell(
      std::make_shared<const LiveConsent>(LiveConsent{std::move(settings), std::move(user_name)}));
}

// Builds a new immutable object on each call, so a reader holding the previous pointer keeps its
// matching settings and name.
std::shared_ptr<const LiveConsent> live_consent_from_settings(const OpenNapRuntimeSettings& s) {
  return std::make_shared<const LiveConsent>(LiveConsent{s.consent, s.login_message_sender});
}

RuntimeLimits runtime_limits_from_settings(const OpenNapRuntimeSettings& s) {
  // fixed_limit and reveal are not set below and keep their initialisers.
  RuntimeLimits limits;
  limits.owner_result_cap = s.search_owner_result_cap;
  limits.remote_browse_limit = s.remote_browse_max_results;
  limits.default_results = s.search_default_results;
  limits.browse_limit =
      s.browse_max_results ? *s.browse_max_results : std::numeric_limits<std::uint64_t>::max();
  limits.browse_unlimited = !s.browse_max_results;
  limits.remote_search_limit = s.remote_search_max_results;
  // 0 is free to mean no limit, because a present limit is at least 1.
  limits.combined_query_rate_limit = s.combined_query_rate_limit.value_or(0);
  limits.remote_search_enabled = s.remote_search_enabled;
  return limits;
}

std::uint8_t live_password_minimum_length(const OpenNapRuntimeSettings& s) noexcept {
  return s.password_minimum_length_enabled ? s.password_minimum_length : std::uint8_t{0};
}

std::uint64_t local_to_global_word(const OpenNapRuntimeSettings& s) noexcept {
  std::uint64_t address = 0;
  if (s.local2global_external_address) {
    for (const std::uint8_t octet : *s.local2global_external_address) {
      address = (address << 8) | octet;
    }
  }
  // Four octets fill bits 0 to 31, so the flag in bit 32 cannot collide with them: the address
  // above gives 0x1CB007105 with the flag set. The 1 must be 64 bits wide, as shifting a 32-bit
  // int by 32 is undefined.
  const std::uint64_t word = (s.local2global_moderator_only ? std::uint64_t{1} << 32 : 0) | address;
  return word;
}

} // namespace kestrum
