// Browse reply plans: which replies from a link reach the requester, and that every
// browse ends exactly once whichever end comes first.

#include "delivery/linked_reply_plumbing.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

const LinkSource kSource{LegacyServerHandle{22}, LinkGeneration{7}};

protocol::Frame reply(std::uint16_t type, std::string payload) {
  return protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))};
}

// Ann is connected for the whole of each test and is the usual requester. Frames sent to her
// collect until take_frames, and log lines collect in captured, so a test can check both what she
// received and what was reported.
class BrowsePlans : public ::testing::Test, public DeliveryHarness {
protected:
  UserEgress egress{registry, nullptr, 2048};
  TestTerminal ann = connect({.name = "Ann"});
  testing::CapturedLines captured;

  // Registers a browse for Ann together with the end frame to use if the link never sends one. For
  // target "Bob" that stored end is 213 "Bob 0". A refusal becomes an empty optional, so a test
  // that needs the reason calls register_browse_reply_plan itself.
  std::optional<std::uint64_t> plan(std::string target = "Bob", LinkSource source = kSource,
                                    const TestTerminal* who = nullptr) {
    const TestTerminal& terminal = who ? *who : ann;
    auto id = register_browse_reply_plan(egress, "Ann", terminal.handle, target, source,
                                         reply(213, target + " 0"));
    return id ? std::optional(*id) : std::nullopt;
  }
  // Plays a frame arriving from a link. The requester defaults to "ann" although the plans are
  // registered for "Ann", so the lookup has to ignore letter case. The target is not passed
  // separately: it is the first word of the payload.
  EgressOutcome relay(protocol::Frame frame, LinkSource source = kSource, std::string requester = "ann") {
    return testing::run_coro(io, [&] {
      return relay_link_browse_response(egress, source, requester, std::move(frame), true);
    });
  }
  // Ends a browse from this side, with no end frame from the link, so the requester gets the one
  // stored at registration. The error text is what follows error_id= in the written line.
  void finish(std::uint64_t id, std::string error) {
    testing::run_coro(io, [&] {
      return finish_link_browse(egress, "Ann", ann.handle, id, std::nullopt, error);
    });
  }
  std::size_t lines_with(std::string_view part) const {
    return testing::count_lines_with(captured.lines, part);
  }
};

TEST_F(BrowsePlans, ARequesterBrowsesATargetOnceAtATime) {
  ASSERT_TRUE(plan());
  EXPECT_FALSE(plan("bob")) << "the pair is compared after lower-casing";
  EXPECT_TRUE(plan("Carol")) << "another target is another browse";
  TestTerminal gone = connect({.name = "Dan"});
  // The handle outlives its session as a plain value. Ending the session first means the
  // registration below is refused for the terminal, not for a duplicate pair.
  ASSERT_TRUE(reg().end_session(gone.handle, false).value_or(false));
  EXPECT_EQ(register_browse_reply_plan(egress, "Dan", gone.handle, "Bob", kSource, reply(213, "Bob 0")).error(),
            BrowsePlanRefusal::TerminalGone);
}

