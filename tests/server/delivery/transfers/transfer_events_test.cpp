/*
 * Runs the event functions for direct browses and for malformed peer-to-peer requests, and
 * compares the frames that come back to the sender with those that reach the other terminal. The
 * fixture joins the delivery harness, which supplies terminals and registry, with a runtime set up
 * over that same registry, so a terminal made by connect is visible to the function under test.
 */
#include "delivery/transfers/transfer_events.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using EventFrames = std::vector<DecodedFrame>;

class TransferEventsTest : public ::testing::Test, public DeliveryHarness {
protected:
  SessionRuntime runtime;

  TransferEventsTest() { testing::set_up_event_runtime(runtime, registry); }

  std::optional<EventFrames> run(SessionEventKind kind, const SessionHandle& sender,
                                 std::uint16_t type, std::string_view payload) {
    // Any kind other than the two invalid-arguments kinds falls through to the browse function, so
    // a test of a further kind needs its own branch here.
    testing::KindFunction kind_function = run_direct_browse_event;
    if (kind == SessionEventKind::P2pDeliveryInvalidArguments) {
      kind_function = run_p2p_delivery_invalid_arguments_event;
    } else if (kind == SessionEventKind::DirectBrowseInvalidArguments) {
      kind_function = run_direct_browse_invalid_arguments_event;
    }
    testing::EventReplyRun answer = testing::run_event_reply(
        io,
        testing::frame_event(kind,
                             {.sender = sender, .type = type, .payload = std::string(payload)}),
        [&](SessionEvent event) { return kind_function(runtime, nullptr, std::move(event)); });
    // An empty list and no value are different results: the tests expect an empty list when the
    // event was handled without an answer.
    return std::move(answer.frames);
  }
};

TEST_F(TransferEventsTest, InvalidArgumentsAreAnsweredUnlessErrorsAreHidden) {
  const TestTerminal dan = connect({.name = "dan"});
  const TestTerminal quiet = connect({.name = "quiet", .mode_mask = protocol::kUserModeError});
  for (const SessionEventKind kind :
       {SessionEventKind::P2pDeliveryInvalidArguments, SessionEventKind::DirectBrowseInvalidArguments}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(run(kind, dan.handle, 203, "lonely"), (EventFrames{{404, "Invalid arguments"}}));
    // The error bit in the mode mask hides errors, so the same event gives this terminal no frame.
    EXPECT_EQ(run(kind, quiet.handle, 203, "lonely"), EventFrames{});
    // A default handle belongs to no connected terminal, and the event still ends normally with
    // nothing to send.
    EXPECT_EQ(run(kind, SessionHandle{}, 203, "lonely"), EventFrames{});
  }
}

TEST_F(TransferEventsTest, ADirectBrowseIsRelayed) {
  const TestTerminal dan = connect({.name = "dan"});
  const TestTerminal sam = connect({.name = "sam"});
  EXPECT_EQ(run(SessionEventKind::DirectBrowse, dan.handle, 640, "sam"), EventFrames{});
  // The relayed payload names the sender, not the target: "sam" went in and "dan" comes out. A
  // target that is not online is answered to the sender with type 642.
  EXPECT_EQ(sam.take_frames(), (EventFrames{{640, "dan"}}));
  EXPECT_EQ(run(SessionEventKind::DirectBrowse, dan.handle, 640, "ghost"),
            (EventFrames{{642, "ghost \"user ghost is not online\""}}));
}

} // namespace
} // namespace kestrum
