/*
 * Runs handle_server_pong over a table of frames, each with fresh session output, one waiting
 * probe and a counter for registry marks. A consumed frame must set last_pong_at and call the mark
 * callback once, while a refused one leaves the time, the counter and the probe untouched. In the
 * table only a bare "server", in varying letter case, also answers the probe.
 */
#include "session/server_pong.hpp"

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

TEST(HandleServerPong, ConsumesOnlyTheServerPong) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    bool consumed;
    bool probe_answered;
  };
  const Case cases[] = {
      {752, "server", true, true},
      {752, "SERVER", true, true},
      {752, "Server", true, true},
      {752, "server 12345", true, false}, // a keepalive answer, not the probe's
      {752, "servers", false, false},
      {752, "serve", false, false},
      {752, "", false, false},
      {751, "server", false, false},
      {205, "server", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload + " " + std::to_string(c.type));
    boost::asio::io_context io;
    SessionOutput output;
    auto [sender, receiver] = make_one_shot<bool>(io.get_executor());
    output.pending_probes.push_back(std::make_shared<OneShotSender<bool>>(std::move(sender)));
    int registry_marks = 0;
    const protocol::Frame frame{c.type, protocol::SharedBytes::copy_of(c.payload)};
    EXPECT_EQ(handle_server_pong(output, frame, [&] { ++registry_marks; }), c.consumed);
    EXPECT_EQ(output.traffic.last_pong_at.has_value(), c.consumed);
    EXPECT_EQ(registry_marks, c.consumed ? 1 : 0);
    EXPECT_EQ(output.pending_probes.empty(), c.probe_answered);
    if (c.probe_answered) {
      // The wait runs only where an answer is due; with the sender still queued in pending_probes,
      // nothing would complete it.
      const auto answer = testing::run_coro(io, [&] { return receiver.wait(); });
      EXPECT_EQ(answer, std::optional<bool>(true));
    }
  }
}

TEST(HandleServerPong, WithoutARegistryLinkOnlyTheTimeIsKept) {
  SessionOutput output;
  const protocol::Frame frame{752, protocol::SharedBytes::copy_of("server")};
  // An empty callback must not keep the frame from being consumed.
  EXPECT_TRUE(handle_server_pong(output, frame, {}));
  const auto first = output.traffic.last_pong_at;
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(handle_server_pong(output, frame, {}));
  // Not strictly greater, because two pongs in quick succession may read the same clock value.
  EXPECT_GE(*output.traffic.last_pong_at, *first);
}

} // namespace
} // namespace kestrum
