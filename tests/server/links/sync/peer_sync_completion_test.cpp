// The completion of a peer's initial sync on a real sink, registry and directory: what
// was collected is applied whole, with banned users left out and announced, and a sync
// that comes too late applies nothing.

#include "links/sync/peer_sync_completion.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/admission/link_activation.hpp"
#include "links/frames/link_user_record.hpp"
#include "server/links/inbound/inbound_handler_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace peer_sync_completion_test {
namespace {

using namespace std::chrono_literals;

// Adds a second peer, "south", beside the fixture's "east" link: south is the peer whose sync
// completes, and east is where the resulting announcements are read.
class PeerSyncCompletionTest : public InboundHandlerFixture {
protected:
  PeerSyncCompletionTest() {
    // The session starts in Handshaking and activation moves it on to Syncing, the state in which
    // a sync can be completed. What activation queued for east is then taken away, so later reads
    // see the effects of the sync alone.
    south = link("south", 13, LinkSessionState::Handshaking, 9);
    EXPECT_TRUE(activate_link(*runtime, runtime_test_publication("south.example", 13, 7), "south",
                              9, 7));
    (void)east->take();
  }

  // Builds what a peer would have sent: server 40 published behind peer 13, and one user record
  // per nick placed on server 40. The publication has to be accepted with Forward, or the users
  // would belong to a server the sync does not carry.
  InboundSync sync_of(const std::vector<std::string>& nicks) {
    InboundSync sync(13, 7, "south.example");
    EXPECT_EQ(sync.publications.take_publication(runtime_test_publication("deep.example", 40, 13),
                                                 "deep.example:8888"),
              InboundVerdict::Forward);
    for (const std::string& nick : nicks) {
      sync.user_records.push_back(
          *decode_link_user_record(user_state_frame({.nick = nick, .handle = 40}), true,
                                   LinkDialect::Kestrum));
    }
    return sync;
  }

  // Takes the sync by value because completion consumes it. The lambda captures locals by
  // reference, which holds because run_coro returns with the coroutine's result before they go out
  // of scope.
  bool complete(InboundSync sync, LinkDeadline deadline) {
    InboundLinkContext link{desk, "south", 9, 13, LinkDialect::Kestrum};
    return run_coro(io, [&]() -> boost::asio::awaitable<bool> {
      const bool done = co_await complete_peer_sync(std::move(link), deadline, std::move(sync));
      co_return done;
    });
  }

  LinkSessionState south_state() {
    // The guard must live until the state has been copied out, since the session is read through a
    // pointer into the locked registry.
    auto guard = runtime->registry().lock();
    return guard->session("south")->state;
  }

  // Held for the life of the fixture, so the outbox is not released while the session is in use.
  std::shared_ptr<LinkOutbox> south;
};

TEST_F(PeerSyncCompletionTest, TheSyncIsAppliedWithBannedUsersLeftOutAndAnnounced) {
  InboundSync sync = sync_of({"Ann", "Bob"});
  // The mask is "bob" and the record says "Bob", so the ban has to match without regard to case.
  sync.ban_rows = std::vector<LinkBanRow>{LinkBanRow{.admin = "op", .reason = "no", .user_mask = "bob"}};
  ASSERT_TRUE(complete(std::move(sync), std::chrono::steady_clock::now() + 10s));

  EXPECT_TRUE(directory->lookup_terminal_user("Ann", 40).has_value());
  EXPECT_FALSE(directory->lookup_terminal_user("Bob", 40).has_value());
  EXPECT_EQ(south_state(), LinkSessionState::Synchronized);
  EXPECT_TRUE(runtime->with_publications([](ServerPublicationTable& table) {
    return table.find_server_id(40) != nullptr;
  })) << "the server the peer published is known behind it";
  const std::vector<std::string> sent = runtime_test_received(*east);
  // Searches the list instead of comparing it whole, because the completed sync sends east other
  // frames as well.
  EXPECT_NE(std::ranges::find(sent, "8014:Bob"), sent.end()) << ::testing::PrintToString(sent);
}

TEST_F(PeerSyncCompletionTest, ASyncPastItsDeadlineChangesNothing) {
  // The deadline already lies 1 ms in the past when the call begins, so the outcome does not
  // depend on timing.
  EXPECT_FALSE(complete(sync_of({"Ann"}), std::chrono::steady_clock::now() - 1ms));
  EXPECT_FALSE(directory->lookup_terminal_user("Ann", 40).has_value());
  // The session stays where activation left it; neither the user nor server 40 may be kept from
  // the refused sync.
  EXPECT_EQ(south_state(), LinkSessionState::Syncing);
  EXPECT_FALSE(runtime->with_publications([](ServerPublicationTable& table) {
    return table.find_server_id(40) != nullptr;
  }));
}

} // namespace
} // namespace peer_sync_completion_test
} // namespace kestrum::testing
