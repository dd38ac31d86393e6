/*
 * Pairs members of the settings with the members of the same name in the stored document, at
 * compile time, so that code can walk a table instead of naming each field. The choice of table is
 * a decision about loading only, as encoding treats both alike. A field belongs in one of them:
 * listed in both, its stored value would also be copied back raw, beside the value the loader
 * works out by hand.
 */
#pragma once

// The runtime settings fields that the stored runtime document holds under the same name,
// in two tables. The encoder copies every field of both into the document. The loader
// copies the first table's back as they are, once the checks on the document have
// passed; the second table's it repairs, defaults or passes through a setter by hand.
// A field of neither table (a value the document holds in another form) is copied by
// hand both ways.

#include <tuple>

#include "core/member_pointer.hpp"
#include "documents/open_nap_settings.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// A member name cannot be passed to a function, hence a macro. KESTRUM_RUNTIME_FIELD(max_sessions)
// becomes MemberPair{&OpenNapRuntimeSettings::max_sessions, &RuntimeDocument::max_sessions}. Both
// structs must have a member of that name, so renaming it in one of them alone stops the build
// here. The macro is undefined after the tables, which keeps it out of the files that include this
// header.
#define KESTRUM_RUNTIME_FIELD(name)                                                                \
  MemberPair {                                                                                     \
    &OpenNapRuntimeSettings::name, &RuntimeDocument::name                                          \
  }

// A tuple, since pointers to members of different types cannot share an array; the element types
// are deduced from the list. A field may stay here only while its stored value can be used
// unchanged. Once it needs a repair, a computed default or a setter on loading, it has to move to
// the table below. The sort of value does not settle this: remote_admin_password_hash is copied as
// stored, while retained_common_password_hash is in the other table.
inline constexpr std::tuple kRuntimeFieldsKeptAsStored{
    KESTRUM_RUNTIME_FIELD(max_connections_per_ip),
    KESTRUM_RUNTIME_FIELD(reconnect_cooldown_enabled),
    KESTRUM_RUNTIME_FIELD(console_speed),
    KESTRUM_RUNTIME_FIELD(max_ignore_list_entries),
    KESTRUM_RUNTIME_FIELD(max_hotlist_entries),
    KESTRUM_RUNTIME_FIELD(show_operators),
    KESTRUM_RUNTIME_FIELD(old_op_say),
    KESTRUM_RUNTIME_FIELD(search_default_results),
    KESTRUM_RUNTIME_FIELD(search_owner_result_cap),
    KESTRUM_RUNTIME_FIELD(remote_search_enabled),
    KESTRUM_RUNTIME_FIELD(remote_search_max_results),
    KESTRUM_RUNTIME_FIELD(combined_query_rate_limit),
    KESTRUM_RUNTIME_FIELD(browse_max_results),
    KESTRUM_RUNTIME_FIELD(remote_browse_max_results),
    KESTRUM_RUNTIME_FIELD(retention_days),
    KESTRUM_RUNTIME_FIELD(chat_timestamp),
    KESTRUM_RUNTIME_FIELD(channel_log_enabled),
    KESTRUM_RUNTIME_FIELD(channel_log_retention_days),
    KESTRUM_RUNTIME_FIELD(user_id_blacklist_enabled),
    KESTRUM_RUNTIME_FIELD(filename_blocklist_enabled),
    KESTRUM_RUNTIME_FIELD(listall_for_users),
    KESTRUM_RUNTIME_FIELD(password_minimum_length_enabled),
    KESTRUM_RUNTIME_FIELD(password_minimum_length),
    KESTRUM_RUNTIME_FIELD(channel_rtf_enabled),
    KESTRUM_RUNTIME_FIELD(prepend_channel_hash),
    KESTRUM_RUNTIME_FIELD(local2global_moderator_only),
    KESTRUM_RUNTIME_FIELD(allow_register),
    KESTRUM_RUNTIME_FIELD(remote_admin_ok),
    KESTRUM_RUNTIME_FIELD(remote_admin_password_hash),
    KESTRUM_RUNTIME_FIELD(block_transfer_port),
    KESTRUM_RUNTIME_FIELD(blocked_transfer_ports),
    KESTRUM_RUNTIME_FIELD(enable_trap_port),
    KESTRUM_RUNTIME_FIELD(trap_ports),
    KESTRUM_RUNTIME_FIELD(block_allow_share),
    KESTRUM_RUNTIME_FIELD(block_allow_share_admins),
    KESTRUM_RUNTIME_FIELD(drop_search_results),
    KESTRUM_RUNTIME_FIELD(drop_search_requests),
    KESTRUM_RUNTIME_FIELD(drop_browse_results),
    KESTRUM_RUNTIME_FIELD(drop_browse_requests),
};

