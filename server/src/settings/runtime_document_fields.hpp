#pragma once

// The runtime settings fields that the stored runtime document holds as they are: the
// encoder copies each into the document and the loader copies each back once the checks
// on the document have passed. A field the loader repairs, defaults or passes through a
// setter is not listed; both sides copy those by hand.

#include <tuple>
#include <utility>

#include "documents/open_nap_settings.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

template <class SettingsField, class DocumentField>
struct MirroredField {
  SettingsField OpenNapRuntimeSettings::*settings;
  DocumentField RuntimeDocument::*document;
};

#define KESTRUM_MIRRORED(name)                                                                     \
  MirroredField {                                                                                  \
    &OpenNapRuntimeSettings::name, &RuntimeDocument::name                                          \
  }

inline constexpr std::tuple kMirroredRuntimeFields{
    KESTRUM_MIRRORED(max_connections_per_ip),
    KESTRUM_MIRRORED(reconnect_cooldown_enabled),
    KESTRUM_MIRRORED(console_speed),
    KESTRUM_MIRRORED(max_ignore_list_entries),
    KESTRUM_MIRRORED(max_hotlist_entries),
    KESTRUM_MIRRORED(show_operators),
    KESTRUM_MIRRORED(old_op_say),
    KESTRUM_MIRRORED(search_default_results),
    KESTRUM_MIRRORED(search_owner_result_cap),
    KESTRUM_MIRRORED(remote_search_enabled),
    KESTRUM_MIRRORED(remote_search_max_results),
    KESTRUM_MIRRORED(combined_query_rate_limit),
    KESTRUM_MIRRORED(browse_max_results),
    KESTRUM_MIRRORED(remote_browse_max_results),
    KESTRUM_MIRRORED(retention_days),
    KESTRUM_MIRRORED(chat_timestamp),
    KESTRUM_MIRRORED(channel_log_enabled),
    KESTRUM_MIRRORED(channel_log_retention_days),
    KESTRUM_MIRRORED(enable_msgserv),
    KESTRUM_MIRRORED(user_id_blacklist_enabled),
    KESTRUM_MIRRORED(filename_blocklist_enabled),
    KESTRUM_MIRRORED(extended_report_enabled),
    KESTRUM_MIRRORED(extended_report_hide_small_or_hub),
    KESTRUM_MIRRORED(extended_report_true_stats),
    KESTRUM_MIRRORED(startup_browser_enabled),
    KESTRUM_MIRRORED(upnp_enabled),
    KESTRUM_MIRRORED(listall_for_users),
    KESTRUM_MIRRORED(password_minimum_length_enabled),
    KESTRUM_MIRRORED(password_minimum_length),
    KESTRUM_MIRRORED(private_message_byte_limit),
    KESTRUM_MIRRORED(transfer_request_limit_enabled),
    KESTRUM_MIRRORED(transfer_request_window_minutes),
    KESTRUM_MIRRORED(transfer_request_count),
    KESTRUM_MIRRORED(transfer_request_block_duration),
    KESTRUM_MIRRORED(transfer_request_block_unit),
    KESTRUM_MIRRORED(transfer_request_ban_minutes),
    KESTRUM_MIRRORED(share_per_user_cap),
    KESTRUM_MIRRORED(share_server_total_cap),
    KESTRUM_MIRRORED(channel_rtf_enabled),
    KESTRUM_MIRRORED(prepend_channel_hash),
    KESTRUM_MIRRORED(leech_history_persistence),
    KESTRUM_MIRRORED(local2global_moderator_only),
    KESTRUM_MIRRORED(allow_register),
    KESTRUM_MIRRORED(remote_admin_ok),
    KESTRUM_MIRRORED(remote_admin_password_hash),
    KESTRUM_MIRRORED(block_transfer_port),
    KESTRUM_MIRRORED(blocked_transfer_ports),
    KESTRUM_MIRRORED(enable_trap_port),
    KESTRUM_MIRRORED(trap_ports),
    KESTRUM_MIRRORED(min_share_ban_files),
    KESTRUM_MIRRORED(min_share_ban_bytes),
    KESTRUM_MIRRORED(min_share_leech_files),
    KESTRUM_MIRRORED(min_share_leech_bytes),
    KESTRUM_MIRRORED(min_share_grace_secs),
    KESTRUM_MIRRORED(min_share_ban_combination),
    KESTRUM_MIRRORED(min_share_leech_combination),
    KESTRUM_MIRRORED(block_allow_share),
    KESTRUM_MIRRORED(block_allow_share_admins),
    KESTRUM_MIRRORED(drop_search_results),
    KESTRUM_MIRRORED(drop_search_requests),
    KESTRUM_MIRRORED(drop_browse_results),
    KESTRUM_MIRRORED(drop_browse_requests),
};

#undef KESTRUM_MIRRORED

// Calls `copy(settings_member, document_member)` for each listed field.
template <class Copy>
constexpr void for_each_mirrored_runtime_field(Copy&& copy) {
  std::apply([&](const auto&... field) { (copy(field.settings, field.document), ...); },
             kMirroredRuntimeFields);
}

} // namespace kestrum
