/*
 * Picks a command's route from its type, its route kind and, for one type, its text setting,
 * without touching the payload. Channel types are matched first, then a switch settles the types
 * with rules of their own. What remains goes to one of two helpers: one for types that refuse a
 * broadcast, one for types that need it. The second also catches unknown types. The result either
 * names a family to run or carries a final outcome with family None.
 */
#include "linked_commands/link_command_routing.hpp"

#include <algorithm>
#include <array>

namespace kestrum {

namespace {

using F = LinkCommandFamily;
using O = LinkCommandOutcome;

constexpr auto kChannelTypes = std::to_array<std::uint16_t>({
    402, 403, 410, 422, 423, 424, 430, 612, 614, 700, 820, 823, 824, 826, 829, 8111, 8112,
    8114, 8116, 8117, 8118, 10204, 10205, 10207, 10208, 10209, 10210, 10211, 10212,
});

// Consulted only by broadcast_only, so these types end as an invalid route when they arrive
// addressed or relayed.
constexpr auto kPrivilegedTypes = std::to_array<std::uint16_t>({
    606, 610, 611, 613, 622, 623, 625, 627, 628, 652, 701, 753, 8124, 10200, 10203,
});

// A linear search, so the lists need no particular order.
template <std::size_t N>
constexpr bool among(const std::array<std::uint16_t, N>& types, std::uint16_t type) {
  return std::ranges::find(types, type) != types.end();
}

constexpr LinkCommandRoute family(F f) { return LinkCommandRoute{f}; }
constexpr LinkCommandRoute ending(O outcome, std::string_view event = {},
                                  std::string_view error_id = {}) {
  return LinkCommandRoute{F::None, outcome, event, error_id};
}
constexpr LinkCommandRoute invalid_route() {
  return ending(O::Executed, "KESTRUM_LINK_SHARE_DROPPED", "invalid-command-route");
}

// The family of a type that runs on any route but a broadcast.
LinkCommandRoute addressed_only(std::uint16_t type, bool broadcast) {
  F f = F::None;
  // What a broadcast of the type ends with. For example, 750 sent to this server gives ServerPing,
  // while a broadcast 750 gives family None with Answered and no log line.
  O on_broadcast = O::Executed;
  switch (type) {
  case 750:
    f = F::ServerPing;
    on_broadcast = O::Answered;
    break;
  case 8002:
    f = F::TimedNote;
    on_broadcast = O::Answered;
    break;
  case 8034:
    f = F::UserMessage;
    on_broadcast = O::Answered;
    break;
  case 10120:
    f = F::PingAll;
    on_broadcast = O::NotExecuted;
    break;
  case 205:
    // Returns early because this ending carries its own event and error id, which the shared
    // return at the bottom cannot express.
    if (broadcast) {
      return ending(O::Dropped, "KESTRUM_LINK_PRIVATE_MESSAGE_DROPPED", "broadcast-route");
    }
    return family(F::PrivateMessage);
  case 211:
    return broadcast ? invalid_route() : family(F::Browse);
  case 8018:
  case 8019:
    return broadcast ? invalid_route() : family(F::ShareResults);
  default:
    return invalid_route();
  }
  return broadcast ? ending(on_broadcast) : family(f);
}

// The family of a type that runs only as a broadcast.
LinkCommandRoute broadcast_only(std::uint16_t type, bool broadcast) {
  F f = F::None;
  if (type == 200) {
    f = F::Search;
  } else if (among(kPrivilegedTypes, type)) {
    f = F::Privileged;
  } else if (type == 703) {
    f = F::DataPort;
  } else if (type == 8017) {
    f = F::StateUpdate;
  } else if (type >= 10502 && type <= 10504) {
    f = F::MsgServ;
  } else if (type == 8028) {
    // Off a broadcast this type ends quietly as Answered instead of reaching the invalid route
    // below.
    return broadcast ? family(F::ChannelText) : ending(O::Answered);
  } else {
    return invalid_route();
  }
  return broadcast ? family(f) : invalid_route();
}

} // namespace

LinkCommandRoute route_link_command(std::uint16_t type, const LinkCommandOrigin& origin) noexcept {
  // A relayed command is not a broadcast here, so it passes as addressed unless a case below tests
  // for it.
  const bool broadcast = origin.route == kLinkRouteBroadcast;
  if (among(kChannelTypes, type)) {
    return family(F::Channel);
  }
  switch (type) {
  case 8009:
  case 8010:
    return family(F::ChannelState);
  case 8021:
  case 8022:
  case 8030:
    return family(F::ServerBans);
  case 8033:
    return family(F::ConfigVariable);
  case 8020:
    // Either condition alone is enough to stop the command, and it ends without a log line.
    if (origin.route == kLinkRouteRelayed || origin.text == kLinkTextUnset) {
      return ending(O::NotExecuted);
    }
    return family(F::AccountRow);
  case 203:
  case 500:
  case 608:
  case 609:
    return family(F::Transfer);
  case 619:
    return family(F::QueueLimit);
  case 640:
  case 641:
    return family(F::DirectBrowse);
  case 642:
    return ending(O::NotExecuted);
  case 8031:
  case 8032:
    if (origin.route == kLinkRouteRelayed) {
      return ending(O::Answered);
    }
    return family(F::BlockList);
  case 750:
  case 8002:
  case 8034:
  case 10120:
  case 205:
  case 211:
  case 8018:
  case 8019:
    return addressed_only(type, broadcast);
  default:
    // Unknown types end up here too and get the invalid route, whichever way they came.
    return broadcast_only(type, broadcast);
  }
}

} // namespace kestrum
