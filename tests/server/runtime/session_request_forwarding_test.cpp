/*
 * Runs the forwarding coroutines to their end against a real SessionRequestQueue and then pops the
 * queue by hand, in the place of the driver. Both ends are compared: the code the caller gets back
 * and the request left in the queue. Closing the queue turns the same call into
 * kForwardQueueClosed, and a full queue makes it wait until a pop gives room.
 */
#include "runtime/session_request_forwarding.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

TEST(SessionRequestForwarding, OutcomeCodeWhenQueuedAnd255WhenClosed) {
  // The codes end at 254 because 255 is the answer of a closed queue and could not be told from an
  // outcome.
  for (const std::uint8_t outcome : {std::uint8_t{0}, std::uint8_t{6}, std::uint8_t{254}}) {
    asio::io_context io;
    SessionRequestQueue queue(io.get_executor(), 4);
    EXPECT_EQ(testing::run_coro(io, [&] { return forward_session_request(queue, outcome); }),
              outcome);
    const std::optional<SessionRequest> request = queue.try_pop();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->outcome, outcome);
    EXPECT_FALSE(request->frame.has_value());

    // The request was popped above and the queue holds four, so the next refusal can only come
    // from the close and not from lack of room.
    queue.close();
    EXPECT_EQ(testing::run_coro(io, [&] { return forward_session_request(queue, outcome); }),
              kForwardQueueClosed);
  }
}

TEST(SessionRequestForwarding, CheckedForwardRecordsTheAddressFirst) {
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    asio::io_context io;
    SessionRequestQueue queue(io.get_executor(), 4);
    const ConnectionLimitsCell limits = new_connection_limits(3, 0, flag);
    const IpAddress address = parse_ip_address("198.51.100.7").value();
    std::vector<std::pair<std::string, bool>> recorded;
    // The recorder runs inside the forward call. Its try_pop would take out a request pushed too
    // early, so a wrong order shows here and again at the pop after the call.
    const MinuteAddressRecorder record = [&](const IpAddress& seen, bool enabled) {
      // The driver has not been handed the refusal yet.
      EXPECT_FALSE(queue.try_pop().has_value());
      recorded.emplace_back(ip_address_text(seen), enabled);
    };
    const protocol::SharedBytes frame = encode_server_text(65535, "server is full", true);
    EXPECT_EQ(testing::run_coro(io,
                                [&] {
                                  return forward_session_request_checked(queue, frame, 9, record,
                                                                         address, limits);
                                }),
              9);
    EXPECT_EQ(recorded, (std::vector<std::pair<std::string, bool>>{{"198.51.100.7", flag}}));
    const std::optional<SessionRequest> request = queue.try_pop();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->outcome, 9);
    ASSERT_TRUE(request->frame.has_value());
    EXPECT_EQ(request->frame->view(), frame.view());

    // A client gone before the refusal: 255, and the frame goes with the request.
    queue.close();
    EXPECT_EQ(testing::run_coro(io,
                                [&] {
                                  return forward_session_request_checked(queue, frame, 9, record,
                                                                         address, limits);
                                }),
              kForwardQueueClosed);
  }
}

TEST(SessionRequestForwarding, AFullQueueMakesTheRefusalWait) {
  asio::io_context io;
  SessionRequestQueue queue(io.get_executor(), 1);
  ASSERT_TRUE(queue.try_push(SessionRequest{std::nullopt, 1}));
  std::optional<std::uint8_t> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await forward_session_request(queue, 2); },
      asio::detached);
  io.poll();
  EXPECT_FALSE(result.has_value());

  std::vector<std::uint8_t> seen;
  while (std::optional<SessionRequest> request = queue.try_pop()) {
    seen.push_back(request->outcome);
    // Popping 1 gives room, and this poll lets the waiting coroutine go on before the next
    // try_pop; without it the loop could find the queue empty and end with 2 unseen.
    io.poll();
  }
  io.run();
  EXPECT_EQ(result, std::optional<std::uint8_t>(2));
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2}));
}

TEST(SessionRequestForwarding, FiveZeroFields) {
  std::string payload = "a b c d e f";
  // Every added field brings its own leading space, so an empty payload yields a text that starts
  // with one.
  EXPECT_EQ(append_five_zero_fields(payload), "a b c d e f 0 0 0 0 0");
  std::string empty;
  EXPECT_EQ(append_five_zero_fields(empty), " 0 0 0 0 0");
}

} // namespace
} // namespace kestrum
