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
#include <tuple>
#include <vector>

#include "core/member_pointer.hpp"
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

// The channel page's members that the channel runtime policy holds (the policy's member
// first), those that the force-enter settings hold, and those that the runtime settings
// hold as they are: the page shows them copied, and a saved page is taken back through
// the same tables. The chat-flood members are shown copied too; a save takes them
// through the chat-flood setter, which checks them together.
inline constexpr std::tuple kChannelPolicyFields{
    MemberPair{&ChannelRuntimePolicy::revision,
               &admin_api::ChannelSettingsDocument::policy_revision},
    MemberPair{&ChannelRuntimePolicy::max_channels_per_user,
               &admin_api::ChannelSettingsDocument::user_channel_membership_cap},
    MemberPair{&ChannelRuntimePolicy::max_channels_total,
               &admin_api::ChannelSettingsDocument::server_channel_count_cap},
    MemberPair{&ChannelRuntimePolicy::max_channel_public_bytes,
               &admin_api::ChannelSettingsDocument::channel_message_byte_limit},
    MemberPair{&ChannelRuntimePolicy::allow_dynamic_create,
               &admin_api::ChannelSettingsDocument::channel_creation_enabled},
    MemberPair{&ChannelRuntimePolicy::anonymous_leech_identity,
               &admin_api::ChannelSettingsDocument::anonymous_leech_identity},
    MemberPair{&ChannelRuntimePolicy::anonymous_user_cap,
               &admin_api::ChannelSettingsDocument::anonymous_user_cap},
};
inline constexpr std::tuple kChannelForceEnterFields{
    MemberPair{&ForceEnterSettings::enabled,
               &admin_api::ChannelSettingsDocument::force_enter_enabled},
    MemberPair{&ForceEnterSettings::confinement_enabled,
               &admin_api::ChannelSettingsDocument::force_enter_confinement_enabled},
    MemberPair{&ForceEnterSettings::membership_gate_enabled,
               &admin_api::ChannelSettingsDocument::force_enter_membership_gate_enabled},
    MemberPair{&ForceEnterSettings::exclude_from_membership_gate,
               &admin_api::ChannelSettingsDocument::force_enter_exclude_from_membership_gate},
    MemberPair{&ForceEnterSettings::rules, &admin_api::ChannelSettingsDocument::force_enter_rules},
};
inline constexpr std::tuple kChannelRuntimeFields{
    MemberPair{&OpenNapRuntimeSettings::show_operators,
               &admin_api::ChannelSettingsDocument::show_operators},
    MemberPair{&OpenNapRuntimeSettings::channel_rtf_enabled,
               &admin_api::ChannelSettingsDocument::channel_rtf_enabled},
    MemberPair{&OpenNapRuntimeSettings::prepend_channel_hash,
               &admin_api::ChannelSettingsDocument::prepend_channel_hash},
    MemberPair{&OpenNapRuntimeSettings::listall_for_users,
               &admin_api::ChannelSettingsDocument::listall_for_users},
    MemberPair{&OpenNapRuntimeSettings::keyword_file_autojoin_enabled,
               &admin_api::ChannelSettingsDocument::keyword_file_autojoin_enabled},
    MemberPair{&OpenNapRuntimeSettings::keyword_file_autojoin_prefix,
               &admin_api::ChannelSettingsDocument::keyword_file_autojoin_prefix},
    MemberPair{&OpenNapRuntimeSettings::chat_timestamp,
               &admin_api::ChannelSettingsDocument::chat_timestamp},
    MemberPair{&OpenNapRuntimeSettings::channel_log_enabled,
               &admin_api::ChannelSettingsDocument::channel_log_enabled},
    MemberPair{&OpenNapRuntimeSettings::channel_log_retention_days,
               &admin_api::ChannelSettingsDocument::channel_log_retention_days},
};

inline constexpr std::tuple kChannelFloodFields{
    MemberPair{&OpenNapRuntimeSettings::chat_flood_enabled,
               &admin_api::ChannelSettingsDocument::chat_flood_enabled},
    MemberPair{&OpenNapRuntimeSettings::chat_flood_window_seconds,
               &admin_api::ChannelSettingsDocument::chat_flood_window_seconds},
    MemberPair{&OpenNapRuntimeSettings::chat_flood_same_message_count,
               &admin_api::ChannelSettingsDocument::chat_flood_same_message_count},
    MemberPair{&OpenNapRuntimeSettings::chat_flood_total_message_count,
               &admin_api::ChannelSettingsDocument::chat_flood_total_message_count},
    MemberPair{&OpenNapRuntimeSettings::chat_flood_mute_minutes,
               &admin_api::ChannelSettingsDocument::chat_flood_mute_minutes},
};

inline constexpr std::uint32_t kShownOwnerResultCap = 1000;
inline constexpr std::uint32_t kShownCombinedQueryRate = 6;
inline constexpr std::uint32_t kShownBrowseMaxResults = 10000;

[[nodiscard]] admin_api::LoginSettingsDocument login_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::SearchSettingsDocument search_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ConsoleSettingsDocument console_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ListenerSettingsDocument listener_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ClientBlocklistSettingsDocument
client_blocklist_settings_document(const OpenNapRuntimeSettings& s);
[[nodiscard]] admin_api::ChannelSettingsDocument
channel_settings_document(const OpenNapRuntimeSettings& s, const ChannelRuntimePolicy& policy);
// `wallop_server_bans`: the live operator-notice switch, not a stored value.
[[nodiscard]] admin_api::LoggingSettingsDocument logging_settings_document(const OpenNapRuntimeSettings& s,
                                                                           bool wallop_server_bans);
[[nodiscard]] admin_api::ProtocolLanguageDocument
protocol_language_document(const OpenNapRuntimeSettings& s);
// `endpoint` as stored (also when empty); `defaultEndpoint` empty, as none is built in.
[[nodiscard]] admin_api::UpdateCheckSettingsDocument
update_check_settings_document(const OpenNapRuntimeSettings& s);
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
