// An authenticated peer through the admission port, on a loopback connection: admitted,
// activated, run and retired, nothing of it left behind; refused without a reservation of
// its own; ended by the stop watch; its queued frames written by the send loop; and a
// peer that stops reading closed once the send loop makes no progress for the link time
// limit; and two large initial syncs sent at once, each side's read ahead.

#include "links/connect/admitted_link.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/race.hpp"
#include "server/links/runtime/loopback_link_fixture.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;
using kestrum::race_operators::operator&&;

// The far end's frames, with big-endian headers as every dialled link writes them.
asio::awaitable<void> admitted_write(LinkStream& stream, std::uint16_t type, std::string payload) {
  return write_frame_within_quietly(stream, *make_link_frame(type, protocol::SharedBytes::copy_of(payload)),
                                    2048, true, 2s);
}

asio::awaitable<std::optional<LinkFrame>> admitted_read(LinkStream& stream) {
  return read_frame_within_or_none(stream, 2048, true, 2s);
}

class AdmittedLinkTest : public LoopbackLinkRuntimeFixture {
protected:
  void SetUp() override {
    desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{
        [this](std::uint64_t generation) -> asio::awaitable<void> {
          dropped.push_back(generation);
          co_return;
        },
        {}});
    auto made = std::make_shared<AdmittedLinkServices>();
    made->desk = desk;
    made->executor = io.get_executor();
    services = made;
  }

  // The authenticated dialled peer "north" (id 11) of reservation `generation`; the
  // returned stream is the peer's own end of the connection.
  std::pair<AuthenticatedLinkPeer, std::shared_ptr<PlainLinkStream>> peer_of(std::uint64_t generation) {
    tcp::socket far(io);
    far.connect(acceptor.local_endpoint());
    AuthenticatedLinkPeer peer;
    peer.stream = std::make_shared<PlainLinkStream>(acceptor.accept());
    peer.server_name = "north";
    peer.host = "north.example";
    peer.port = 7001;
    peer.generation = generation;
    peer.peer_server_id = 11;
    peer.peer_console_name = "NorthConsole";
    peer.peer_software = "KESTRUM 1.3.20";
    peer.dialect = LinkDialect::Kestrum;
    peer.frame_limit = 2048;
    peer.time_limit = 2s;
    peer.stop = stop.subscribe(io.get_executor());
    return {std::move(peer), std::make_shared<PlainLinkStream>(std::move(far))};
  }

  void reserve(std::uint64_t generation) {
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour("north");
    ASSERT_TRUE(guard->reserve_outbound("north", generation));
  }

  // Runs the port over `peer` beside `script` (the far end's part); the outcome.
  template <class Script>
  std::uint16_t run_link(AuthenticatedLinkPeer peer, Script script) {
    std::uint16_t outcome = 0;
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto link = [&]() -> asio::awaitable<void> {
        outcome = co_await run_admitted_link(services, std::move(peer));
      };
      co_await (link() && script());
      desk->cleanup_queue()->close(); // the worker ends, and with it the run
    });
    return outcome;
  }

  bool published(std::string_view host) {
    return runtime->with_publications([host](ServerPublicationTable& table) {
      for (const PublicationRow& row : table.server_publication_rows()) {
        if (row.host == host) {
          return true;
        }
      }
      return false;
    });
  }
  bool reserved(std::string_view name) { return runtime->registry().lock()->reservation(name) != nullptr; }

  WatchValue<bool> stop{false};
  std::shared_ptr<LinkAdmissionDesk> desk;
  std::shared_ptr<const AdmittedLinkServices> services;
  std::vector<std::uint64_t> dropped;
};

