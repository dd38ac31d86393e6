// Browse reply plans: which replies from a link reach the requester, that the answer
// reaches it whole or not at all and in its own encoding, and that every browse ends
// exactly once whichever end comes first.

#include "delivery/egress/linked_reply_plumbing.hpp"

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

// The link these browses go out on unless a test names another. Handle and generation count
// together: handle 22 with generation 6 or 8 is a different source.
const LinkSource kSource{LegacyServerHandle{22}, LinkGeneration{7}};

// In this suite type 212 carries an entry, 213 the end of an answer and 404 unrelated traffic. The
// first word of a 212 or 213 names the browsed target, and that word is how a reply finds its
// plan.
protocol::Frame reply(std::uint16_t type, std::string payload) {
  return protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))};
}

// A test registers a plan, relays entries for its target, then relays the source's end or ends the
// plan some other way. What the requester got is read from its outbox, and the lines written
// meanwhile from `captured`.
class BrowsePlans : public ::testing::Test, public DeliveryHarness {
protected:
  // There is no remote directory, since the requesters are local terminals. 2048 is the largest
  // payload the egress accepts.
  UserEgress egress{registry, nullptr, 2048};
  TestTerminal ann = connect({.name = "Ann"});
  testing::CapturedLines captured;

  // Returns the plan's id, or nullopt on a refusal, which drops the reason. The requester name
  // stays "Ann" whatever `who` is, so browses by other users are registered directly. The frame
  // "<target> 0" is the stored end, which the requester gets when the source's own end cannot be
  // used.
  std::optional<std::uint64_t> plan(std::string target = "Bob", LinkSource source = kSource,
                                    const TestTerminal* who = nullptr) {
    const TestTerminal& terminal = who ? *who : ann;
    auto id = register_browse_reply_plan(egress, "Ann", terminal.handle, target, source,
                                         reply(213, target + " 0"));
    return id ? std::optional(*id) : std::nullopt;
  }
  // Drives the relay to completion on `io`, so it suits relays that need not wait for room. The
  // default requester is lower-case although plans are registered for "Ann": the lookup has to
  // ignore case.
  EgressOutcome relay(protocol::Frame frame, LinkSource source = kSource, std::string requester = "ann",
                      bool link_utf8 = true) {
    return testing::run_coro(io, [&] {
      return relay_link_browse_response(egress, source, requester, std::move(frame), link_utf8);
    });
  }
  // Ends a plan by its id and not by its target, so a test can try an id whose plan is already
  // over.
  void finish(std::uint64_t id, std::string error) {
    testing::run_coro(io, [&] {
      return finish_link_browse(egress, "Ann", ann.handle, id, std::nullopt, error);
    });
  }
  std::size_t lines_with(std::string_view part) const {
    return testing::count_lines_with(captured.lines, part);
  }
  // The outbox items queued to `terminal` so far, each as its frames.
  static std::vector<std::vector<DecodedFrame>> items(const TestTerminal& terminal) {
    // Empties the outbox but keeps the item boundaries: three frames in one item and three items
    // of one frame compare unequal here, which a flat list of frames could not show.
    std::vector<std::vector<DecodedFrame>> out;
    while (std::optional<OutboxMessage> message = terminal.receiver->try_recv()) {
      out.push_back(testing::decode_frames(message->frames));
    }
    return out;
  }
  // Puts one 404 of `bytes` payload bytes into the terminal's outbox, as other traffic.
  static void fill(const TestTerminal& terminal, std::size_t bytes) {
    // Goes straight to the sender, past the egress and its 2048-byte maximum. A failed assertion
    // in here returns from this helper alone; the calling test goes on.
    OutboxMessage message;
    message.frames.push_back(
        protocol::encode_frame(reply(404, std::string(bytes, 'o')), 65535).value());
    ASSERT_EQ(try_send_within_byte_budget(terminal.sender, std::move(message)).status,
              OutboxSendStatus::Sent);
  }
  // An entry of 106 payload bytes: 142 of the outbox estimate.
  static protocol::Frame row(std::size_t n) {
    // Five bytes of `Bob "`, 100 letters and the closing quote make 106; 4 bytes of header and 32
    // of overhead per frame make 142. The letter follows `n`, so neighbouring rows differ.
    return reply(212, "Bob \"" + std::string(100, static_cast<char>('a' + n % 26)) + "\"");
  }
};

