/*
 * Checks how a link command's type number and the route it came by select a handling family, or an
 * outcome when no family takes it. The first test fixes chosen pairs of type and route by hand.
 * The second walks the whole 16-bit range and compares the routing function, the row lookup and
 * the lane lookup with each other, so the three cannot drift apart.
 */
#include "links/link_command_table.hpp"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum::link_command_table_test {

using F = LinkCommandFamily;
using O = LinkCommandOutcome;

constexpr std::uint8_t kA = kLinkRouteAddressed;
constexpr std::uint8_t kB = kLinkRouteBroadcast;
constexpr std::uint8_t kR = kLinkRouteRelayed;

// One expected routing. The outcome and error_id are compared just when the family is None, so
// rows that name a family leave them empty.
struct RouteCase {
  std::uint16_t type;
  std::uint8_t route;
  // Some types depend on the text as well as the route: 8020 with its text unset ends as
  // NotExecuted even when addressed, while 8028 still reaches ChannelText as a broadcast.
  std::uint8_t text;
  F family;
  O outcome; // when family is None
  std::string_view error_id;
};

TEST(LinkCommandRouting, EachTypeGoesToItsFamilyOnTheRoutesItTakes) {
  const RouteCase cases[] = {
      // Any route.
      {402, kB, 1, F::Channel, {}, {}},
      {10212, kA, 1, F::Channel, {}, {}},
      {8009, kA, 1, F::ChannelState, {}, {}},
      {8033, kB, 1, F::ConfigVariable, {}, {}},
      {203, kB, 1, F::Transfer, {}, {}}, // the family refuses the broadcast
      {619, kA, 1, F::QueueLimit, {}, {}},
      {641, kR, 1, F::DirectBrowse, {}, {}},
      {8020, kA, 0, F::AccountRow, {}, {}},
      {8020, kA, kLinkTextUnset, F::None, O::NotExecuted, {}},
      {8020, kR, 1, F::None, O::NotExecuted, {}},
      {8112, kB, 1, F::Channel, {}, {}},
      {8117, kR, 1, F::Channel, {}, {}},
      {8030, kR, 1, F::ServerBans, {}, {}},
      // Not as a broadcast.
      {205, kA, 1, F::PrivateMessage, {}, {}},
      {205, kR, 1, F::PrivateMessage, {}, {}},
      {205, kB, 1, F::None, O::Dropped, "broadcast-route"},
      {750, kB, 1, F::None, O::Answered, {}},
      {8034, kB, 1, F::None, O::Answered, {}},
      {8034, kA, 1, F::UserMessage, {}, {}},
      {10120, kB, 1, F::None, O::NotExecuted, {}},
      {10120, kA, 1, F::PingAll, {}, {}},
      {211, kB, 1, F::None, O::Executed, "invalid-command-route"},
      {8002, kR, 1, F::TimedNote, {}, {}},
      {8002, kB, 1, F::None, O::Answered, {}},
      {8019, kA, 1, F::ShareResults, {}, {}},
      {8018, kB, 1, F::None, O::Executed, "invalid-command-route"},
      // Only as a broadcast.
      {610, kB, 1, F::OperatorCommand, {}, {}},
      {610, kA, 1, F::None, O::Executed, "invalid-command-route"},
      {200, kR, 1, F::None, O::Executed, "invalid-command-route"},
      {10503, kB, 1, F::MsgServ, {}, {}},
      {8028, kA, 1, F::None, O::Answered, {}},
      {8028, kB, kLinkTextUnset, F::ChannelText, {}, {}},
      {703, kR, 1, F::None, O::Executed, "invalid-command-route"},
      {8031, kA, 1, F::BlockList, {}, {}},
      {8032, kR, 1, F::None, O::Answered, {}},
      // The rest.
      {642, kA, 1, F::None, O::NotExecuted, {}},
      {642, kB, 1, F::None, O::NotExecuted, {}},
      {10501, kB, 1, F::None, O::Executed, "invalid-command-route"},
      {9999, kA, 1, F::None, O::Executed, "invalid-command-route"},
  };
  for (const RouteCase& c : cases) {
    const LinkCommandRoute route = route_link_command(c.type, LinkCommandOrigin{c.route, c.text, 5, 9});
    EXPECT_EQ(route.family, c.family) << c.type << " route " << int(c.route);
    // For a command that reaches a family the other two fields of the route are left unchecked.
    if (c.family == F::None) {
      EXPECT_EQ(route.outcome, c.outcome) << c.type << " route " << int(c.route);
      EXPECT_EQ(route.error_id, c.error_id) << c.type << " route " << int(c.route);
    }
  }
}

// Every type, on every route, finds its row or none, and the lane the receive loop asks
// is that row's: a type without a row ends as invalid and is no command; one with a row
// goes to its family or ends as the row says off its routes.
TEST(LinkCommandRouting, EveryTypeFindsItsRowOrNone) {
  // The counter is wider than the type on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would not end.
  for (std::uint32_t number = 0; number <= 0xFFFF; ++number) {
    const auto type = static_cast<std::uint16_t>(number);
    const LinkCommandRow* row = link_command_row(type);
    // Fatal, because the lane is dereferenced below for types that have a row.
    ASSERT_EQ(link_command_lane(type).has_value(), row != nullptr) << type;
    for (const std::uint8_t route : {kA, kB, kR}) {
      const LinkCommandRoute routed = route_link_command(type, LinkCommandOrigin{route, 1, 5, 9});
      if (row == nullptr) {
        EXPECT_EQ(routed, kInvalidLinkCommandRoute) << type;
        continue;
      }
      EXPECT_EQ(*link_command_lane(type), row->lane) << type;
      // A row may refuse some routes, so either its family or its whole off_route value is right.
      // Which routes it refuses is left to the table in the test above.
      EXPECT_TRUE(routed.family == row->family || routed == row->off_route) << type;
    }
  }
  // Adds up the types the rows claim and compares the sum with the numbers that find a row. If two
  // rows both claimed one type, it would count twice here but once below, and the totals would
  // differ.
  std::size_t typed = 0;
  for (const LinkCommandRow& row : kLinkCommandRows) {
    typed += row.types.count;
  }
  std::size_t found = 0;
  for (std::uint32_t number = 0; number <= 0xFFFF; ++number) {
    found += link_command_row(static_cast<std::uint16_t>(number)) != nullptr ? 1 : 0;
  }
  EXPECT_EQ(found, typed);
}

} // namespace kestrum::link_command_table_test