TEST_F(AdmittedLinkTest, APeerIsActivatedRunAndRetiredWithoutLeavingAnything) {
  testing::CapturedLines captured;
  reserve(5);
  auto [peer, far_end] = peer_of(5);
  std::shared_ptr<PlainLinkStream> far = std::move(far_end);
  std::optional<LinkSessionState> while_up;
  bool published_while_up = false;
  bool reserved_while_up = true;
  const std::uint16_t outcome = run_link(std::move(peer), [&]() -> asio::awaitable<void> {
    co_await pause_for(100ms);
    while_up = state_of("north");
    published_while_up = published("north");
    reserved_while_up = reserved("north");
    // A frame the receive side drops; then the peer leaves.
    co_await admitted_write(*far, 404, "anything");
    far.reset();
  });
  EXPECT_EQ(outcome, 2);
  EXPECT_EQ(while_up, LinkSessionState::Syncing);
  EXPECT_TRUE(published_while_up);
  EXPECT_FALSE(reserved_while_up) << "admission consumed the reservation";
  EXPECT_EQ(state_of("north"), LinkSessionState::Closed);
  EXPECT_FALSE(published("north"));
  EXPECT_FALSE(reserved("north"));
  EXPECT_EQ(dropped, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{
                "KESTRUM_SERVER_LINK_LINKED direction=outbound host=north port=7001 dialect=Kestrum tls=off\n",
                "KESTRUM_SERVER_LINK_ENDED direction=outbound host=north reason=peer-closed\n"}));
}

TEST_F(AdmittedLinkTest, APeerWithoutItsOwnReservationIsNotAdmitted) {
  reserve(6); // another attempt's
  auto [peer, far_end] = peer_of(5);
  std::shared_ptr<PlainLinkStream> far = std::move(far_end);
  const std::uint16_t outcome = run_link(std::move(peer), [&]() -> asio::awaitable<void> {
    co_await pause_for(10ms);
  });
  EXPECT_EQ(outcome, link_outcome::NotAdmitted);
  EXPECT_EQ(state_of("north"), LinkSessionState::Closed);
  const LinkReservation* held = runtime->registry().lock()->reservation("north");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->generation, 6U) << "the newer attempt keeps its reservation";
  EXPECT_TRUE(dropped.empty());
}

TEST_F(AdmittedLinkTest, TheStopWatchEndsARunningLink) {
  testing::CapturedLines captured;
  reserve(5);
  auto [peer, far_end] = peer_of(5);
  std::shared_ptr<PlainLinkStream> far = std::move(far_end);
  const std::uint16_t outcome = run_link(std::move(peer), [&]() -> asio::awaitable<void> {
    co_await pause_for(50ms);
    stop.set(true);
  });
  EXPECT_EQ(outcome, link_outcome::Shutdown);
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{
                "KESTRUM_SERVER_LINK_LINKED direction=outbound host=north port=7001 dialect=Kestrum tls=off\n",
                "KESTRUM_SERVER_LINK_ENDED direction=outbound host=north reason=shutdown\n"}));
  EXPECT_EQ(state_of("north"), LinkSessionState::Closed);
  EXPECT_FALSE(published("north"));
}

