// The receive loop of a running link over loopback: frames up to the payload limit pass,
// a longer one is skipped and the stream stays in step; the peer's own 214 ends its sync
// phase; a silent peer, or one that stops mid-frame, is closed at the sync deadline but
// never after the sync; bundles are served in front of what is queued; the sync family
// is refused after the sync unless it comes enveloped; a link no longer current ends.

#include "links/inbound/link_receive_loop.hpp"

#include <chrono>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "server/links/inbound/receive_loop_fixture.hpp"

namespace kestrum::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReceiveLimit = 256;

// An 8016 bundle of `inner` (already framed), compressed as peers send it.
std::string receive_bundle(const std::string& inner) {
  uLongf size = compressBound(inner.size());
  std::string packed(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                      reinterpret_cast<const Bytef*>(inner.data()), inner.size(), 9),
            Z_OK);
  packed.resize(size);
  return peer_frame(8016, packed);
}

class LinkReceiveLoopTest : public ReceiveLoopFixture {
protected:
  // The fixture's runtime as it is (no commands executor), with north syncing.
  void SetUp() override {
    desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{});
    (void)link("north", 11, LinkSessionState::Syncing, 5);
  }

  // Runs the loop for "north" while the far end writes `bytes` (then waits `linger`
  // and closes); the loop's close code.
  LinkClose receive(const std::string& bytes, std::chrono::milliseconds linger = 100ms,
                    std::chrono::milliseconds sync_limit = 2s) {
    return ReceiveLoopFixture::receive(
        bytes, {.frame_limit = kReceiveLimit, .sync_limit = sync_limit, .linger = linger});
  }
};

TEST_F(LinkReceiveLoopTest, AFrameOverTheLimitIsSkippedAndThePeersOwn214EndsTheSync) {
  const std::string bytes = peer_frame(404, std::string(kReceiveLimit, 'a')) +
                            peer_frame(404, std::string(kReceiveLimit + 1, 'b')) +
                            peer_frame(214, "0 0 0") +         // not enveloped
                            peer_enveloped(12, 214, "1 2 3") + // not the peer's own
                            peer_frame(8012, "still syncing") + peer_enveloped(11, 214, "0 0 0");
  EXPECT_EQ(receive(bytes), LinkClose::Ended);
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_FRAME_DISCARDED code=404 error_id=frame-over-max-payload"), 1U);
  EXPECT_EQ(lines_with("code=214 error_id=214-not-broadcast"), 1U);
  EXPECT_EQ(lines_with("initial-sync-family-after-sync"), 0U) << "the sync was still open";
  EXPECT_EQ(state_of("north"), LinkSessionState::Synchronized);
}

