/*
 * Drives the event handlers for direct browse and for invalid arguments, each with a reply channel
 * attached, and compares the decoded frames. What goes back to the sender is the return value of
 * run, while what is relayed to another user is read from that user's terminal. An empty frame
 * list means that a reply came and held no frames; no value at all means that no reply came.
 */
#include "delivery/transfer_events.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using EventFrames = std::vector<DecodedFrame>;

class TransferEventsTest : public ::testing::Test, public DeliveryHarness {
protected:
  SessionRuntime runtime;

  // The registry lives in the harness base class, which is constructed before the runtime member,
  // so both are ready here.
  TransferEventsTest() { testing::set_up_event_runtime(runtime, registry); }

  std::optional<EventFrames> run(SessionEventKind kind, const SessionHandle& sender,
                                 std::uint16_t type, std::string_view payload) {
    SessionEvent event = testing::frame_event(
        kind, {.sender = sender, .type = type, .payload = std::string(payload)});
    // Has to be taken before the switch, because the event is moved into its handler there.
    auto receiver = testing::reply_receiver(io, event);
    switch (kind) {
    case SessionEventKind::P2pDeliveryInvalidArguments:
      (void)testing::run_coro(io, [&] {
        return run_p2p_delivery_invalid_arguments_event(runtime, nullptr, std::move(event));
      });
      break;
    case SessionEventKind::DirectBrowseInvalidArguments:
      (void)testing::run_coro(io, [&] {
        return run_direct_browse_invalid_arguments_event(runtime, nullptr, std::move(event));
      });
      break;
    // Every kind not named above is run as a direct browse.
    default:
      (void)testing::run_coro(
          io, [&] { return run_direct_browse_event(runtime, nullptr, std::move(event)); });
      break;
    }
    const std::optional<SessionReplyBlocks> sent = testing::run_coro(io, [&] { return receiver.wait(); });
    return sent ? std::optional(testing::decode_frames(*sent)) : std::nullopt;
  }
};

TEST_F(TransferEventsTest, InvalidArgumentsAreAnsweredUnlessErrorsAreHidden) {
  const TestTerminal dan = connect({.name = "dan"});
  // This mode bit is what makes the same bad request end in an empty reply instead of the 404
  // frame.
  const TestTerminal quiet = connect({.name = "quiet", .mode_mask = kModeErrorBit});
  for (const SessionEventKind kind :
       {SessionEventKind::P2pDeliveryInvalidArguments, SessionEventKind::DirectBrowseInvalidArguments}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(run(kind, dan.handle, 203, "lonely"), (EventFrames{{404, "Invalid arguments"}}));
    EXPECT_EQ(run(kind, quiet.handle, 203, "lonely"), EventFrames{});
    // A default handle names no connected session, and the request still gets a reply, with no
    // frames in it.
    EXPECT_EQ(run(kind, SessionHandle{}, 203, "lonely"), EventFrames{});
  }
}

TEST_F(TransferEventsTest, ADirectBrowseIsRelayed) {
  const TestTerminal dan = connect({.name = "dan"});
  const TestTerminal sam = connect({.name = "sam"});
  // On success the sender's reply is empty, and the target receives the sender's name, not the
  // payload: "sam" goes in and "dan" arrives.
  EXPECT_EQ(run(SessionEventKind::DirectBrowse, dan.handle, 640, "sam"), EventFrames{});
  EXPECT_EQ(sam.take_frames(), (EventFrames{{640, "dan"}}));
  // With no such user online, the sender gets a 642 frame holding the requested name and a quoted
  // reason.
  EXPECT_EQ(run(SessionEventKind::DirectBrowse, dan.handle, 640, "ghost"),
            (EventFrames{{642, "ghost \"user ghost is not online\""}}));
}

} // namespace
} // namespace kestrum
