// The receive loop of a running link over loopback: frames up to the payload limit pass,
// a longer one is skipped and the stream stays in step; the peer's own 214 ends its sync
// phase; a silent peer, or one that stops mid-frame, is closed at the sync deadline but
// never after the sync; bundles are served in front of what is queued; the sync family
// is refused after the sync unless it comes enveloped; a link no longer current ends.

#include "links/inbound/link_receive_loop.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "async/race.hpp"
#include "protocol/link_envelope.hpp"
#include "server/links/inbound/receive_loop_fixture.hpp"
#include "server/links/runtime/loopback_link_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;
using boost::asio::experimental::awaitable_operators::operator&&;

constexpr std::size_t kReceiveLimit = 256;

std::string receive_frame(std::uint16_t type, const std::string& payload) {
  std::string out{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF),
                  static_cast<char>(type >> 8), static_cast<char>(type & 0xFF)};
  return out + payload;
}

// An 8016 bundle of `inner` (already framed), compressed as peers send it.
std::string receive_bundle(const std::string& inner) {
  uLongf size = compressBound(inner.size());
  std::string packed(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                      reinterpret_cast<const Bytef*>(inner.data()), inner.size(), 9),
            Z_OK);
  packed.resize(size);
  return receive_frame(8016, packed);
}

std::string receive_enveloped(std::int32_t origin, std::uint16_t type, const std::string& payload) {
  auto inner = make_link_frame(type, protocol::SharedBytes::copy_of(payload));
  auto envelope = protocol::encode_link_message_8003(origin, *inner, 2048);
  return receive_frame(8003, std::string(envelope->payload.view()));
}

class LinkReceiveLoopTest : public LoopbackLinkRuntimeFixture {
protected:
  void SetUp() override {
    (void)link("north", 11, LinkSessionState::Syncing, 5);
  }

  // Runs the loop for "north" while the far end writes `bytes` (then waits `linger`
  // and closes); the loop's close code.
  std::uint16_t receive(const std::string& bytes, std::chrono::milliseconds linger = 100ms,
                        std::chrono::milliseconds sync_limit = 2s) {
    tcp::socket far(io);
    far.connect(acceptor.local_endpoint());
    LinkInboundStart start = north_inbound_start(std::make_shared<PlainLinkStream>(acceptor.accept()),
                                                 desk, LinkDialect::Kestrum, kReceiveLimit, sync_limit);
    std::uint16_t code = 0;
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto loop = [&]() -> asio::awaitable<void> { code = co_await run_link_inbound(std::move(start)); };
      auto peer = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(far, asio::buffer(bytes), asio::use_awaitable);
        co_await pause_for(linger);
        far.close();
      };
      co_await (loop() && peer());
    });
    return code;
  }

  LinkSessionState north_state() {
    auto guard = runtime->registry().lock();
    const LinkSession* session = guard->session("north");
    return session == nullptr ? LinkSessionState::Closed : session->state;
  }
  std::size_t lines_with(const std::string& part) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        lines, [&part](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

  std::shared_ptr<LinkAdmissionDesk> desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{});
};

TEST_F(LinkReceiveLoopTest, AFrameOverTheLimitIsSkippedAndThePeersOwn214EndsTheSync) {
  const std::string bytes = receive_frame(404, std::string(kReceiveLimit, 'a')) +
                            receive_frame(404, std::string(kReceiveLimit + 1, 'b')) +
                            receive_frame(214, "0 0 0") +          // not enveloped
                            receive_enveloped(12, 214, "1 2 3") + // not the peer's own
                            receive_frame(8012, "still syncing") + receive_enveloped(11, 214, "0 0 0");
  EXPECT_EQ(receive(bytes), link_close::Ended);
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_FRAME_DISCARDED code=404 error_id=frame-over-max-payload"), 1U);
  EXPECT_EQ(lines_with("code=214 error_id=214-not-broadcast"), 1U);
  EXPECT_EQ(lines_with("initial-sync-family-after-sync"), 0U) << "the sync was still open";
  EXPECT_EQ(north_state(), LinkSessionState::Synchronized);
}

TEST_F(LinkReceiveLoopTest, ThePeersSyncIsClosedAtItsDeadlineButAnIdleLinkAfterItIsNot) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"silence", "", link_close::SyncLimit},
      {"a frame cut after its header", receive_frame(404, "abcd").substr(0, 6), link_close::SyncLimit},
      {"silence after the sync", receive_enveloped(11, 214, "0 0 0"), link_close::Ended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(receive(c.bytes, 600ms, 200ms), c.code);
  }
}

