#pragma once

// Where a command of a linked server goes, by its type and by how it reached this server
// (LinkCommandOrigin::route), before anything of its payload is read:
//
//   any route      channel commands (402, 403, 410, 422-424, 430, 612, 614, 700, 820,
//                  823, 824, 826, 829, 8111, 8112, 8114, 8116-8118, 10204, 10205,
//                  10207-10212); 8009, 8010; 8021, 8022, 8030; 8033; the transfer
//                  requests 203, 500, 608, 609, the queue-limit report 619 and direct
//                  browse 640, 641 (whose families refuse a broadcast themselves);
//                  8020 when neither the route nor the text encoding is unset
//   not broadcast  750, 8002, 8034 (a broadcast: Answered), 10120 (NotExecuted), 205
//                  (Dropped, "KESTRUM_LINK_PRIVATE_MESSAGE_DROPPED error_id=broadcast-route"),
//                  211, 8018, 8019
//   broadcast only 200, the privileged commands (606, 610, 611, 613, 622, 623, 625, 627,
//                  628, 652, 701, 753, 8124, 10200, 10203), 703, 8017, 10502-10504; 8028
//                  (another route: Answered); 8031 and 8032 run addressed too, and a
//                  relayed one is Answered
//   642            NotExecuted, no line
//   anything else, and a type above on a route it does not take: Executed after
//                  "KESTRUM_LINK_SHARE_DROPPED error_id=invalid-command-route"
// A relayed route (inside an 8007) counts as addressed except for 8020, 8031 and 8032.
//
// Pure; thread-safe.

#include <cstdint>
#include <string_view>

#include "links/link_command_origin.hpp"

namespace kestrum {

enum class LinkCommandFamily : std::uint8_t {
  None,            // ends with the route's outcome and line
  Channel,         // channel commands
  ChannelState,    // 8009, 8010
  ServerBans,      // 8021, 8022, 8030
  ConfigVariable,  // 8033
  AccountRow,      // 8020
  Transfer,        // 203, 500, 608, 609
  QueueLimit,      // 619
  DirectBrowse,    // 640, 641
  ServerPing,      // 750
  TimedNote,       // 8002
  UserMessage,     // 8034
  PingAll,         // 10120
  PrivateMessage,  // 205
  Browse,          // 211
  ShareResults,    // 8018, 8019
  Search,          // 200
  Privileged,      // the sender-checked commands
  DataPort,        // 703
  StateUpdate,     // 8017
  ChannelText,     // 8028
  BlockList,       // 8031, 8032
  MsgServ,         // 10502-10504
};

struct LinkCommandRoute {
  LinkCommandFamily family = LinkCommandFamily::None;
  // For LinkCommandFamily::None: the outcome, and the line written first ("<event>
  // error_id=<error_id>"; no event: none).
  LinkCommandOutcome outcome = LinkCommandOutcome::NotExecuted;
  std::string_view event{};
  std::string_view error_id{};
};

[[nodiscard]] LinkCommandRoute route_link_command(std::uint16_t message_type,
                                                  const LinkCommandOrigin& origin) noexcept;

} // namespace kestrum
