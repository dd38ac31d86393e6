#pragma once

// The documents of the settings pages, built from the stored OpenNap settings: what a
// GET answers and what a successful PUT of the same page answers again. Pure and
// thread-safe; the caller writes them with settings_document_text and the revision.
//
// Members not named here are copied. An optional limit that is off shows its switch off
// and, in place of its number, the built-in figure a page offers when it is switched on
// again: per-owner result cap 1000, combined query rate 6, browse and remote browse
// 10000. The login page says whether a common password is in force and whether one is
// kept, never the password. The listener page lists the configured endpoints in stored
// order. The channel page takes the policy's members (policyRevision, the three caps,
// creation, anonymous identity and cap) from the channel runtime policy row.

#include <string>
#include <vector>

#include "documents/admin_api/channel_documents.hpp"
#include "documents/admin_api/limit_documents.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "documents/admin_api/status_documents.hpp"
#include "dyndns/local_ipv6.hpp"
#include "settings/channel_runtime_policy.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

struct DetectedExternalAddress;

// {"revision", members} of the page `Build` makes from the settings.
template <auto Build>
[[nodiscard]] std::string page_document_text(const OpenNapSettings& settings) {
  return admin_api::settings_document_text(settings.revision, Build(settings.runtime));
}

inline constexpr std::uint32_t kShownOwnerResultCap = 1000;
inline constexpr std::uint32_t kShownCombinedQueryRate = 6;
inline constexpr std::uint32_t kShownBrowseMaxResults = 10000;

[[nodiscard]] admin_api::LoginSettingsDocument login_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::SearchSettingsDocument search_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ConsoleSettingsDocument console_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ListenerSettingsDocument listener_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ShareLimitSettingsDocument share_limit_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::PrivateMessageSettingsDocument
private_message_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ClientBlocklistSettingsDocument
client_blocklist_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::TransferRequestSettingsDocument
transfer_request_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::BanSettingsDocument ban_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::UpnpSettingsDocument upnp_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ChannelSettingsDocument
channel_settings_document(const OpenNapRuntimeSettings& s, const ChannelRuntimePolicy& policy);
// `wallop_server_bans`: the live operator-notice switch, not a stored value.
[[nodiscard]] admin_api::LoggingSettingsDocument logging_settings_document(const OpenNapRuntimeSettings& s,
                                                                           bool wallop_server_bans);
[[nodiscard]] admin_api::MsgServSettingsDocument msgserv_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ProtocolLanguageDocument
protocol_language_document(const OpenNapRuntimeSettings& s);
// `endpoint` as stored (also when empty); `defaultEndpoint` empty, as none is built in.
[[nodiscard]] admin_api::UpdateCheckSettingsDocument
update_check_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::MinimumShareSettingsDocument
minimum_share_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ExtendedReportSettingsDocument
extended_report_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::StartupBrowserSettingsDocument
startup_browser_settings_document(const OpenNapRuntimeSettings& s);
// `fragments` and `denied`: copies of the live deny lists, in list order.
[[nodiscard]] admin_api::UserIdBlacklistDocument
user_id_blacklist_document(const OpenNapRuntimeSettings& s, std::vector<std::string> fragments);
[[nodiscard]] admin_api::PasswordRulesSettingsDocument
password_rules_settings_document(const OpenNapRuntimeSettings& s, std::vector<std::string> denied);

// The external address document: the detected IPv4 address (none while 0) with the
// state and source of its detection, the local IPv6 answer (`local`, none before the
// first selection: "unknown") and what the IPv6 check saw, and whether the two IPv6
// addresses differ; "service" is the dynamic DNS provider's origin.
[[nodiscard]] admin_api::ExternalAddressDocument
external_address_document(const DetectedExternalAddress& detected,
                          const std::optional<LocalIpv6Status>& local, const ObservedIpv6& observed);

} // namespace kestrum