TEST_F(BrowsePlans, ARequesterBrowsesATargetOnceAtATime) {
  ASSERT_TRUE(plan());
  EXPECT_FALSE(plan("bob")) << "the pair is compared after lower-casing";
  EXPECT_TRUE(plan("Carol")) << "another target is another browse";
  // Dan's session is ended before the registration, so his handle is well formed but no longer
  // names a live terminal.
  TestTerminal gone = connect({.name = "Dan"});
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
  // Same handle as kSource, next generation: a reply that arrives after a relink must not feed a
  // browse asked over the earlier link.
  const LinkSource relinked{LegacyServerHandle{22}, LinkGeneration{8}};
  // The cases share one plan and run in order. A refused reply must leave that plan alone, because
  // the accepted entries around it are expected together in the final answer.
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
    // Cleared for each case, so that the count below covers the line of this case alone.
    captured.lines.clear();
    EXPECT_EQ(relay(c.frame, c.source), c.outcome) << c.what;
    EXPECT_EQ(captured.lines.empty(), std::string_view(c.line).empty()) << c.what;
    if (!std::string_view(c.line).empty()) {
      EXPECT_EQ(lines_with(c.line), 1U) << c.what;
    }
  }
  // Local, as the two accepted entries returned, means here that the plan took them, not that they
  // were queued.
  EXPECT_TRUE(ann.take_frames().empty()) << "entries wait for the source's end";
  captured.lines.clear();
  // The source's end releases what the plan held: the two accepted entries in order of arrival,
  // then this end. The lower-case "bob" entry keeps its own spelling.
  EXPECT_EQ(relay(reply(213, "Bob 16777343")), EgressOutcome::Local);
  // The whole answer, as the source sent it, in one item.
  EXPECT_EQ(items(ann), (std::vector<std::vector<DecodedFrame>>{{{212, "Bob \"a.mp3\" 1 2 3"},
                                                                 {212, "bob \"c.mp3\" 1 2 3"},
                                                                 {213, "Bob 16777343"}}}));
  EXPECT_TRUE(captured.lines.empty());
}

