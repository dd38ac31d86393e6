#pragma once

// The registered session runtime's TransferStatus: what a client reports about
// its transfers (218 to 221, 8112) and its question for a user's transfer figures
// (8113).
//
//   218 to 221, 8112  parse_transfer_status (protocol/shares/transfer_status.hpp). A report that
//                     does not parse (an 8112 with fewer than four words) answers
//                     WRONG_NUMBER_OF_ARGUMENTS as one 404, nothing for a requester with
//                     ERROR notices off. Otherwise the counters change
//                     (SessionRegistry::update_transfer_counters, a Leech's as anyone's:
//                     the ruling is said there)
//                     and the linked servers are told that the
//                     user's transfer state changed (LinkHook::queue_user_update). The
//                     answer is empty.
//   8113              user_statistics_reply for the payload's name, with the requester's
//                     ERROR mode.
// A requester that is gone gets the empty list. Completes with Completed.
//
// A registered user's 219 (download finished) costs `transferRequesterCost` and 221
// (upload finished) earns `transferSharerReward`, while points are on
// (apply_registered_point_delta); a Leech's neither.

#include <cstddef>
#include <optional>
#include <string_view>

#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

// The answer to 8113 for `name_bytes` (in the requester's encoding, decoded strictly):
//   local user  8113 "<name> <downloads> <uploads> <third> <fourth>": the user's stored
//               totals (transfer_totals_by_username, 0 without) plus the current
//               transfers of every terminal, saturating; the last two are the status
//               figures of the user's last 8112, -1 when absent;
//   otherwise   the not-online 404 (nothing when `quiet`); an undecodable name is not
//               online.
// The name is the one the registry holds, written strictly; none when it cannot be.
[[nodiscard]] std::optional<SessionReplyBlocks>
user_statistics_reply(const SessionRuntime& runtime, std::string_view name_bytes, bool utf8,
                      bool quiet);

[[nodiscard]] SessionEventHandler run_transfer_status_event;

} // namespace kestrum
