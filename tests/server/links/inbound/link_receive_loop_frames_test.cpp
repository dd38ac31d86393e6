// The frame stage of a link's receive loop as a peer sees it: headers in either byte
// order, a CP932 peer's text reaching the commands as UTF-8, the peer's sync bounded by
// the sink's frame and byte budget and by the 64 MiB cap, an envelope the registry has
// no link for refused without ending the link, and a direct channel definition after the
// sync taken only from the dialects that send one.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/link_event_sinks.hpp"
#include "server/links/inbound/receive_loop_fixture.hpp"

namespace kestrum::testing {
namespace {

class LinkReceiveLoopFramesTest : public ReceiveLoopFixture {
protected:
  void SetUp() override {
    start_runtime();
    (void)link("north", 11, LinkSessionState::Syncing, 5);
  }

  // A sink whose sync budget is 4100 frames (no session capacity) of `payload_limit`
  // bytes each, 4 header bytes added.
  static std::shared_ptr<LinkInboundSink> budget_sink(std::uint64_t payload_limit) {
    LinkSinkHandles handles;
    handles.frame_payload_limit = payload_limit;
    return std::make_shared<LinkInboundSink>(handles, runtime_test_identity(), LinkRuntimeSettings{});
  }
};

TEST_F(LinkReceiveLoopFramesTest, TheHeaderIsReadInTheLinksByteOrder) {
  // Sixteen payload bytes (length 0x00 0x10 big-endian, 0x10 0x00 little-endian), then a
  // direct 214 whose refusal line shows the stream stayed in step.
  for (const bool big_endian : {true, false}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    lines.clear();
    const std::string sixteen = peer_frame(404, std::string(16, 'x'), big_endian);
    EXPECT_EQ(sixteen.substr(0, 2), big_endian ? std::string("\x00\x10", 2) : std::string("\x10\x00", 2));
    const std::string bytes = sixteen + peer_frame(214, "0 0 0", big_endian);
    EXPECT_EQ(receive(bytes, {.big_endian = big_endian}), LinkClose::Ended);
    EXPECT_EQ(lines_with("code=214 error_id=214-not-broadcast"), 1U);
  }
}

TEST_F(LinkReceiveLoopFramesTest, ACp932PeersTextReachesTheCommandsAsUtf8) {
  struct Case {
    const char* what;
    LinkDialect dialect;
    std::string sent;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"CP932 from a RozuzUdo peer", LinkDialect::RozuzUdo23, "bob \x82\xa0\x82\xa2",
       "bob \xe3\x81\x82\xe3\x81\x84"},
      {"CP932 from a Vantrel peer", LinkDialect::Vantrel, "bob \x93\xfa", "bob \xe6\x97\xa5"},
      {"an undecodable byte", LinkDialect::RozuzUdo23, "bob \x82", "bob \xef\xbf\xbd"},
      {"ASCII passes as it is", LinkDialect::RozuzUdo23, "bob hi", "bob hi"},
      {"a Kestrum peer sends UTF-8", LinkDialect::Kestrum, "bob \xe3\x81\x82", "bob \xe3\x81\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const std::string bytes = peer_enveloped(11, 214, "0 0 0") + peer_frame(205, c.sent);
    EXPECT_EQ(receive(bytes, {.dialect = c.dialect}), LinkClose::Ended);
    ASSERT_EQ(commands->commands.size(), 1U);
    EXPECT_EQ(commands->commands[0].type, 205) << "the type stays";
    EXPECT_EQ(commands->commands[0].payload, c.seen);
  }
}

TEST_F(LinkReceiveLoopFramesTest, ThePeersSyncEndsWithTwoPastItsFramesOrItsBytes) {
  struct Case {
    const char* what;
    std::uint64_t sink_payload_limit;
    std::size_t frame_limit;
    std::size_t frames;
    std::size_t payload;
    LinkClose code;
  };
  // 4100 frames are allowed; the bytes are 4100 x (limit + 4), at most 64 MiB.
  const std::vector<Case> cases = {
      {"the last frame allowed", 256, 256, 4100, 0, LinkClose::Ended},
      {"one frame more", 256, 256, 4101, 0, LinkClose::SyncLimit},
      {"bytes up to the budget", 0, 256, 63, 256, LinkClose::Ended},  // 63 x 260 <= 16400
      {"bytes past the budget", 0, 256, 64, 256, LinkClose::SyncLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_runtime(budget_sink(c.sink_payload_limit));
    (void)link("north", 11, LinkSessionState::Syncing, 5);
    std::string bytes;
    for (std::size_t i = 0; i < c.frames; ++i) {
      bytes += peer_frame(404, std::string(c.payload, 'p'));
    }
    EXPECT_EQ(receive(bytes, {.frame_limit = c.frame_limit}), c.code);
  }
}

TEST_F(LinkReceiveLoopFramesTest, ThePeersSyncMayNotSendMoreThan64MiB) {
  // A budget far above the cap: 1024 frames of 65532 bytes are exactly 64 MiB with their
  // headers; four bytes more (an empty frame) pass it.
  start_runtime(budget_sink(65535));
  (void)link("north", 11, LinkSessionState::Syncing, 5);
  std::string exact;
  exact.reserve(kLinkSyncByteCap + 4);
  const std::string big = peer_frame(404, std::string(65532, 'p'));
  for (int i = 0; i < 1024; ++i) {
    exact += big;
  }
  ASSERT_EQ(exact.size(), kLinkSyncByteCap);
  EXPECT_EQ(receive(exact, {.frame_limit = 65535}), LinkClose::Ended);
  EXPECT_EQ(receive(exact + peer_frame(404, ""), {.frame_limit = 65535}), LinkClose::SyncLimit);
}

TEST_F(LinkReceiveLoopFramesTest, AnEnvelopeWithoutItsLinkIsRefusedButAnyOtherFrameEndsTheLink) {
  start_runtime(); // north has no entry in the registry
  const std::string bytes = peer_enveloped(11, 404, "a") + peer_enveloped(11, 205, "b") +
                            peer_frame(404, "direct") + peer_enveloped(11, 404, "never read");
  EXPECT_EQ(receive(bytes, {}), LinkClose::Ended);
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_BROADCAST_DISCARDED root=north "
                       "generation=LinkGeneration(5) action=dropped"),
            2U);
  EXPECT_TRUE(commands->commands.empty());
}

TEST_F(LinkReceiveLoopFramesTest, ADirectChannelDefinitionAfterTheSyncComesOnlyFromOlderDialects) {
  struct Case {
    LinkDialect dialect;
    bool refused;
  };
  const std::vector<Case> cases = {
      {LinkDialect::Kestrum, true},
      {LinkDialect::RozuzUdo24, true},
      {LinkDialect::RozuzUdo23, false},
      {LinkDialect::Vantrel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    SetUp();
    const std::string bytes =
        peer_enveloped(11, 214, "0 0 0") + peer_frame(8008, "#room 0 topic 10 0 0");
    EXPECT_EQ(receive(bytes, {.dialect = c.dialect}), LinkClose::Ended);
    EXPECT_EQ(lines_with("code=8008 error_id=initial-sync-family-after-sync"), c.refused ? 1U : 0U);
  }
}

TEST_F(LinkReceiveLoopFramesTest, AClosedStreamEndsWithFourAFailedReadWithSeventeen) {
  // Half a frame, then the far end closes or resets: the loop tells the two apart.
  const std::string cut = peer_frame(404, std::string(16, 'x'), true).substr(0, 10);
  EXPECT_EQ(receive(cut, {}), LinkClose::Ended);
  EXPECT_EQ(receive(cut, {.reset = true}), LinkClose::ReadFailed);
  EXPECT_EQ(receive("", {.reset = true}), LinkClose::ReadFailed);
}

} // namespace
} // namespace kestrum::testing