TEST_F(BrowsePlans, RepliesReachTheRequesterOnlyFromTheLinkThatWasAsked) {
  ASSERT_TRUE(plan());
  struct Case {
    const char* what;
    protocol::Frame frame;
    LinkSource source;
    EgressOutcome outcome;
    const char* line; // written, or empty
  };
  // Same handle as kSource with the next generation, as after a reconnect. An answer from it must
  // not feed a browse that was sent over the earlier connection.
  const LinkSource relinked{LegacyServerHandle{22}, LinkGeneration{8}};
  const std::vector<Case> cases{
      {"an entry from the source", reply(212, "Bob \"a.mp3\" 1 2 3"), kSource, EgressOutcome::Local, ""},
      {"the same server relinked", reply(212, "Bob \"b.mp3\" 1 2 3"), relinked, EgressOutcome::Unavailable,
       "error_id=response-source-mismatch"},
      {"a target in another letter case (nicks compare lower-cased)", reply(212, "bob \"c.mp3\" 1 2 3"),
       kSource, EgressOutcome::Local, ""},
      {"a target nobody browses", reply(212, "Eve \"d.mp3\" 1 2 3"), kSource, EgressOutcome::Unavailable,
       "error_id=response-plan-missing"},
      {"a first word that does not decode", reply(212, "\xff\xfe \"e.mp3\""), kSource,
       EgressOutcome::Unavailable, "error_id=response-plan-missing"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a line written for one refusal cannot satisfy or spoil the
    // check of the next.
    captured.lines.clear();
    EXPECT_EQ(relay(c.frame, c.source), c.outcome) << c.what;
    EXPECT_EQ(captured.lines.empty(), std::string_view(c.line).empty()) << c.what;
    if (!std::string_view(c.line).empty()) {
      EXPECT_EQ(lines_with(c.line), 1U) << c.what;
    }
  }
  // The two accepted entries arrive in order with their payloads untouched, "bob" in lower case
  // included. The refused ones never reach Ann.
  EXPECT_EQ(ann.take_frames(), (std::vector<DecodedFrame>{{212, "Bob \"a.mp3\" 1 2 3"},
                                                          {212, "bob \"c.mp3\" 1 2 3"}}));
}

TEST_F(BrowsePlans, TheSourcesEndComesOnceAndLaterRepliesAndTimeOutsFindNoPlan) {
  const std::uint64_t id = plan().value();
  // The address in this end differs from the stored "Bob 0", so the frame check further down can
  // tell which of the two ends Ann received.
  EXPECT_EQ(relay(reply(213, "Bob 16777343")), EgressOutcome::Local);
  EXPECT_EQ(relay(reply(212, "Bob \"late.mp3\" 1 2 3")), EgressOutcome::Unavailable);
  EXPECT_EQ(relay(reply(213, "Bob 0")), EgressOutcome::Unavailable);
  // The two late replies above were refused with a line of their own. Clearing here leaves only
  // what the time-out might write.
  captured.lines.clear();
  finish(id, "response-timeout");
  EXPECT_TRUE(captured.lines.empty()) << "a late time-out is silent";
  EXPECT_EQ(ann.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 16777343"}}));
  EXPECT_FALSE(browse_plan_pending(egress, id));
  EXPECT_TRUE(plan()) << "the pair is free again";
}

TEST_F(BrowsePlans, ATimeOutSendsTheStoredEndAndItsLine) {
  const std::uint64_t id = plan().value();
  finish(id, "response-timeout");
  EXPECT_EQ(ann.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 0"}}));
  EXPECT_EQ(lines_with("KESTRUM_LINK_BROWSE_DEGRADED error_id=response-timeout"), 1U);
  // The link's own end, coming after the time-out, finds no plan. Without that the requester would
  // see the browse end twice.
  EXPECT_EQ(relay(reply(213, "Bob 0")), EgressOutcome::Unavailable);
}

// Sets up four browses: Ann and Cy each ask kSource for "Bob", and Ann also asks a different
// handle and an older generation of handle 22. Losing kSource ends the first two, one end and one
// line each, and the other two still relay entries.
TEST_F(BrowsePlans, ALostLinkEndsOnlyTheBrowsesThatWentOverIt) {
  TestTerminal cy = connect({.name = "Cy"});
  const LinkSource other{LegacyServerHandle{33}, LinkGeneration{9}};
  const LinkSource older{LegacyServerHandle{22}, LinkGeneration{6}};
  ASSERT_TRUE(plan("Bob"));
  ASSERT_TRUE(register_browse_reply_plan(egress, "Cy", cy.handle, "Bob", kSource, reply(213, "Bob 0")));
  ASSERT_TRUE(plan("Gil", other));
  ASSERT_TRUE(plan("Hal", older));
  testing::run_coro(io, [&] { return fail_link_browse_on_disconnect(egress, std::vector<LinkSource>{kSource}); });
  EXPECT_EQ(ann.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 0"}}));
  EXPECT_EQ(cy.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 0"}}));
  EXPECT_EQ(lines_with("error_id=response-link-disconnected"), 2U);
  EXPECT_EQ(relay(reply(212, "Gil \"g.mp3\" 1 2 3"), other), EgressOutcome::Local);
  EXPECT_EQ(relay(reply(212, "Hal \"h.mp3\" 1 2 3"), older), EgressOutcome::Local);
}

TEST_F(BrowsePlans, AFullRequesterQueueLosesEntriesButGetsTheEndOnceThereIsRoom) {
  // Each row has a payload of 36 bytes: five for the name, space and quote, thirty for the row and
  // one for the closing quote. One fits within 40 bytes, two do not, so the second entry is lost.
  TestTerminal tight = connect({.name = "Tim"}, {.byte_limit = 40});
  auto id = register_browse_reply_plan(egress, "Tim", tight.handle, "Bob", kSource, reply(213, "Bob 0"));
  ASSERT_TRUE(id);
  const std::string row(30, 'x');
  EXPECT_EQ(relay(reply(212, "Bob \"" + row + "\""), kSource, "tim"), EgressOutcome::Local);
  EXPECT_EQ(relay(reply(212, "Bob \"" + row + "\""), kSource, "tim"), EgressOutcome::Unavailable);
  EXPECT_EQ(lines_with("error_id=response-client-queue-full"), 1U);
  bool ended = false;
  // Spawned detached instead of through run_coro, because the coroutine has to stay suspended
  // while the test makes room. The locals it refers to stay valid since it finishes before the
  // test returns.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await finish_link_browse(egress, "Tim", tight.handle, *id, std::nullopt, std::nullopt);
        ended = true;
      },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended) << "the end waits for room";
  // Taking the frames is what frees the queue. One frame comes out: the entry that was dropped
  // earlier was not kept for later.
  EXPECT_EQ(tight.take_frames().size(), 1U);
  // An io_context that has run out of work stays stopped until it is restarted, and run_for would
  // then return at once without resuming the waiting end.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ended);
  EXPECT_EQ(tight.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 0"}}));
}

TEST_F(BrowsePlans, ALogoutEndsTheTerminalsBrowses) {
  ASSERT_TRUE(plan("Bob"));
  ASSERT_TRUE(plan("Cat"));
  // Ann's session is still connected at this point, so both stored ends can reach her. Each of her
  // two browses gets its own end and its own line.
  testing::run_coro(io, [&] { return end_browses_of_terminal(egress, "Ann", ann.handle); });
  EXPECT_EQ(ann.take_frames().size(), 2U);
  EXPECT_EQ(lines_with("error_id=response-requester-cleanup"), 2U);
}

} // namespace
} // namespace kestrum
