#pragma once

// The management routes of the administration API, all behind the authentication
// middleware.
//
// Lists (GET; query: cursor, limit, filter, sort, direction, local, remote):
//   /api/v1/admin/users/online       "online"
//   /api/v1/admin/users/registered   "registered"
//   /api/v1/admin/linked-servers     "links"
//   /api/v1/admin/bans               "bans"
//   /api/v1/admin/channels           "channels"
// Each answers {"rows", "nextCursor", "totalCount", "observedAtUtc"}; an unreadable
// query the plain-text query refusal (400); a failed check 400 with the list error word
// (management_list_query.hpp); a cursor whose data changed 400 "expired_cursor"; a
// failed computation, or a cursor that cannot be issued, 503 "management_unavailable".
// The computation runs on the blocking-work pool.
//
// Registered accounts, by `{id}` in any of the four UUID text forms:
//   PUT, DELETE /api/v1/admin/users/registered/{id}/friend  200 {"isFriend":bool};
//       404 "registered_user_not_found"; 503 "friend_membership_unavailable"
//   DELETE /api/v1/admin/users/registered/{id}              delete the account
//   PUT /api/v1/admin/users/registered/{id}/level           {"level": u8}; 5 and above
//       400 "invalid_user_level"
// The last two answer 200 {"ok":true}, 404 "registered_user_not_found", 409
// "registered_user_mutation_rejected" or 503 "registered_user_mutation_unavailable".
// Bans (POST, the ban command as the console user, audited "admin.ban.add" /
// "admin.ban.remove" with the mask):
//   /api/v1/admin/bans        {username, ipAddress, durationSecs, reason}: 201 {"ok":true};
//       400 "invalid_ban_target" / "invalid_ban_duration" / "invalid_ban_reason"
//       (ban_requests.hpp; a default duration out of range also gives the second, audited
//       as rejected); 409 "ban_exists"; 503 "ban_unavailable"
//   /api/v1/admin/bans/unban  {username, ipAddress, reason}: 200 {"ok":true}; 400
//       "invalid_ban_target"; 404 "ban_not_found"; 503 "ban_removal_unavailable"
// Online users, in batches (user_action_requests.hpp; any fault 400
// "invalid_user_action" before any user is touched):
//   POST /api/v1/admin/users/online/actions  {action, names, level, reason}: 200
//       {"results":[{"name","result"}...]} in request order, each name's result word;
//       each step audited ("admin.user.*", "admin.ban.add" for the bans, toggles with
//       their new state)
// Registered accounts, in batches and one at a time:
//   POST /api/v1/admin/users/registered/actions  {action, ids, level, reason}: 200
//       {"results":[{"id","result"}...]} in request order (the ids hyphenated, lower
//       case); delete and setLevel as the single routes; the bans name the stored name
//       ("<name>!*") or last address and disconnect no one; toggles audited with their
//       new state. Any fault 400 "invalid_user_action" first.
//   POST /api/v1/admin/users/registered  {username, password, level 1..4}: 201
//       {"generatedPassword": text or null, "ok": true}; other levels 400
//       "invalid_user_level"; else the answers of the single routes. A generated
//       password is audited as "admin.password.generated" (never its text).
// Linked servers:
//   POST /api/v1/admin/linked-servers/disconnect  {hostname, port}: 204 closed; 404
//       "linked_server_not_found"; 409 "linked_server_not_linked"; 503
//       "linked_servers_unavailable"; audited "admin.link.disconnect" with the host name
// Channels (the channel commands as the console user; not audited):
//   POST /api/v1/admin/channels/registered    {name, topic, private, minLevel,
//       memberLimit (100 when absent), anonymous, moderated, topicChangeable}: 201
//       {"channel": name}; a name lacking "#" gets one when the channel settings prefix it
//   PUT /api/v1/admin/channels/registered     the same body, the name as sent: 200; a
//       live channel that is not registered is changed live only
//   DELETE /api/v1/admin/channels/registered  {name}: 200
//   The answers of channel_mutation_response below; a topic whose join frame would
//   exceed the payload limit 400 {"error":"payload_too_large","limit","size"} first.
//   PUT /api/v1/admin/channels/{id}/motd      {motd}, {id} the channel in any ASCII
//       case: 200 {"channel": stored name}; the same size refusal; 404
//       "channel_not_found"; 503 "channel_motd_unavailable"; an {id} that is not UTF-8
//       400 in plain text "Invalid URL: Invalid UTF-8 in `id`"
// A path id that is no UUID answers 400 in plain text "Invalid URL: Cannot parse `id`
// with value `<text>`: UUID parsing failed: <fault>"; a request without an
// administrator 401 with an empty body before its body is read.

#include "admin/admin_router.hpp"
#include "admin/management/management_state.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter management_list_router(ManagementState state);
[[nodiscard]] AdminRouter registered_user_router(ManagementState state);
[[nodiscard]] AdminRouter ban_router(ManagementState state);
[[nodiscard]] AdminRouter online_user_router(ManagementState state);
[[nodiscard]] AdminRouter registered_user_action_router(ManagementState state);
[[nodiscard]] AdminRouter linked_server_router(ManagementState state);
[[nodiscard]] AdminRouter channel_router(ManagementState state);

// Done: `success_status` with {"ok":true}; NotFound 404 "registered_user_not_found";
// Rejected 409 "registered_user_mutation_rejected"; else 503
// "registered_user_mutation_unavailable".
[[nodiscard]] AdminResponse registered_user_outcome_response(ManagementOutcome outcome,
                                                             unsigned success_status);

// Done: `success_status` with {"channel": name}; Invalid 400 "invalid_channel"; Exists
// 409 "channel_exists"; NotFound 404 "channel_not_found"; TooMany 409
// "too_many_channels"; Conflict 409 "channel_conflict"; Unavailable 503
// "channel_unavailable"; refused 409 {"error":"channel_rejected","message": text or null}.
[[nodiscard]] AdminResponse channel_mutation_response(const ChannelMutationOutcome& outcome,
                                                      unsigned success_status);

// Every group.
[[nodiscard]] AdminRouter management_router(ManagementState state);

} // namespace kestrum