TEST_F(BrowsePlans, TheSourcesEndComesOnceAndLaterRepliesAndTimeOutsFindNoPlan) {
  const std::uint64_t id = plan().value();
  EXPECT_EQ(relay(reply(213, "Bob 16777343")), EgressOutcome::Local);
  // The end has removed the plan, so a late entry and a second end are refused like replies nobody
  // asked for.
  EXPECT_EQ(relay(reply(212, "Bob \"late.mp3\" 1 2 3")), EgressOutcome::Unavailable);
  EXPECT_EQ(relay(reply(213, "Bob 0")), EgressOutcome::Unavailable);
  // The two refused replies above have written lines of their own; without this the check for
  // silence would fail on them.
  captured.lines.clear();
  // The id outlives its plan. A timer that fires after the answer has to find nothing to end, or
  // the requester would get a second end.
  finish(id, "response-timeout");
  EXPECT_TRUE(captured.lines.empty()) << "a late time-out is silent";
  EXPECT_EQ(ann.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 16777343"}}));
  EXPECT_FALSE(browse_plan_pending(egress, id));
  EXPECT_TRUE(plan()) << "the pair is free again";
}

TEST_F(BrowsePlans, ATimeOutSendsTheStoredEndAndItsLine) {
  const std::uint64_t id = plan().value();
  EXPECT_EQ(relay(reply(212, "Bob \"a.mp3\" 1 2 3")), EgressOutcome::Local);
  // The browse ends with the stored "Bob 0", since the source never sent an end of its own.
  finish(id, "response-timeout");
  // An answer cut short is no answer: the entry held so far goes with the plan.
  EXPECT_EQ(ann.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 0"}}));
  EXPECT_EQ(lines_with("KESTRUM_LINK_BROWSE_DEGRADED error_id=response-timeout"), 1U);
  // The source's end arrives after the time-out and is refused, so the requester does not see two
  // ends.
  EXPECT_EQ(relay(reply(213, "Bob 0")), EgressOutcome::Unavailable);
}

TEST_F(BrowsePlans, ALostLinkEndsOnlyTheBrowsesThatWentOverIt) {
  TestTerminal cy = connect({.name = "Cy"});
  const LinkSource other{LegacyServerHandle{33}, LinkGeneration{9}};
  // Shares handle 22 with kSource but has generation 6: a disconnect matched by handle alone would
  // wrongly end Hal's browse.
  const LinkSource older{LegacyServerHandle{22}, LinkGeneration{6}};
  ASSERT_TRUE(plan("Bob"));
  // Registered directly because plan() would name Ann as the requester. Ann and Cy may both browse
  // Bob, as a plan belongs to a pair of requester and target.
  ASSERT_TRUE(register_browse_reply_plan(egress, "Cy", cy.handle, "Bob", kSource, reply(213, "Bob 0")));
  ASSERT_TRUE(plan("Gil", other));
  ASSERT_TRUE(plan("Hal", older));
  testing::run_coro(io, [&] { return fail_link_browse_on_disconnect(egress, std::vector<LinkSource>{kSource}); });
  EXPECT_EQ(ann.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 0"}}));
  EXPECT_EQ(cy.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 0"}}));
  // One line for each plan that ended, Ann's and Cy's.
  EXPECT_EQ(lines_with("error_id=response-link-disconnected"), 2U);
  // An entry is accepted only while its plan exists, so Local proves that the browses over the
  // other two links are still open.
  EXPECT_EQ(relay(reply(212, "Gil \"g.mp3\" 1 2 3"), other), EgressOutcome::Local);
  EXPECT_EQ(relay(reply(212, "Hal \"h.mp3\" 1 2 3"), older), EgressOutcome::Local);
}

TEST_F(BrowsePlans, AnAnswerTheRequestersQueueCannotTakeWholeGivesItOnlyTheEnd) {
  // Each entry costs 142 bytes of the 1,000-byte budget (64 more for the item).
  const struct {
    const char* what;
    std::size_t other_traffic; // payload bytes already waiting in the outbox
    std::size_t entries;
  } cases[] = {
      {"the budget has no room left for the three entries and the end", 600, 3},
      {"ten entries outgrow the budget, though nothing else waits", 0, 10},
  };
  for (const auto& c : cases) {
    captured.lines.clear();
    TestTerminal tim = connect({.name = "Tim"}, {.byte_limit = 1000});
    auto id =
        register_browse_reply_plan(egress, "Tim", tim.handle, "Bob", kSource, reply(213, "Bob 0"));
    ASSERT_TRUE(id) << c.what;
    if (c.other_traffic != 0) {
      fill(tim, c.other_traffic);
    }
    for (std::size_t n = 0; n < c.entries; ++n) {
      // An entry beyond the budget still reports Local. The requester learns of the overflow
      // through the replaced end, not through the outcome of an entry.
      EXPECT_EQ(relay(row(n), kSource, "tim"), EgressOutcome::Local) << c.what;
    }
    EXPECT_EQ(relay(reply(213, "Bob 16777343"), kSource, "tim"), EgressOutcome::Local) << c.what;
    std::vector<DecodedFrame> got = tim.take_frames();
    if (c.other_traffic != 0) {
      ASSERT_FALSE(got.empty());
      // Takes off the 404 that fill() queued first, leaving what the browse itself delivered.
      got.erase(got.begin());
    }
    EXPECT_EQ(got, (std::vector<DecodedFrame>{{213, "Bob 0"}})) << c.what;
    EXPECT_EQ(lines_with("KESTRUM_LINK_BROWSE_DEGRADED error_id=dispatch-queue-full"), 1U)
        << c.what;
    EXPECT_FALSE(browse_plan_pending(egress, *id)) << c.what;
    // Ends this session so that the next case works with a single terminal named Tim.
    ASSERT_TRUE(reg().end_session(tim.handle, false).value_or(false));
  }
}

TEST_F(BrowsePlans, AnEndForAFullQueueWaitsForRoom) {
  TestTerminal tim = connect({.name = "Tim"}, {.byte_limit = 1000});
  auto id =
      register_browse_reply_plan(egress, "Tim", tim.handle, "Bob", kSource, reply(213, "Bob 0"));
  ASSERT_TRUE(id);
  // 64 + 900 + 4 + 32 = 1,000 uses up the whole budget, so even the stored end of 105 bytes has to
  // wait.
  fill(tim, 900);
  EXPECT_EQ(relay(row(0), kSource, "tim"), EgressOutcome::Local);
  bool ended = false;
  // Spawned by hand because relay() returns only when the coroutine is done, and this one cannot
  // finish until the test empties the outbox. `ended` is set once the relay has returned.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        (void)co_await relay_link_browse_response(egress, kSource, "tim",
                                                  reply(213, "Bob 16777343"), true);
        ended = true;
      },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended) << "not even the end fits beside the other traffic";
  // The one frame is the 404. Taking it out gives back its 1,000 bytes and makes the room the
  // waiting end needs.
  EXPECT_EQ(tim.take_frames().size(), 1U);
  // An io_context that has run out of work stays stopped until restart(), and a later run would
  // return at once.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ended);
  // The held entry is gone although there is room by now: the choice to send the end alone is not
  // taken back.
  EXPECT_EQ(tim.take_frames(), (std::vector<DecodedFrame>{{213, "Bob 0"}}));
  EXPECT_EQ(lines_with("error_id=dispatch-queue-full"), 1U);
}

// "花子" and "日本" in UTF-8 and in CP932; an emoji CP932 lacks.
const std::string kHanakoUtf8 = "\xe8\x8a\xb1\xe5\xad\x90";
const std::string kHanakoCp932 = "\x89\xd4\x8e\x71";
// Each of these characters takes three bytes in UTF-8 and two in CP932, a difference the budget
// test further down relies on.
const std::string kJapanUtf8 = "\xe6\x97\xa5\xe6\x9c\xac";
const std::string kJapanCp932 = "\x93\xfa\x96\x7b";
const std::string kSmile = "\xf0\x9f\x98\x80";

TEST_F(BrowsePlans, TheAnswerReachesTheRequesterInItsOwnEncoding) {
  struct Sent {
    protocol::Frame frame;
    EgressOutcome outcome;
  };
  struct Case {
    const char* what;
    const char* requester;
    // 0 selects CP932 and 1 UTF-8 for the terminal; `link_utf8` below does the same for the link,
    // independently.
    std::uint8_t requester_encoding;
    bool link_utf8;
    std::string target;
    // Expected back byte for byte where it is used, so the caller has to encode it before
    // registering the plan.
    std::string stored_end; // in the requester's encoding
    std::vector<Sent> sent; // the last one the source's end
    std::vector<DecodedFrame> answer;
  };
  // An entry that cannot be converted is refused by itself and its neighbours stay in the answer.
  // In the second case 0x81 opens a two-byte character that 0x20 cannot complete. In the third,
  // the unreadable end still returns Local, because the browse does end: the held entry goes out,
  // followed by the stored "Bob 0".
  const std::vector<Case> cases{
      {"a CP932 client browsing over a UTF-8 link; what CP932 lacks is left out",
       "Kai",
       0,
       true,
       kHanakoUtf8,
       kHanakoCp932 + " 0",
       {{reply(212, kHanakoUtf8 + " \"C:\\" + kJapanUtf8 + ".mp3\" 1 2 3"), EgressOutcome::Local},
        {reply(212, kHanakoUtf8 + " \"C:\\" + kSmile + ".mp3\" 1 2 3"), EgressOutcome::Unavailable},
        {reply(212, kHanakoUtf8 + " \"C:\\plain.mp3\" 1 2 3"), EgressOutcome::Local},
        {reply(213, kHanakoUtf8 + " 16777343"), EgressOutcome::Local}},
       {{212, kHanakoCp932 + " \"C:\\" + kJapanCp932 + ".mp3\" 1 2 3"},
        {212, kHanakoCp932 + " \"C:\\plain.mp3\" 1 2 3"},
        {213, kHanakoCp932 + " 16777343"}}},
      {"a UTF-8 client browsing over a CP932 link; what does not decode is left out",
       "Lia",
       1,
       false,
       kHanakoUtf8,
       kHanakoUtf8 + " 0",
       {{reply(212, kHanakoCp932 + " \"C:\\" + kJapanCp932 + ".mp3\" 1 2 3"), EgressOutcome::Local},
        {reply(212, kHanakoCp932 + " \"C:\\\x81\x20.mp3\" 1 2 3"), EgressOutcome::Unavailable},
        {reply(213, kHanakoCp932 + " 16777343"), EgressOutcome::Local}},
       {{212, kHanakoUtf8 + " \"C:\\" + kJapanUtf8 + ".mp3\" 1 2 3"}, {213, kHanakoUtf8 + " 16777343"}}},
      {"a source's end the CP932 client cannot read gives way to the plan's own",
       "Max",
       0,
       true,
       "Bob",
       "Bob 0",
       {{reply(212, "Bob \"" + kJapanUtf8 + ".mp3\" 1 2 3"), EgressOutcome::Local},
        {reply(213, "Bob " + kSmile), EgressOutcome::Local}},
       {{212, "Bob \"" + kJapanCp932 + ".mp3\" 1 2 3"}, {213, "Bob 0"}}},
  };
  // The captured lines add up over the three cases: one left-out entry in each of the first two,
  // none in the third, hence two in total. Clearing them in the loop would break the check after
  // it.
  for (const Case& c : cases) {
    TestTerminal who = connect({.name = c.requester}, {.text_encoding = c.requester_encoding});
    const auto id = register_browse_reply_plan(egress, c.requester, who.handle, c.target, kSource,
                                               reply(213, c.stored_end));
    ASSERT_TRUE(id) << c.what;
    for (const Sent& sent : c.sent) {
      EXPECT_EQ(relay(sent.frame, kSource, c.requester, c.link_utf8), sent.outcome) << c.what;
    }
    // Still the whole answer in one item, in the requester's bytes.
    EXPECT_EQ(items(who), std::vector<std::vector<DecodedFrame>>{c.answer}) << c.what;
    EXPECT_FALSE(browse_plan_pending(egress, *id)) << c.what;
  }
  // Each entry left out says so; the unreadable end is replaced without a line.
  EXPECT_EQ(captured.lines, (std::vector<std::string>(
                                2, "KESTRUM_LINK_BROWSE_DEGRADED error_id=entry-encoding-failed\n")));
}

// Five entries of fifty kanji each: 142 bytes of the outbox estimate in CP932, 192 in
// UTF-8, so five fit a 1,000-byte budget in CP932 (with the item and the end) and not in
// UTF-8. The budget counts what the requester would get, not what the link carried.
TEST_F(BrowsePlans, TheOutboxBudgetCountsTheBytesTheRequesterGets) {
  // Twenty-five repeats of a two-character word: 150 bytes in UTF-8 and 100 in CP932.
  std::string kanji_utf8;
  std::string kanji_cp932;
  for (int n = 0; n < 25; ++n) {
    kanji_utf8 += kJapanUtf8;
    kanji_cp932 += kJapanCp932;
  }
  // With the item and a 48-byte end the answer costs 64 + 5 * 142 + 48 = 822 in CP932 and 64 + 5 *
  // 192 + 48 = 1,072 in UTF-8. In both cases the link's encoding is the other one, so counting the
  // link's bytes would reverse both results.
  const struct {
    const char* what;
    std::uint8_t requester_encoding;
    bool link_utf8;
    bool whole;
  } cases[] = {
      {"a CP932 client over a UTF-8 link gets the answer whole", 0, true, true},
      {"a UTF-8 client over a CP932 link gets the end alone", 1, false, false},
  };
  for (const auto& c : cases) {
    captured.lines.clear();
    TestTerminal tim = connect({.name = "Tim"}, {.byte_limit = 1000, .text_encoding = c.requester_encoding});
    auto id = register_browse_reply_plan(egress, "Tim", tim.handle, "Bob", kSource, reply(213, "Bob 0"));
    ASSERT_TRUE(id) << c.what;
    // Written in the encoding of the link, as the source would send it; the relay converts it for
    // the requester.
    const std::string entry = "Bob \"" + (c.link_utf8 ? kanji_utf8 : kanji_cp932) + "\"";
    for (int n = 0; n < 5; ++n) {
      EXPECT_EQ(relay(reply(212, entry), kSource, "tim", c.link_utf8), EgressOutcome::Local) << c.what;
    }
    EXPECT_EQ(relay(reply(213, "Bob 16777343"), kSource, "tim", c.link_utf8), EgressOutcome::Local) << c.what;
    const std::vector<DecodedFrame> got = tim.take_frames();
    if (c.whole) {
      // Five entries and the source's end. The assertion stops the test before front() and back()
      // could touch an empty vector.
      ASSERT_EQ(got.size(), 6U) << c.what;
      EXPECT_EQ(got.front(), (DecodedFrame{212, "Bob \"" + kanji_cp932 + "\""})) << c.what;
      EXPECT_EQ(got.back(), (DecodedFrame{213, "Bob 16777343"})) << c.what;
      EXPECT_TRUE(captured.lines.empty()) << c.what;
    } else {
      EXPECT_EQ(got, (std::vector<DecodedFrame>{{213, "Bob 0"}})) << c.what;
      EXPECT_EQ(lines_with("KESTRUM_LINK_BROWSE_DEGRADED error_id=dispatch-queue-full"), 1U) << c.what;
    }
    EXPECT_FALSE(browse_plan_pending(egress, *id)) << c.what;
    ASSERT_TRUE(reg().end_session(tim.handle, false).value_or(false));
  }
}

TEST_F(BrowsePlans, ALogoutEndsTheTerminalsBrowses) {
  ASSERT_TRUE(plan("Bob"));
  ASSERT_TRUE(plan("Cat"));
  // Ann's session has not been ended at this point, so both stored ends can still be queued to her
  // outbox. Each of the two plans gives one frame and one line.
  testing::run_coro(io, [&] { return end_browses_of_terminal(egress, "Ann", ann.handle); });
  EXPECT_EQ(ann.take_frames().size(), 2U);
  EXPECT_EQ(lines_with("error_id=response-requester-cleanup"), 2U);
}

} // namespace
} // namespace kestrum
