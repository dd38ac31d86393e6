#include "delivery/linked_reply_plumbing.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/user_egress_delivery.hpp"
#include "server/delivery/transfer_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

TEST(LinkedReplyPlumbing, ABrowsePlanIsAnsweredOnce) {
  TransferWorld world;
  const TestTerminal ann = world.connect({.name = "Ann"});
  const SessionSnapshot requester = world.reg().snapshot_by_session(ann.handle).value();
  const protocol::Frame closing{213, protocol::SharedBytes::copy_of("Ann 0")};
  open_link_browse_plan(world.egress, 7, requester, closing);

  // Another nick or another terminal gets nothing.
  EXPECT_FALSE(take_link_browse_reply(world.egress, "bob", ann.handle, 7, std::nullopt, 0, 0));
  EXPECT_FALSE(take_link_browse_reply(world.egress, "ann", SessionHandle{}, 7, std::nullopt, 0, 0));

  const std::optional<LinkBrowseDelivery> first =
      take_link_browse_reply(world.egress, "ANN", ann.handle, 7, std::nullopt, 1, 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(testing::decode_frame(first->frame), (DecodedFrame{213, "Ann 0"}));
  EXPECT_EQ(first->second, 2U);
  EXPECT_FALSE(take_link_browse_reply(world.egress, "ann", ann.handle, 7, std::nullopt, 1, 2));

  // A stopped plan refuses its replies; a reply too large cancels the plan.
  open_link_browse_plan(world.egress, 8, requester, closing);
  stop_link_browse_plan(world.egress, 8);
  EXPECT_FALSE(take_link_browse_reply(world.egress, "ann", ann.handle, 8, std::nullopt, 0, 0));
  open_link_browse_plan(world.egress, 9, requester, closing);
  const protocol::Frame huge{201, protocol::SharedBytes::copy_of(std::string(4096, 'x'))};
  EXPECT_FALSE(take_link_browse_reply(world.egress, "ann", ann.handle, 9, huge, 0, 0));
  EXPECT_FALSE(take_link_browse_reply(world.egress, "ann", ann.handle, 9, std::nullopt, 0, 0));
}

TEST(LinkedReplyPlumbing, ANickHasOneShareQueryMailbox) {
  TransferWorld world;
  const auto first = register_share_query_mailbox(world.egress, world.io.get_executor(), "Ann", 3, 4);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(register_share_query_mailbox(world.egress, world.io.get_executor(), "ANN", 4, 4), nullptr);
  EXPECT_EQ(find_share_query_mailbox(world.egress, "ann")->tag, 3U);
  unregister_share_query_mailbox(world.egress, "ann");
  EXPECT_FALSE(first->try_push(protocol::Frame{}));
  EXPECT_NE(register_share_query_mailbox(world.egress, world.io.get_executor(), "ann", 5, 4), nullptr);
}

TEST(LinkedReplyPlumbing, DisplayNicksAndLiveTerminalNotices) {
  TransferWorld world;
  const TestTerminal ann = world.connect({.name = "Ann", .link_speed = 6});
  world.add_remote("Remo", 1, 2, kLinkRouteUtf8);
  world.egress.share_console_cells(LockedCell<std::string>(std::string("Operator")),
                                   make_flag_cell<std::uint8_t>(9));
  EXPECT_EQ(find_display_nick(world.egress, "operator")->nick, "Operator");
  EXPECT_EQ(find_display_nick(world.egress, "operator")->link_speed, 9);
  EXPECT_EQ(find_display_nick(world.egress, "ANN")->link_speed, 6);
  EXPECT_EQ(canonical_nick(world.egress, "remo"), "Remo");
  EXPECT_EQ(canonical_nick(world.egress, "nobody"), "nobody");

  EXPECT_EQ(deliver_text_frame_to_live_terminals(world.egress, "ann", 404, "hello"),
            EgressOutcome::Local);
  EXPECT_EQ(ann.take_frames(), (std::vector<DecodedFrame>{{404, "hello"}}));
  EXPECT_EQ(deliver_text_frame_to_live_terminals(world.egress, "nobody", 404, "hello"),
            EgressOutcome::Offline);
}

} // namespace
} // namespace kestrum
