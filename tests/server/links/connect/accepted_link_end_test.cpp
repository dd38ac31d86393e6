// An accepted link through the acceptance as the service wires it (the link transport
// installed over a runtime with a stored peer, the real receive loop): once the link ran,
// the acceptance answers with the code its receive side ended with, and the link is
// retired whichever way it ended.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/race.hpp"
#include "links/connect/link_challenge.hpp"
#include "links/connect/link_transport_wiring.hpp"
#include "links/frames/link_login.hpp"
#include "links/inbound/link_receive_loop.hpp"
#include "protocol/frames/message_type.hpp"
#include "server/links/runtime/loopback_link_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;
using kestrum::race_operators::operator&&;

constexpr std::uint16_t kNorthPort = 7001;
constexpr std::string_view kNorthPassword = "north-pw";

asio::awaitable<std::optional<LinkFrame>> dialler_read(LinkStream& stream) {
  return read_frame_within_or_none(stream, 65535, true, 5s);
}

asio::awaitable<void> dialler_send(LinkStream& stream, std::uint16_t type, std::string payload) {
  return write_frame_within_quietly(stream, *make_link_frame(type, protocol::SharedBytes::copy_of(payload)),
                                    65535, true, 5s);
}

// How the dialler leaves the running link.
enum class Leaving : std::uint8_t { Closes, Resets, FallsSilent };

class AcceptedLinkEndTest : public LoopbackLinkRuntimeFixture {
protected:
  void SetUp() override {
    insert(StoredLinkedServer{.host = "north.example",
                              .port = kNorthPort,
                              .remote_password_sql = sealed_sql(kNorthPassword),
                              .lan_sql = "'127.0.0.1'"});
    LinkTransportInputs inputs;
    inputs.console_name = [] { return std::string("HubConsole"); };
    inputs.executor = io.get_executor();
    inputs.inbound = [](LinkInboundStart start) { return run_link_inbound(std::move(start)); };
    transport = install_link_transport(runtime, std::move(inputs));
  }

  struct Run {
    std::uint16_t outcome = 0;
    bool linked = false; // the reply came, and the registry held the peer's session then
  };

  // north.example dials, proves its password, reads the reply and leaves as `leaving`
  // says; the acceptance's outcome.
  Run accept(Leaving leaving) {
    Run run;
    // The desk's cleanup worker, started by the first link, waits on its queue for good.
    run_coro_beside_tasks(io, [&]() -> asio::awaitable<void> {
      auto dialler = [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        PlainLinkStream stream(std::move(socket));
        const std::optional<LinkFrame> challenge = co_await dialler_read(stream);
        if (!challenge ||
            challenge->message_type != protocol::wire(protocol::MessageType::LinkChallenge)) {
          co_return;
        }
        co_await dialler_send(stream, protocol::wire(protocol::MessageType::LinkChallengeReply),
                              answer_link_challenge(challenge->payload.view(), kNorthPassword));
        const std::optional<LinkFrame> reply = co_await dialler_read(stream);
        run.linked = reply && reply->message_type == 8001 &&
                     runtime->registry().lock()->session("north.example") != nullptr;
        switch (leaving) {
        case Leaving::Closes:
          stream.socket().shutdown(tcp::socket::shutdown_send);
          break;
        case Leaving::Resets:
          // Closed with no lingering: the connection ends with a reset.
          stream.socket().set_option(asio::socket_base::linger(true, 0));
          stream.socket().close();
          co_return;
        case Leaving::FallsSilent:
          break;
        }
        // Until the accepting side lets go.
        while (co_await dialler_read(stream)) {
        }
      };
      auto acceptance = [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        const LinkIdentity north{"north.example", "KESTRUM 1.3.20", "NorthConsole", 11};
        auto login = build_link_login("north.example", kNorthPort, north, {}, {}, false, true, false);
        InboundLinkStart start{std::move(socket), std::move(*login), 500ms, true, nullptr};
        run.outcome = co_await accept_server_link(transport.accepting, std::move(start));
      };
      co_await (dialler() && acceptance());
    });
    return run;
  }

  LinkTransport transport;
};

TEST_F(AcceptedLinkEndTest, TheOutcomeIsTheCodeTheReceiveSideEndedWith) {
  struct Case {
    const char* name;
    Leaving leaving;
    std::uint16_t outcome;
  };
  const Case cases[] = {
      {"the peer ends its stream", Leaving::Closes, std::to_underlying(LinkClose::Ended)},
      {"the connection is reset", Leaving::Resets, std::to_underlying(LinkClose::ReadFailed)},
      {"the peer's sync never comes", Leaving::FallsSilent,
       std::to_underlying(LinkClose::SyncLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(transport.accepting, nullptr);
    const Run run = accept(c.leaving);
    EXPECT_TRUE(run.linked);
    EXPECT_EQ(run.outcome, c.outcome);
    auto guard = runtime->registry().lock();
    const LinkSession* session = guard->session("north.example");
    EXPECT_TRUE(session == nullptr || session->state == LinkSessionState::Closed) << "retired";
    EXPECT_EQ(guard->reservation("north.example"), nullptr);
  }
}

} // namespace
} // namespace kestrum::testing