TEST_F(LinkReceiveLoopTest, ThePeersSyncIsClosedAtItsDeadlineButAnIdleLinkAfterItIsNot) {
  struct Case {
    const char* what;
    std::string bytes;
    LinkClose code;
  };
  const Case cases[] = {
      {"silence", "", LinkClose::SyncLimit},
      {"a frame cut after its header", peer_frame(404, "abcd").substr(0, 6), LinkClose::SyncLimit},
      {"silence after the sync", peer_enveloped(11, 214, "0 0 0"), LinkClose::Ended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(receive(c.bytes, 600ms, 200ms), c.code);
  }
}

TEST_F(LinkReceiveLoopTest, ABundlesFramesComeBeforeWhatWasQueuedAndDeeperNestingIsRefused) {
  const std::string a = peer_frame(8012, "a");
  const std::string b = peer_frame(8012, "b");
  // Outer bundle: A, a bundle of B, D; the 214 after it ends the sync, so the 8012s in
  // the bundle count before it and the one after it is refused as after the sync.
  const std::string deep = receive_bundle(receive_bundle(receive_bundle(b)));
  const std::string bytes = receive_bundle(a + receive_bundle(b) + deep) +
                            peer_enveloped(11, 214, "0 0 0") + peer_frame(8012, "late");
  EXPECT_EQ(receive(bytes), LinkClose::Ended);
  EXPECT_EQ(lines_with("code=8012 action=dropped"), 2U) << "A and B reach the handler before the sync";
  EXPECT_EQ(lines_with("KESTRUM_LINK_COMPRESSED_DEGRADED invalid-container"), 1U);
  EXPECT_EQ(lines_with("code=8012 error_id=initial-sync-family-after-sync"), 1U);
}

TEST_F(LinkReceiveLoopTest, AfterTheSyncTheFamilyCountsOnlyEnveloped) {
  const std::string bytes = peer_enveloped(11, 214, "0 0 0") + peer_frame(8012, "direct") +
                            peer_enveloped(11, 8012, "enveloped") +
                            peer_enveloped(11, 8023, "bans");
  EXPECT_EQ(receive(bytes), LinkClose::Ended);
  EXPECT_EQ(lines_with("code=8012 error_id=initial-sync-family-after-sync"), 1U);
  EXPECT_EQ(lines_with("code=8012 action=dropped"), 1U) << "the enveloped one reaches the handler";
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8023 action=after-initial-sync"), 1U);
}

TEST_F(LinkReceiveLoopTest, AFrameForALinkThatIsNoLongerCurrentIsNotHandled) {
  {
    // The server linked again meanwhile: this loop's session is another generation's.
    auto guard = runtime->registry().lock();
    const std::uint64_t token = guard.token();
    const PreparedDisconnect removal{"north", 5};
    ASSERT_TRUE(apply_server_removals(std::move(guard), token, std::span(&removal, 1)));
  }
  ASSERT_TRUE(runtime->registry().lock()->open_session(
      "north", LinkSessionStart{6, {}, std::make_shared<LinkOutbox>("north"), LinkDialect::Kestrum, nullptr}));
  EXPECT_EQ(receive(peer_frame(8012, "x"), 2s), LinkClose::Ended);
  EXPECT_EQ(lines_with("8012"), 0U);
}

class LinkReceiveLoopCommandTest : public LinkReceiveLoopTest {
protected:
  // A runtime that hands commands to the recording executor, with north syncing.
  void SetUp() override {
    start_runtime();
    (void)link("north", 11, LinkSessionState::Syncing, 5);
  }
};

TEST_F(LinkReceiveLoopCommandTest, CommandsReachTheExecutorWithTheirOriginAndItsVerdictCounts) {
  commands->outcome = LinkCommandOutcome::NotExecuted;
  const std::string bytes = peer_enveloped(11, 214, "0 0 0") + peer_frame(205, "alice bob hi") +
                            peer_enveloped(11, 627, "mod hello") +
                            peer_frame(8100, "205 bob alice hi") + peer_frame(404, "plain");
  EXPECT_EQ(receive(bytes), LinkClose::Ended);
  ASSERT_EQ(commands->commands.size(), 2u);
  EXPECT_EQ(commands->commands[0].origin,
            (LinkCommandOrigin{kLinkRouteAddressed, kLinkTextUtf8, 11, 5}));
  EXPECT_EQ(commands->commands[0].type, 205);
  EXPECT_EQ(commands->commands[0].payload, "alice bob hi");
  EXPECT_EQ(commands->commands[1].origin.route, kLinkRouteBroadcast);
  EXPECT_EQ(commands->commands[1].type, 627);
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_FRAME_DISCARDED code=205 error_id=rejected"), 1U);
  EXPECT_EQ(lines_with("code=627 error_id=rejected"), 1U);
  ASSERT_EQ(commands->relayed.size(), 1u);
  EXPECT_EQ(commands->relayed[0].payload, "205 bob alice hi");
  EXPECT_EQ(lines_with("not-handled"), 0U);
}

TEST_F(LinkReceiveLoopCommandTest, AfterTheSyncACommandTheExecutorTakesAtOnceIsNotRunAgain) {
  commands->at_once = LinkCommandOutcome::NotExecuted;
  commands->outcome = LinkCommandOutcome::NotExecuted;
  const std::string bytes = peer_frame(205, "alice bob early") + peer_enveloped(11, 214, "0 0 0") +
                            peer_frame(205, "alice bob hi") + peer_enveloped(11, 627, "mod hello") +
                            peer_frame(8017, "state");
  EXPECT_EQ(receive(bytes), LinkClose::Ended);
  // While the peer syncs every command waits its turn. After it, only a command whose row
  // runs in the loop's call (the 205) is offered at once; the 627's row is awaited, and
  // 8017 applies its points first, and only then is it run.
  ASSERT_EQ(commands->commands.size(), 3u);
  EXPECT_EQ(commands->commands[0].payload, "alice bob early");
  EXPECT_EQ(commands->commands[1].origin.route, kLinkRouteBroadcast);
  EXPECT_EQ(commands->commands[1].type, 627);
  EXPECT_EQ(commands->commands[2].type, 8017);
  ASSERT_EQ(commands->taken_at_once.size(), 1u);
  EXPECT_EQ(commands->taken_at_once[0].origin,
            (LinkCommandOrigin{kLinkRouteAddressed, kLinkTextUtf8, 11, 5}));
  EXPECT_EQ(commands->taken_at_once[0].payload, "alice bob hi");
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_FRAME_DISCARDED code=205 error_id=rejected"), 2U);
  EXPECT_EQ(lines_with("code=627 error_id=rejected"), 1U);
}

TEST_F(LinkReceiveLoopTest, WithoutAnExecutorACommandCountsAsHandled) {
  const std::string bytes = peer_enveloped(11, 214, "0 0 0") + peer_frame(205, "alice bob hi");
  EXPECT_EQ(receive(bytes), LinkClose::Ended);
  EXPECT_EQ(lines_with("code=205"), 0U);
}

} // namespace
} // namespace kestrum::testing