// Adding a field here covers only the way into the document. The loader needs its own step for it,
// or the value is saved but not taken back at the next load. role_display_names shows why a plain
// copy is not enough: apply_role_display_names refuses an empty or repeated label, and a copy
// would bring one in unnoticed. The reserved keys stored beside the labels have no entry in either
// table, as they are computed from the labels.
inline constexpr std::tuple kRuntimeFieldsCheckedOnLoad{
    KESTRUM_RUNTIME_FIELD(server_fqdn),
    KESTRUM_RUNTIME_FIELD(max_sessions),
    KESTRUM_RUNTIME_FIELD(max_payload),
    KESTRUM_RUNTIME_FIELD(console_username),
    KESTRUM_RUNTIME_FIELD(protocol_locale),
    KESTRUM_RUNTIME_FIELD(allow_unregistered),
    KESTRUM_RUNTIME_FIELD(retained_common_password_hash),
    KESTRUM_RUNTIME_FIELD(allow_two_byte_username),
    KESTRUM_RUNTIME_FIELD(login_notice_enabled),
    KESTRUM_RUNTIME_FIELD(login_message_sender),
    KESTRUM_RUNTIME_FIELD(login_notice_body),
    KESTRUM_RUNTIME_FIELD(motd),
    KESTRUM_RUNTIME_FIELD(force_invite_command),
    KESTRUM_RUNTIME_FIELD(client_block_rules),
    KESTRUM_RUNTIME_FIELD(update_check_enabled),
    KESTRUM_RUNTIME_FIELD(update_check_endpoint),
    KESTRUM_RUNTIME_FIELD(display_name),
    KESTRUM_RUNTIME_FIELD(protocol_language_name),
    KESTRUM_RUNTIME_FIELD(keyword_file_autojoin_enabled),
    KESTRUM_RUNTIME_FIELD(keyword_file_autojoin_prefix),
    KESTRUM_RUNTIME_FIELD(force_enter),
    KESTRUM_RUNTIME_FIELD(local2global_external_address),
    KESTRUM_RUNTIME_FIELD(announcement_enabled),
    KESTRUM_RUNTIME_FIELD(announcement_interval_days),
    KESTRUM_RUNTIME_FIELD(announcement_max_deliveries),
    KESTRUM_RUNTIME_FIELD(announcement_sender),
    KESTRUM_RUNTIME_FIELD(announcement_body),
    KESTRUM_RUNTIME_FIELD(announcement_revision),
    KESTRUM_RUNTIME_FIELD(role_display_names),
    KESTRUM_RUNTIME_FIELD(chat_flood_enabled),
    KESTRUM_RUNTIME_FIELD(chat_flood_window_seconds),
    KESTRUM_RUNTIME_FIELD(chat_flood_same_message_count),
    KESTRUM_RUNTIME_FIELD(chat_flood_total_message_count),
    KESTRUM_RUNTIME_FIELD(chat_flood_mute_minutes),
    KESTRUM_RUNTIME_FIELD(stats_push_secs),
    KESTRUM_RUNTIME_FIELD(tcp_keepalive),
    KESTRUM_RUNTIME_FIELD(client_payload_limits),
    KESTRUM_RUNTIME_FIELD(server_liveness_probe),
    KESTRUM_RUNTIME_FIELD(xkp_hash_proof),
    KESTRUM_RUNTIME_FIELD(xkp_compression),
};

#undef KESTRUM_RUNTIME_FIELD

} // namespace kestrum
