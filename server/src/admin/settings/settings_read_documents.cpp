#include "admin/settings/settings_read_documents.hpp"

#include <utility>

#include "core/network_address.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/provider_requests.hpp"

namespace kestrum {

admin_api::LoginSettingsDocument login_settings_document(const OpenNapRuntimeSettings& s) {
  admin_api::LoginSettingsDocument d;
  d.allow_unregistered = s.allow_unregistered;
  d.allow_two_byte_username = s.allow_two_byte_username;
  d.multi_login_enabled = s.side.multi_login;
  d.unregistered_level = s.unregistered_level == UserLevel::Leech
                             ? UnregisteredLoginLevel::Leech
                             : UnregisteredLoginLevel::User;
  d.common_password_enabled = s.common_password.has_value();
  d.common_password_set = s.retained_common_password_hash.has_value();
  return d;
}

admin_api::SearchSettingsDocument search_settings_document(const OpenNapRuntimeSettings& s) {
  admin_api::SearchSettingsDocument d;
  d.search_default_results = s.search_default_results;
  d.search_per_owner_result_cap_enabled = s.search_owner_result_cap.has_value();
  d.search_per_owner_result_cap = s.search_owner_result_cap.value_or(kShownOwnerResultCap);
  d.remote_search_enabled = s.remote_search_enabled;
  d.remote_search_max_results = s.remote_search_max_results;
  d.combined_query_rate_limit_enabled = s.combined_query_rate_limit.has_value();
  d.combined_query_rate_limit = s.combined_query_rate_limit.value_or(kShownCombinedQueryRate);
  d.browse_max_results_enabled = s.browse_max_results.has_value();
  d.browse_max_results = s.browse_max_results.value_or(kShownBrowseMaxResults);
  d.remote_browse_max_results_enabled = s.remote_browse_max_results.has_value();
  d.remote_browse_max_results = s.remote_browse_max_results.value_or(kShownBrowseMaxResults);
  return d;
}

admin_api::ConsoleSettingsDocument console_settings_document(const OpenNapRuntimeSettings& s) {
  return {s.console_username, s.console_speed};
}

admin_api::ListenerSettingsDocument listener_settings_document(const OpenNapRuntimeSettings& s) {
  admin_api::ListenerSettingsDocument d;
  for (const ListenerEndpoint& endpoint : s.endpoints) {
    d.endpoints.push_back({ip_address_text(endpoint.address), endpoint.port});
  }
  d.max_sessions = s.max_sessions;
  d.login_timeout_seconds = s.login_timeout.seconds;
  d.max_connections_per_ip = s.max_connections_per_ip;
  d.max_new_logins_per_minute = s.new_logins_per_minute;
  d.reconnect_cooldown_enabled = s.reconnect_cooldown_enabled;
  d.listen_ipv6 = s.side.listen_ipv6;
  return d;
}

admin_api::ClientBlocklistSettingsDocument
client_blocklist_settings_document(const OpenNapRuntimeSettings& s) {
  return {s.client_block_rules};
}

admin_api::ChannelSettingsDocument channel_settings_document(const OpenNapRuntimeSettings& s,
                                                             const ChannelRuntimePolicy& policy) {
  admin_api::ChannelSettingsDocument d;
  for_each_member_pair(kChannelPolicyFields,
                       [&](auto kept, auto shown) { d.*shown = policy.*kept; });
  for_each_member_pair(kChannelForceEnterFields,
                       [&](auto kept, auto shown) { d.*shown = s.force_enter.*kept; });
  for_each_member_pair(kChannelRuntimeFields, [&](auto kept, auto shown) { d.*shown = s.*kept; });
  for_each_member_pair(kChannelFloodFields, [&](auto kept, auto shown) { d.*shown = s.*kept; });
  d.invite_alias = s.force_invite_command;
  return d;
}

admin_api::LoggingSettingsDocument logging_settings_document(const OpenNapRuntimeSettings& s,
                                                             bool wallop_server_bans) {
  return {s.retention_days, wallop_server_bans};
}

admin_api::ProtocolLanguageDocument protocol_language_document(const OpenNapRuntimeSettings& s) {
  return {s.protocol_language_name};
}

admin_api::UpdateCheckSettingsDocument
update_check_settings_document(const OpenNapRuntimeSettings& s) {
  admin_api::UpdateCheckSettingsDocument d;
  d.enabled = s.update_check_enabled;
  d.endpoint = s.update_check_endpoint;
  return d;
}

admin_api::UserIdBlacklistDocument user_id_blacklist_document(const OpenNapRuntimeSettings& s,
                                                              std::vector<std::string> fragments) {
  return {s.user_id_blacklist_enabled, std::move(fragments)};
}

admin_api::PasswordRulesSettingsDocument
password_rules_settings_document(const OpenNapRuntimeSettings& s, std::vector<std::string> denied) {
  return {s.password_minimum_length_enabled, s.password_minimum_length, std::move(denied)};
}

admin_api::ExternalAddressDocument
external_address_document(const DetectedExternalAddress& detected,
                          const std::optional<LocalIpv6Status>& local, const ObservedIpv6& observed) {
  using admin_api::ExternalAddressSource;
  using admin_api::ExternalAddressStatus;
  using admin_api::Ipv6ObservedState;
  using admin_api::Ipv6State;
  admin_api::ExternalAddressDocument d;
  d.service = std::string(kSkerrowProviderOrigin);
  if (const std::uint32_t address = detected.reported_address->load(); address != 0) {
    d.address = ip_address_text(IpAddress::from_v4_number(address));
  }
  switch (detected.lookup_status.load()) {
  case 1:
    d.status = ExternalAddressStatus::Succeeded;
    break;
  case 2:
    d.status = ExternalAddressStatus::Failed;
    break;
  default:
    d.status = ExternalAddressStatus::NotYet;
    break;
  }
  switch (detected.reported_source.load()) {
  case 1:
    d.source = ExternalAddressSource::Skerrow;
    break;
  case 2:
    d.source = ExternalAddressSource::Upnp;
    break;
  default:
    break;
  }
  const auto v6_text = [](const std::array<std::uint8_t, 16>& octets) {
    return ip_address_text(IpAddress{IpAddress::Family::V6, octets});
  };
  d.ipv6_state = Ipv6State::Unknown;
  if (local) {
    switch (local->state) {
    case LocalIpv6Status::State::Available:
      d.ipv6 = v6_text(local->address);
      d.ipv6_state = Ipv6State::Available;
      break;
    case LocalIpv6Status::State::None:
      d.ipv6_state = Ipv6State::None;
      break;
    case LocalIpv6Status::State::NotListening:
      d.ipv6_state = Ipv6State::NotListening;
      break;
    case LocalIpv6Status::State::Unsupported:
      d.ipv6_state = Ipv6State::Unsupported;
      break;
    }
  }
  switch (observed.kind) {
  case ObservedIpv6::Kind::NotYet:
    d.ipv6_observed_state = Ipv6ObservedState::NotYet;
    break;
  case ObservedIpv6::Kind::NoRoute:
    d.ipv6_observed_state = Ipv6ObservedState::Unreachable;
    break;
  case ObservedIpv6::Kind::Observed:
    d.ipv6_observed = v6_text(observed.address);
    d.ipv6_observed_state = Ipv6ObservedState::Observed;
    break;
  }
  d.ipv6_mismatch = local && local->state == LocalIpv6Status::State::Available &&
                    observed.kind == ObservedIpv6::Kind::Observed && observed.address != local->address;
  return d;
}

} // namespace kestrum