TEST_F(AdmittedLinkTest, TheSendLoopWritesQueuedFramesAndClosesAPeerThatStopsReading) {
  reserve(5);
  auto [peer, far_end] = peer_of(5);
  std::shared_ptr<PlainLinkStream> far = std::move(far_end);
  peer.time_limit = 300ms;
  std::optional<LinkFrame> first;
  bool closed_by_south = false;
  const std::uint16_t outcome = run_link(std::move(peer), [&]() -> asio::awaitable<void> {
    co_await pause_for(50ms);
    commit(runtime->registry().lock(), "north");
    runtime->registry().lock()->send_or_hold("north", 5, *make_link_frame(404, protocol::SharedBytes::copy_of("hello")));
    first = co_await admitted_read(*far);
    // From here on the peer reads nothing while frames keep coming.
    const std::string block(2000, 'x');
    for (int i = 0; i < 20000 && state_of("north") != LinkSessionState::Closed; ++i) {
      runtime->registry().lock()->send_or_hold("north", 5,
                                               *make_link_frame(404, protocol::SharedBytes::copy_of(block)));
      if (i % 64 == 0) {
        co_await pause_for(1ms);
      }
    }
    co_await pause_for(1s);
    closed_by_south = state_of("north") == LinkSessionState::Closed;
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message_type, 404);
  EXPECT_EQ(first->payload.view(), "hello");
  EXPECT_TRUE(closed_by_south);
  EXPECT_EQ(outcome, 2);
  EXPECT_FALSE(published("north"));
}

// Both sides send their initial sync before either reads: with syncs far larger than
// what the socket buffers hold, this side's sync only gets through because the peer's is
// read ahead meanwhile; the receive side then gets every frame of it, in order.
TEST_F(AdmittedLinkTest, TwoLargeSyncsAtOnceDoNotWaitOnEachOther) {
  constexpr int kFrames = 2000; // 4 MB each way, against buffers of some 512 KiB in all
  const std::string block(2000, 'x');
  reserve(5);
  auto [peer, far_end] = peer_of(5);
  std::shared_ptr<PlainLinkStream> far = std::move(far_end);
  for (tcp::socket* socket : {&far->socket(), &std::static_pointer_cast<PlainLinkStream>(peer.stream)->socket()}) {
    // Fixed, so the kernel does not grow them to take a whole sync.
    socket->set_option(asio::socket_base::receive_buffer_size(131072));
    socket->set_option(asio::socket_base::send_buffer_size(131072));
  }
  std::vector<std::string> received;
  auto made = std::make_shared<AdmittedLinkServices>(*services);
  made->run_sync = [block](InitialLinkSyncStart start) -> asio::awaitable<InitialSyncOutcome> {
    for (int i = 0; i < kFrames; ++i) {
      auto frame = make_link_frame(405, protocol::SharedBytes::copy_of(block));
      auto bytes = encode_link_frame(*frame, 2048, start.big_endian);
      auto writing = write_frame_within(*start.writer, std::move(*bytes), std::chrono::steady_clock::now() + 10s);
      auto written = co_await std::move(writing);
      if (!written || *written) {
        co_return std::unexpected(std::string("unwritten"));
      }
    }
    co_return InitialSyncOutcome{};
  };
  made->run_inbound = [&received](LinkInboundStart start) -> asio::awaitable<LinkClose> {
    while (received.size() < kFrames) {
      auto reading = read_link_frame_within(*start.reader, 2048, start.big_endian,
                                            std::chrono::steady_clock::now() + 2s);
      auto frame = co_await std::move(reading);
      if (!frame || !*frame) {
        co_return LinkClose::ReadFailed;
      }
      received.emplace_back((**frame).payload.view().substr(0, 4));
    }
    co_return LinkClose::Ended;
  };
  services = made;
  int synced_frames = 0;
  const std::uint16_t outcome = run_link(std::move(peer), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      const std::string payload = fmt::format("{:04}", i) + block;
      auto frame = make_link_frame(404, protocol::SharedBytes::copy_of(payload));
      auto bytes = encode_link_frame(*frame, 2048, true);
      auto writing = write_frame_within(*far, std::move(*bytes), std::chrono::steady_clock::now() + 10s);
      auto written = co_await std::move(writing);
      if (!written || *written) {
        far.reset(); // the link's side sees the end and gives up
        co_return;
      }
    }
    while (synced_frames < kFrames) {
      auto reading = admitted_read(*far);
      if (!co_await std::move(reading)) {
        break;
      }
      ++synced_frames;
    }
  });
  EXPECT_EQ(outcome, 2) << "the link ran and ended when its receive side had read everything";
  EXPECT_EQ(synced_frames, kFrames);
  ASSERT_EQ(received.size(), std::size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(received[i], fmt::format("{:04}", i));
  }
}

} // namespace
} // namespace kestrum::testing
