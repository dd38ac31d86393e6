/*
 * Picks a command's family, or the way it ends, from its type, route and text encoding alone,
 * before any payload is read.
 */
#include "links/link_command_table.hpp"

namespace kestrum {

LinkCommandRoute route_link_command(std::uint16_t type, const LinkCommandOrigin& origin) noexcept {
  const LinkCommandRow* row = link_command_row(type);
  if (row == nullptr) {
    return kInvalidLinkCommandRoute;
  }
  const bool broadcast = origin.route == kLinkRouteBroadcast;
  bool taken = false;
  switch (row->routes) {
  case LinkRoutes::Any:
    taken = true;
    break;
  case LinkRoutes::NotBroadcast:
    taken = !broadcast;
    break;
  case LinkRoutes::BroadcastOnly:
    taken = broadcast;
    break;
  case LinkRoutes::None:
    break;
  }
  // From here on a grant can only be withdrawn: a relayed AccountRow command passes Any above,
  // then ends as NotExecuted.
  if (origin.route == kLinkRouteRelayed && !row->relayed_taken) {
    taken = false;
  }
  if (origin.text == kLinkTextUnset && row->text_needed) {
    taken = false;
  }
  return taken ? LinkCommandRoute{row->family} : row->off_route;
}

} // namespace kestrum