TEST_F(LinkReceiveLoopTest, ABundlesFramesComeBeforeWhatWasQueuedAndDeeperNestingIsRefused) {
  const std::string a = receive_frame(8012, "a");
  const std::string b = receive_frame(8012, "b");
  // Outer bundle: A, a bundle of B, D; the 214 after it ends the sync, so the 8012s in
  // the bundle count before it and the one after it is refused as after the sync.
  const std::string deep = receive_bundle(receive_bundle(receive_bundle(b)));
  const std::string bytes = receive_bundle(a + receive_bundle(b) + deep) +
                            receive_enveloped(11, 214, "0 0 0") + receive_frame(8012, "late");
  EXPECT_EQ(receive(bytes), link_close::Ended);
  EXPECT_EQ(lines_with("code=8012 action=dropped"), 2U) << "A and B reach the handler before the sync";
  EXPECT_EQ(lines_with("KESTRUM_LINK_COMPRESSED_DEGRADED invalid-container"), 1U);
  EXPECT_EQ(lines_with("code=8012 error_id=initial-sync-family-after-sync"), 1U);
}

TEST_F(LinkReceiveLoopTest, AfterTheSyncTheFamilyCountsOnlyEnveloped) {
  const std::string bytes = receive_enveloped(11, 214, "0 0 0") + receive_frame(8012, "direct") +
                            receive_enveloped(11, 8012, "enveloped") +
                            receive_enveloped(11, 8023, "bans");
  EXPECT_EQ(receive(bytes), link_close::Ended);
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
  EXPECT_EQ(receive(receive_frame(8012, "x"), 2s), link_close::Ended);
  EXPECT_EQ(lines_with("8012"), 0U);
}

// Records the commands it is handed and ends each with `outcome`.
class RecordingCommandExecutor final : public LinkCommandExecutor {
public:
  struct Seen {
    LinkCommandOrigin origin;
    std::uint16_t type = 0;
    std::string payload;
  };
  LinkCommandOutcome outcome = LinkCommandOutcome::Executed;
  std::vector<Seen> commands;
  std::vector<Seen> relayed;

  asio::awaitable<LinkCommandOutcome> execute(LinkCommandOrigin origin, LinkFrame frame) override {
    commands.push_back({origin, frame.message_type, std::string(frame.payload.view())});
    co_return outcome;
  }
  asio::awaitable<void> deliver_relayed(LinkCommandOrigin origin, LinkFrame frame) override {
    relayed.push_back({origin, frame.message_type, std::string(frame.payload.view())});
    co_return;
  }
};

class LinkReceiveLoopCommandTest : public LinkReceiveLoopTest {
protected:
  void SetUp() override {
    LinkSinkHandles handles;
    handles.commands = std::make_shared<SetOnceWeak<LinkCommandExecutor>>();
    (void)handles.commands->set(executor);
    command_handler = std::make_shared<LinkCommandHandler>(handles);
    runtime = make_runtime(runtime_test_identity());
    desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{});
    LinkReceiveLoopTest::SetUp();
  }

  std::shared_ptr<RecordingCommandExecutor> executor = std::make_shared<RecordingCommandExecutor>();
};

TEST_F(LinkReceiveLoopCommandTest, CommandsReachTheExecutorWithTheirOriginAndItsVerdictCounts) {
  executor->outcome = LinkCommandOutcome::NotExecuted;
  const std::string bytes = receive_enveloped(11, 214, "0 0 0") +
                            receive_frame(205, "alice bob hi") +
                            receive_enveloped(11, 627, "mod hello") +
                            receive_frame(8100, "205 bob alice hi") + receive_frame(404, "plain");
  EXPECT_EQ(receive(bytes), link_close::Ended);
  ASSERT_EQ(executor->commands.size(), 2u);
  EXPECT_EQ(executor->commands[0].origin,
            (LinkCommandOrigin{kLinkRouteAddressed, kLinkTextUtf8, 11, 5}));
  EXPECT_EQ(executor->commands[0].type, 205);
  EXPECT_EQ(executor->commands[0].payload, "alice bob hi");
  EXPECT_EQ(executor->commands[1].origin.route, kLinkRouteBroadcast);
  EXPECT_EQ(executor->commands[1].type, 627);
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_FRAME_DISCARDED code=205 error_id=rejected"), 1U);
  EXPECT_EQ(lines_with("code=627 error_id=rejected"), 1U);
  ASSERT_EQ(executor->relayed.size(), 1u);
  EXPECT_EQ(executor->relayed[0].payload, "205 bob alice hi");
  EXPECT_EQ(lines_with("not-handled"), 0U);
}

TEST_F(LinkReceiveLoopTest, WithoutAnExecutorACommandCountsAsHandled) {
  const std::string bytes = receive_enveloped(11, 214, "0 0 0") + receive_frame(205, "alice bob hi");
  EXPECT_EQ(receive(bytes), link_close::Ended);
  EXPECT_EQ(lines_with("code=205"), 0U);
}

} // namespace
} // namespace kestrum::testing
