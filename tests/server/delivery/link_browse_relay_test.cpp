// Browse relay registrations: which of a link's browse answers for a requester that is no
// session here reach the registration's queue.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/messages/link_relayed_frame.hpp"
#include "delivery/egress/linked_reply_plumbing.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::link_browse_relay_test {
namespace {

// The two sources share handle 22 and differ only in generation, 7 against 8, so a case that swaps
// one for the other passes only if the generation is compared as well as the handle.
const LinkSource kSource{LegacyServerHandle{22}, LinkGeneration{7}};
const LinkSource kOtherLink{LegacyServerHandle{22}, LinkGeneration{8}};

class LinkBrowseRelayTest : public ::testing::Test, public DeliveryHarness {
protected:
  UserEgress egress{registry, std::make_shared<FakeRemoteDirectory>(), 4096};

  // Gives back an empty optional when the registration is refused. The default target is "Carol"
  // while the payloads below spell it "carol" or "CAROL", so the tests that use the defaults also
  // depend on names matching without regard to letter case.
  std::optional<LinkBrowseRelay> open(std::string requester = "bob(st)", std::string target = "Carol",
                                      std::size_t capacity = 8) {
    return open_link_browse_relay(egress, requester, target, kSource, io.get_executor(), capacity);
  }
  // Runs the delivery on io and waits for its outcome. The coroutine refers to the local frame,
  // which is sound because run_coro has the result, and so is done with the frame, before this
  // function returns.
  EgressOutcome deliver(std::string recipient, std::uint16_t type, std::string payload,
                        LinkSource source = kSource) {
    LinkRelayedFrame relayed{source, std::move(recipient), egress,
                             protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))},
                             true, 0, nullptr};
    return testing::run_coro(io, [&] { return deliver_link_relayed_frame(relayed); });
  }
  // Empties the queue while reading it, oldest line first, and stops at the first empty pop. A
  // second call would return only what arrived in between.
  static std::vector<std::pair<std::uint16_t, std::string>> queued(LinkBrowseRelayQueue& lines) {
    std::vector<std::pair<std::uint16_t, std::string>> taken;
    while (std::optional<LinkBrowseRelayLine> line = lines.try_pop()) {
      taken.emplace_back(line->type, line->text);
    }
    return taken;
  }
};

TEST_F(LinkBrowseRelayTest, TheLinksAnswersForTheRequesterAndTargetReachTheQueue) {
  const std::optional<LinkBrowseRelay> relay = open();
  ASSERT_TRUE(relay);
  struct Case {
    const char* what;
    std::string recipient;
    std::uint16_t type;
    std::string payload;
    LinkSource source;
    EgressOutcome outcome;
  };
  const Case cases[] = {
      {"an entry", "bob(st)", 212, "carol \"a.mp3\" 0 1 2 3 4", kSource, EgressOutcome::Local},
      {"another spelling of both names", "BOB(ST)", 212, "CAROL \"b.mp3\" 0 1 2 3 4", kSource, EgressOutcome::Local},
      {"another link", "bob(st)", 212, "carol \"c.mp3\" 0 1 2 3 4", kOtherLink, EgressOutcome::Offline},
      {"another target", "bob(st)", 212, "dave \"d.mp3\" 0 1 2 3 4", kSource, EgressOutcome::Offline},
      {"another requester", "eve(st)", 212, "carol \"e.mp3\" 0 1 2 3 4", kSource, EgressOutcome::Offline},
      {"the end", "bob(st)", 213, "carol 0", kSource, EgressOutcome::Local},
  };
  // The entries share one registration, so their order matters: the accepted ones build up in the
  // queue in table order, and the end comes last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(deliver(c.recipient, c.type, c.payload, c.source), c.outcome);
  }
  // The three Offline cases leave no trace here. The accepted lines keep the sender's spelling,
  // "CAROL" included: names are folded for the comparison, not in the text that is passed on.
  EXPECT_EQ(queued(*relay->lines), (std::vector<std::pair<std::uint16_t, std::string>>{
                                       {212, "carol \"a.mp3\" 0 1 2 3 4"},
                                       {212, "CAROL \"b.mp3\" 0 1 2 3 4"},
                                       {213, "carol 0"}}));
}

TEST_F(LinkBrowseRelayTest, OneRegistrationPerPairUntilItIsClosed) {
  const std::optional<LinkBrowseRelay> relay = open();
  ASSERT_TRUE(relay);
  // Differs from the open registration in letter case alone, so it counts as the same pair and is
  // refused. The next line changes the target and is accepted, because the requester may have
  // several targets at once.
  EXPECT_FALSE(open("Bob(ST)", "carol"));
  EXPECT_TRUE(open("bob(st)", "dave"));
  // Closing has three effects, checked in turn: the queue reports itself closed to whoever still
  // holds it, an answer that would have been Local is now Offline, and the pair can be registered
  // again.
  close_link_browse_relay(egress, relay->id);
  EXPECT_FALSE(relay->lines->is_open());
  EXPECT_EQ(deliver("bob(st)", 212, "carol \"a.mp3\" 0 1 2 3 4"), EgressOutcome::Offline);
  EXPECT_TRUE(open());
}

TEST_F(LinkBrowseRelayTest, AFullQueueLosesTheAnswer) {
  testing::CapturedLines captured;
  const std::optional<LinkBrowseRelay> relay = open("bob(st)", "carol", 1);
  ASSERT_TRUE(relay);
  EXPECT_EQ(deliver("bob(st)", 212, "carol \"a.mp3\" 0 1 2 3 4"), EgressOutcome::Local);
  // The first answer fills the single place, so this one is dropped, yet the outcome is still
  // Local: it says that the registration claimed the frame, not that the frame was queued. The
  // loss shows only in the captured line.
  EXPECT_EQ(deliver("bob(st)", 213, "carol 0"), EgressOutcome::Local);
  EXPECT_EQ(queued(*relay->lines).size(), 1U);
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"KESTRUM_LINK_BROWSE_DEGRADED error_id=relay-queue-full\n"}));
}

} // namespace
} // namespace kestrum::link_browse_relay_test
