/*
 * Sends lines into channels and reads back the frames that the members' terminals received, so
 * membership, moderation, cloaking, code pages and limits are judged as a recipient sees them.
 * Lines enter as a local member's text or emote, an operators' message, a guild member's line or a
 * line from a linked server. Tests that deliver lines first join their members, then read the join
 * traffic away, then send and compare. Reading a terminal also empties it, so each comparison
 * covers what arrived since the previous read. The log test sends from two event loops and
 * compares the log files with what a third member heard.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/event_loop.hpp"
#include "channels/logs/channel_log_writer.hpp"
#include "channels/registry/channel_registry.hpp"
#include "channels/registry/channel_text_frames.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_channel_services.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/file_contents.hpp"

namespace kestrum::testing {
namespace {

constexpr std::uint16_t kPublicLine = 403;
constexpr std::uint16_t kEmoteLine = 824;

// A harness whose terminals have joined and whose join traffic is read away.
struct RegistryTextBench {
  // The default limit leaves ample room for the lines used here; a test that needs a frame which
  // cannot be built passes a small one.
  explicit RegistryTextBench(std::uint64_t frame_limit = 2048) : h(frame_limit) {}
  ChannelRegistryHarness h;

  // The join specification matters for a registered channel, whose stored definition comes in with
  // the join. The returned terminal belongs to the harness, and its join frames stay queued until
  // settle reads them.
  ChannelTerminal& member(const std::string& nick, const std::string& channel,
                          const TerminalSpec& terminal_shape = {}, const JoinSpec& join = {}) {
    ChannelTerminal& t = h.terminal(nick, terminal_shape);
    h.joined(t, channel, join);
    return t;
  }
  // Call this after the last join, since a later join may queue frames for members who are already
  // there.
  void settle(std::initializer_list<ChannelTerminal*> terminals) {
    for (ChannelTerminal* t : terminals) {
      (void)ChannelRegistryHarness::received(*t);
    }
  }
  // The arguments are views, so the strings behind them should outlive the request. The code page
  // follows the sender because the byte limit is measured in it, and 8192 bytes is more than any
  // line sent through here, so nothing is cut. The fixed payload differs from the text, which lets
  // a test tell the two apart in the relay.
  ChannelTextRequest request(const ChannelTerminal& sender, std::string_view channel,
                             std::string_view text) const {
    return ChannelTextRequest{.session = sender.member.handle,
                              .channel = channel,
                              .text = text,
                              .payload = "payload as sent",
                              .utf8 = sender.member.utf8,
                              .byte_limit = 8192,
                              .silenced = false};
  }
};

TEST(ChannelTextByteCut, KeepsTheWholeCharactersThatFitInTheSendersCodePage) {
  struct Case {
    std::string text;
    bool utf8;
    std::size_t limit;
    std::string expected;
  };
  const std::string six_kanji = "日本語日本語"; // two bytes each in CP932, three in UTF-8
  // With a limit of 10, CP932 takes five kanji at two bytes each. UTF-8 takes three, 9 bytes,
  // because a fourth would make 12. In "a😀b" the emoji costs four bytes in UTF-8, so 1 + 4 exceeds
  // a limit of 4 and just "a" stays, while in CP932 it costs the one byte of its substitute.
  const std::vector<Case> cases = {
      {six_kanji, false, 10, "日本語日本"},
      {six_kanji, true, 10, "日本語"},
      {"hello world", true, 5, "hello"},
      {"hello", false, 0, ""},
      {"ｱｲｳｴｵ", false, 3, "ｱｲｳ"},   // half-width katakana are one CP932 byte
      {"a😀b", false, 2, "a😀"},       // CP932 sends "?" for what it cannot hold
      {"a\u0080b", false, 3, "a\u0080b"}, // U+0080, U+00A5 and U+203E are one CP932 byte
      {"a¥‾b", false, 4, "a¥‾b"},
      {"a¥‾b", false, 3, "a¥‾"},
      {"a😀b", true, 4, "a"},
      {"short", false, 100, "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.utf8 ? " utf8 " : " cp932 ") + std::to_string(c.limit));
    // The code page is used for measuring alone: the result is still UTF-8 and keeps the original
    // characters, such as the emoji that CP932 would replace.
    EXPECT_EQ(cut_to_encoded_byte_limit(c.text, c.utf8, c.limit), c.expected);
  }
}

TEST(ChannelText, ALineReachesEveryMemberTheSenderIncludedInTheirOwnEncoding) {
  RegistryTextBench b;
  ChannelTerminal& alice = b.member("alice", "#c");
  ChannelTerminal& bob = b.member("bob", "#c", TerminalSpec{.utf8 = false});
  ChannelTerminal& outsider = b.member("carol", "#other");
  b.settle({&alice, &bob, &outsider});

  const std::string line = "こんにちは ü";
  // The channel is named "#C" here, while the candidate, the relay and the frames carry "#c".
  ChannelTextRequest request = b.request(alice, "#C", line);
  // The flood check is handed the channel's key, its display name and the text, and asking for
  // them delivers nothing: alice later finds a single frame.
  auto candidate = b.h.registry->flood_check_candidate(request);
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(*candidate, (FloodCandidate{.channel_key = "#c", .display_name = "#c", .text = line}));

  // The relay carries the request's payload exactly as it was sent, not the text that members
  // received.
  auto delivery = b.h.registry->deliver_member_text(request);
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(delivery->outcome, ChannelTextOutcome::Delivered);
  ASSERT_TRUE(delivery->relay.has_value());
  EXPECT_EQ(delivery->relay->channel_key, "#c");
  EXPECT_EQ(delivery->relay->payload, "payload as sent");

  EXPECT_EQ(ChannelRegistryHarness::received(alice),
            (std::vector<DecodedFrame>{{kPublicLine, "#c alice " + line}}));
  // bob reads CP932: the text is converted, "?" for what CP932 cannot hold.
  const std::vector<DecodedFrame> bobs = ChannelRegistryHarness::received(bob);
  ASSERT_EQ(bobs.size(), 1U);
  EXPECT_EQ(bobs[0].type, kPublicLine);
  // The first 9 bytes are "#c" (2), a space, "alice" (5) and a space, which are the same in both
  // encodings. The end is the converted ü.
  EXPECT_EQ(bobs[0].payload.substr(0, 9), "#c alice ");
  EXPECT_TRUE(bobs[0].payload.ends_with(" ?"));
  EXPECT_TRUE(ChannelRegistryHarness::received(outsider).empty());
}

// These lines are not errors: the sender gets a successful result that holds nothing. Callers must
// therefore look at the outcome and not just at whether a value came back.
TEST(ChannelText, UnsuitableLinesAndNonMembersReachNobody) {
  RegistryTextBench b;
  ChannelTerminal& alice = b.member("alice", "#c");
  ChannelTerminal& outsider = b.h.terminal("dave");
  b.settle({&alice});
  struct Case {
    const ChannelTerminal* sender;
    std::string channel;
    std::string text;
  };
  const std::vector<Case> cases = {
      {&alice, "#c", " \t\u3000 "},       // blank once trimmed
      {&alice, "#c", ">help"},            // a chat command
      {&alice, "#c", ">1a"},              // a word that is not digits alone
      {&alice, "#missing", "hello"},      // no such channel
      {&alice, "", "hello"},              // a name that is no key
      {&alice, std::string(33, 'c'), "hello"},
      {&outsider, "#c", "hello"},         // not a member
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " / " + c.text);
    const ChannelTextRequest request = b.request(*c.sender, c.channel, c.text);
    const auto candidate = b.h.registry->flood_check_candidate(request);
    ASSERT_TRUE(candidate.has_value());
    // With no candidate, a line that nobody would hear is not offered to the flood check either.
    EXPECT_EQ(*candidate, std::nullopt);
    // Comparing with a default delivery checks the relay and the dropped count as well as the
    // outcome, so nothing is passed on for such a line.
    EXPECT_EQ(b.h.registry->deliver_member_text(request), ChannelTextDelivery{});
  }
  // One read after the loop is enough, because nothing inside it empties alice's terminal.
  EXPECT_TRUE(ChannelRegistryHarness::received(alice).empty());
}

TEST(ChannelText, ModerationAndSilenceRefuseTextButModerationLetsEmotesThrough) {
  RegistryTextBench b;
  auto definition = registered_definition("#quiet");
  // Has to be set before the definition goes into the set from which the channel is made.
  definition.is_moderated = true;
  // Written in capitals while the member is called "voiced", so the voice list must match in any
  // letter case.
  const std::vector<std::string> voices = {"VOICED"};
  ASSERT_TRUE(definition.set_voices(voices, false).has_value());
  const JoinSpec registered{.registered = registered_set({definition}, 1)};
  // The first join brings the stored definition with it; the later members enter the channel that
  // already exists and need none.
  ChannelTerminal& plain = b.member("plain", "#quiet", {}, registered);
  ChannelTerminal& voiced = b.member("voiced", "#quiet");
  ChannelTerminal& mod = b.member("mod", "#quiet", TerminalSpec{.level = 2});
  b.settle({&plain, &voiced, &mod});

  struct Case {
    const ChannelTerminal* sender;
    bool silenced;
    ChannelTextOutcome text;
    ChannelTextOutcome emote;
  };
  // A voice or level 2 gets text past moderation, and emotes pass without either. Silence
  // outweighs both: the moderator who may speak in the second last row is refused text and emotes
  // in the last.
  const std::vector<Case> cases = {
      {&plain, false, ChannelTextOutcome::Refused, ChannelTextOutcome::Delivered},
      {&voiced, false, ChannelTextOutcome::Delivered, ChannelTextOutcome::Delivered},
      {&mod, false, ChannelTextOutcome::Delivered, ChannelTextOutcome::Delivered},
      {&mod, true, ChannelTextOutcome::Refused, ChannelTextOutcome::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender->member.nick + (c.silenced ? " silenced" : ""));
    // Text in double quotes can be sent either way, so one request serves both calls and the
    // outcomes differ by kind alone.
    ChannelTextRequest request = b.request(*c.sender, "#quiet", "\"waves\"");
    request.silenced = c.silenced;
    EXPECT_EQ(b.h.registry->deliver_member_text(request)->outcome, c.text);
    const bool counted = b.h.registry->flood_check_candidate(request)->has_value();
    // The flood check gets a candidate exactly when the text would be delivered, so a refused line
    // does not count against its sender.
    EXPECT_EQ(counted, c.text == ChannelTextOutcome::Delivered);
    EXPECT_EQ(b.h.registry->deliver_member_emote(request)->outcome, c.emote);
  }
  // A silenced sender's emote is refused before its channel name is looked at; its text
  // to such a name is just not delivered.
  ChannelTextRequest nowhere = b.request(plain, "", "\"waves\"");
  nowhere.silenced = true;
  EXPECT_EQ(b.h.registry->deliver_member_emote(nowhere)->outcome, ChannelTextOutcome::Refused);
  EXPECT_EQ(b.h.registry->deliver_member_text(nowhere)->outcome, ChannelTextOutcome::NotDelivered);
}

// An emote that breaks a rule is NotDelivered, the outcome for lines that reach nobody, and not
// Refused, which moderation and silence give.
TEST(ChannelText, EmotesKeepTheirQuotesNeedThreeBytesAndRichTextOnlyWhenAllowed) {
  RegistryTextBench b;
  ChannelTerminal& alice = b.member("alice", "#c");
  b.settle({&alice});
  struct Case {
    std::string text;
    bool rich_text;
    bool delivered;
  };
  // "ab" has two bytes, one short of the least an emote needs. The last two rows hold the same
  // text and differ in the flag alone, so the flag decides.
  const std::vector<Case> cases = {
      {"\"waves\"", false, true},
      {"ab", false, false},
      {"{\\rtf1 bold}", false, false},
      {"{\\rtf1 bold}", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ChannelTextRequest request = b.request(alice, "#c", c.text);
    request.rich_text = c.rich_text;
    EXPECT_EQ(b.h.registry->deliver_member_emote(request)->outcome,
              c.delivered ? ChannelTextOutcome::Delivered : ChannelTextOutcome::NotDelivered);
    const std::vector<DecodedFrame> expected =
        c.delivered ? std::vector<DecodedFrame>{{kEmoteLine, "#c alice " + c.text}}
                    : std::vector<DecodedFrame>{};
    // Read inside the loop so that a frame is matched to its own row. The text goes out unchanged,
    // with its double quotes.
    EXPECT_EQ(ChannelRegistryHarness::received(alice), expected);
  }
  // Public text is not subject to the rich-text rule here (the event drops it earlier).
  EXPECT_EQ(b.h.registry->deliver_member_text(b.request(alice, "#c", "{\\rtf1 x}"))->outcome,
            ChannelTextOutcome::Delivered);
}

TEST(ChannelText, ACloakedSendersLabelDependsOnTheRecipientsLevel) {
  RegistryTextBench b;
  // ghost is staff too, so its own copy carries the label that staff see.
  ChannelTerminal& ghost = b.member("ghost", "#c", TerminalSpec{.level = 3, .cloaked = true});
  ChannelTerminal& user = b.member("user", "#c");
  ChannelTerminal& mod = b.member("mod", "#c", TerminalSpec{.level = 2});
  b.settle({&ghost, &user, &mod});
  ASSERT_EQ(b.h.registry->deliver_member_text(b.request(ghost, "#c", "hi"))->outcome,
            ChannelTextOutcome::Delivered);
  // At level 1 the nick is hidden behind "Operator". At level 2 the recipient gets the nick with a
  // mark that it is cloaked.
  EXPECT_EQ(ChannelRegistryHarness::received(user), (std::vector<DecodedFrame>{{kPublicLine, "#c Operator hi"}}));
  EXPECT_EQ(ChannelRegistryHarness::received(mod),
            (std::vector<DecodedFrame>{{kPublicLine, "#c Cloaked/ghost hi"}}));
  EXPECT_EQ(ChannelRegistryHarness::received(ghost),
            (std::vector<DecodedFrame>{{kPublicLine, "#c Cloaked/ghost hi"}}));
}

TEST(ChannelText, RecipientsWhoseFrameCannotBeBuiltAreSkippedAndCounted) {
  // Ten kanji are 30 bytes in UTF-8 but 20 in CP932: with a 35-byte frame limit the line
  // fits the CP932 member's frame only.
  RegistryTextBench b(35);
  // The text before the kanji, "#c alice ", takes 9 bytes. In UTF-8 that makes 9 + 30 = 39, over
  // the limit of 35; in CP932 it makes 9 + 20 = 29.
  ChannelTerminal& alice = b.member("alice", "#c");
  ChannelTerminal& carol = b.member("carol", "#c");
  ChannelTerminal& bob = b.member("bob", "#c", TerminalSpec{.utf8 = false});
  b.settle({&alice, &carol, &bob});
  // Declared before the sink, which writes into it, so that it is destroyed after the sink.
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  const std::string kanji = "日本語日本語日本語日";
  const auto delivery = b.h.registry->deliver_member_text(b.request(alice, "#c", kanji));
  // One built copy is enough for the outcome to be Delivered, even though the sender's own copy is
  // among the two that were dropped. A caller that cares must read the dropped count.
  ASSERT_EQ(delivery->outcome, ChannelTextOutcome::Delivered);
  EXPECT_EQ(delivery->dropped, 2U);
  EXPECT_TRUE(ChannelRegistryHarness::received(alice).empty());
  EXPECT_TRUE(ChannelRegistryHarness::received(carol).empty());
  EXPECT_EQ(ChannelRegistryHarness::received(bob).size(), 1U);
  // The skipped recipients are reported together in one line with their number, not in a line
  // each.
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_CHANNEL_TEXT_ENCODING_SKIPPED recipients=2\n"});
}

// A member's line to a channel whose members the sender fills itself after the
// registry's lock (a loop threshold set, the caller on no loop): every member gets the
// line in its encoding, the encoding it cannot be built in is skipped and counted, and an
// outbox that refuses it is reported and its session asked to close; the delivery counts
// both copies as dropped.
TEST(ChannelText, ALineFilledAfterTheLockReachesTheSameMembersAndReportsTheSame) {
  RegistryTextBench b(35);
  ChannelTerminal& alice = b.member("alice", "#c");
  ChannelTerminal& bob = b.member("bob", "#c", TerminalSpec{.utf8 = false});
  // The first line is accepted in spite of the limit of one byte, because settle has emptied this
  // outbox. It is not read again, so the second line finds it occupied.
  ChannelTerminal& full = b.member("carol", "#c", TerminalSpec{.utf8 = false, .outbox_bytes = 1});
  b.settle({&alice, &bob, &full});
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  // The members whose copy was dropped.
  auto say = [&](std::string_view text) -> std::uint64_t {
    ChannelTextRequest request = b.request(alice, "#c", text);
    // The helper request does not set this field. The test thread runs on no event loop, which is
    // the other condition for the path under test.
    request.loop_part_threshold = 8;
    const auto delivery = b.h.registry->deliver_member_text(request);
    EXPECT_EQ(delivery->outcome, ChannelTextOutcome::Delivered);
    return delivery->dropped;
  };
  // The first call shows that the path works without loss. Its lack of diagnostics also means that
  // what is collected later belongs to the second line.
  EXPECT_EQ(say("hi"), 0U);
  const std::vector<DecodedFrame> hi = {{kPublicLine, "#c alice hi"}};
  EXPECT_EQ(ChannelRegistryHarness::received(alice), hi);
  EXPECT_EQ(ChannelRegistryHarness::received(bob), hi);
  EXPECT_TRUE(lines.empty());
  // Ten kanji fit the 35-byte frame in CP932 only; carol's outbox still holds the first line.
  EXPECT_EQ(say("日本語日本語日本語日"), 2U);
  // The two dropped copies have different causes: alice's could not be built in UTF-8, carol's was
  // built and then refused by her outbox.
  EXPECT_TRUE(ChannelRegistryHarness::received(alice).empty());
  EXPECT_EQ(ChannelRegistryHarness::received(bob).size(), 1U);
  // The close request is raised here but nothing removes carol from the channel, so the delivery
  // itself does not change the membership.
  EXPECT_TRUE(full.close.is_raised());
  // The encoding report comes first. In the second line attempted=2 counts bob and carol: alice's
  // copy was never built, so it was never tried.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_CHANNEL_TEXT_ENCODING_SKIPPED recipients=1\n",
                       "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-public attempted=2 "
                       "failed=1 queue_full=1 closed=0\n"}));
}

// A channel remembers where its recent senders stood among its members; members that
// leave move the others, and more senders than it remembers take turns: every line is
// still its own sender's, and a former member's line reaches nobody.
TEST(ChannelText, EveryLineIsItsOwnSendersWhileMembersComeAndGo) {
  RegistryTextBench b;
  std::vector<ChannelTerminal*> members;
  for (const char* nick : {"alice", "bob", "carol", "dave", "erin", "frank"}) {
    members.push_back(&b.member(nick, "#c"));
  }
  // Clears the join and part notices of all six terminals, former members included, so that the
  // later comparisons hold channel lines alone.
  const auto settle_all = [&] {
    for (ChannelTerminal* t : members) {
      (void)ChannelRegistryHarness::received(*t);
    }
  };
  settle_all();
  const auto say = [&](const ChannelTerminal& sender, std::string_view text) {
    return b.h.registry->deliver_member_text(b.request(sender, "#c", text));
  };
  // Each read empties the terminal, so a missing, doubled or misdirected frame is reported at the
  // line that caused it. An empty expectation states that nothing arrived.
  const auto everyone_got = [&](const std::vector<ChannelTerminal*>& present,
                                const std::vector<DecodedFrame>& expected) {
    for (ChannelTerminal* t : present) {
      SCOPED_TRACE(t->member.nick);
      EXPECT_EQ(ChannelRegistryHarness::received(*t), expected);
    }
  };
  // Six senders, each twice, in an order that keeps the remembered places turning over.
  for (const std::size_t i : {0, 1, 2, 3, 4, 5, 5, 0, 3, 1, 4, 2}) {
    // The nick stands in the text as well as in the label the registry adds, so a line given to
    // the wrong sender shows as two different nicks.
    const std::string nick = members[i]->member.nick;
    ASSERT_EQ(say(*members[i], "from " + nick)->outcome, ChannelTextOutcome::Delivered);
    everyone_got(members, {{kPublicLine, "#c " + nick + " from " + nick}});
  }
  // alice and carol leave: the others move up into their places.
  for (ChannelTerminal* leaving : {members[0], members[2]}) {
    // Leaving changes places behind the remembered ones: of alice, bob, carol, dave, erin and
    // frank there remain bob, dave, erin and frank, and dave has moved from the fourth place to
    // the second.
    auto left = b.h.registry->leave_channel(ChannelPartRequest{
        .session = leaving->member.handle,
        .channel = "#c",
        .job = ChannelJobData{.policy = open_channel_policy(), .registered = nullptr},
    });
    ASSERT_TRUE(left.has_value());
    (void)b.h.registry->deliver_channel_notification_batch(left->notifications);
  }
  settle_all();
  const std::vector<ChannelTerminal*> staying = {members[1], members[3], members[4], members[5]};
  // alice and carol spoke before they left, so a remembered place that was trusted without
  // checking would let them speak as whoever stands there now.
  for (ChannelTerminal* former : {members[0], members[2]}) {
    EXPECT_EQ(*b.h.registry->flood_check_candidate(b.request(*former, "#c", "still here?")),
              std::nullopt);
    EXPECT_EQ(say(*former, "still here?"), ChannelTextDelivery{});
  }
  // All six terminals are read, so this shows both that the members heard nothing and that the
  // former members did not hear themselves.
  everyone_got(members, {});
  // The order differs from the members' own, so a remembered place that had not been corrected
  // would put the wrong nick on a line.
  for (ChannelTerminal* sender : {members[5], members[1], members[4], members[3]}) {
    const std::string nick = sender->member.nick;
    ASSERT_EQ(say(*sender, "after " + nick)->outcome, ChannelTextOutcome::Delivered);
    everyone_got(staying, {{kPublicLine, "#c " + nick + " after " + nick}});
  }
  // carol comes back, now last among the members.
  b.h.joined(*members[2], "#c");
  settle_all();
  ASSERT_EQ(say(*members[2], "back")->outcome, ChannelTextOutcome::Delivered);
  everyone_got({members[1], members[2], members[3], members[4], members[5]},
               {{kPublicLine, "#c carol back"}});
  // alice has not come back, and none of the lines said since she left reached her.
  EXPECT_TRUE(ChannelRegistryHarness::received(*members[0]).empty());
}

// alice and mod count as operators by their levels, 2 and 3, while user has neither a level nor a
// listing. The message is addressed to "lobby", but the frames show the name as it was first
// spelled, "Lobby".
TEST(ChannelOperatorMessage, ReachesOnlyOperatorsInTheFormOfTheStyle) {
  RegistryTextBench b;
  ChannelTerminal& alice = b.member("alice", "Lobby", TerminalSpec{.level = 2});
  ChannelTerminal& mod = b.member("mod", "Lobby", TerminalSpec{.level = 3});
  ChannelTerminal& user = b.member("user", "Lobby");
  b.settle({&alice, &mod, &user});
  struct Case {
    bool emote_form;
    bool style;
    bool cloaked;
    DecodedFrame frame;
  };
  // Without the style flag the message is an ordinary line or emote whose nick starts with "ops/".
  // With it the type is 404: the plain form gets a layout of its own, the emote form keeps the
  // payload and changes the type alone. A cloaked sender is marked in the same way for both
  // operators.
  const std::vector<Case> cases = {
      {false, false, false, {403, "Lobby ops/alice hi all"}},
      {false, true, false, {404, "alice [ops/Lobby]: hi all"}},
      {true, false, false, {824, "Lobby ops/alice hi all"}},
      {true, true, false, {404, "Lobby ops/alice hi all"}},
      {false, false, true, {403, "Lobby ops/Cloaked/alice hi all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.payload);
    // The sender is described by nick, level and cloak in the request, not by a session handle.
    // The cloaked row works although alice's terminal is not cloaked.
    const auto outcome = b.h.registry->send_operator_message(OperatorMessageRequest{
        .nick = "alice", .level = 2, .cloaked = c.cloaked, .channel = "lobby",
        .text = "hi all", .emote_form = c.emote_form, .style = c.style, .from_link = false});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, OperatorMessageOutcome::Delivered);
    EXPECT_EQ(ChannelRegistryHarness::received(alice), std::vector<DecodedFrame>{c.frame});
    EXPECT_EQ(ChannelRegistryHarness::received(mod), std::vector<DecodedFrame>{c.frame});
    // user is in the channel but gets nothing. Checking this in each row covers every form of the
    // message.
    EXPECT_TRUE(ChannelRegistryHarness::received(user).empty());
  }
}

TEST(ChannelOperatorMessage, RefusalsComeBeforeAnythingIsSent) {
  RegistryTextBench b;
  ChannelTerminal& mod = b.member("mod", "Lobby", TerminalSpec{.level = 2});
  b.settle({&mod});
  struct Case {
    std::string nick;
    std::uint64_t level;
    std::string channel;
    std::string text;
    bool emote_form;
    OperatorMessageOutcome outcome;
  };
  // The letter rule applies to the emote form alone: "12345 !?" is refused there and delivered as
  // plain text. The kana count as having no letters, while the single é in "12é" is enough. An
  // empty channel name is answered like a missing channel and not as an error.
  const std::vector<Case> cases = {
      {"mod", 2, "#none", "hi", false, OperatorMessageOutcome::NoSuchChannel},
      {"mod", 2, "", "hi", false, OperatorMessageOutcome::NoSuchChannel},
      {"user", 1, "Lobby", "hi", false, OperatorMessageOutcome::NotOperator},
      {"mod", 2, "Lobby", "12345 !?", true, OperatorMessageOutcome::NoLetters},
      {"mod", 2, "Lobby", "あいう", true, OperatorMessageOutcome::NoLetters},
      {"mod", 2, "Lobby", "12345 !?", false, OperatorMessageOutcome::Delivered},
      {"mod", 2, "Lobby", "12é", true, OperatorMessageOutcome::Delivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.text);
    const auto outcome = b.h.registry->send_operator_message(OperatorMessageRequest{
        .nick = c.nick, .level = c.level, .cloaked = false, .channel = c.channel,
        .text = c.text, .emote_form = c.emote_form, .style = false, .from_link = false});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
    // Counting frames in each row shows that a refusal leaves no partial output, and reading them
    // keeps a delivered row from affecting the next.
    EXPECT_EQ(ChannelRegistryHarness::received(mod).size(),
              c.outcome == OperatorMessageOutcome::Delivered ? 1U : 0U);
  }
}

// The channel's log files read in name order (a run that passes midnight has two), as
// lines without their CR LF; a line missing its CR LF is kept with a mark.
std::vector<std::string> log_file_lines(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  // A directory is read in no particular order, so without sorting the lines of two files could
  // come out swapped.
  std::ranges::sort(files);
  std::vector<std::string> lines;
  for (const std::filesystem::path& file : files) {
    const std::string bytes = read_file(file);
    std::size_t start = 0;
    while (start < bytes.size()) {
      // Splits at the CR LF pair alone, so a lone CR or LF stays inside its line. "a\r\nb" gives
      // "a" and then "b <no CR LF>".
      const std::size_t end = bytes.find("\r\n", start);
      if (end == std::string::npos) {
        lines.push_back(bytes.substr(start) + " <no CR LF>");
        break;
      }
      lines.push_back(bytes.substr(start, end - start));
      // Steps over both bytes. When the file ends in CR LF this reaches bytes.size() and the loop
      // stops without adding an empty last line.
      start = end + 2;
    }
  }
  return lines;
}

// Two members speak at once from two event loops: the log holds every line once, in the
// form "[hh:mm:ss]   nick : text", in the order the channel's members received them.
TEST(ChannelTextLog, LinesSaidFromTwoLoopsAreLoggedInTheOrderMembersGetThem) {
  // Declared first, so the folder is destroyed after the writer and the registry that log into it.
  const ScratchDir logs;
  RegistryTextBench b;
  const auto writer =
      std::make_shared<const ChannelLogWriter>(ChannelLogWriter::start(logs.path(), 1));
  // Installed before anybody joins, which is why the log also holds the join lines that are sorted
  // out further down.
  b.h.registry->install_channel_log(writer);
  ChannelTerminal& alice = b.member("alice", "#c");
  ChannelTerminal& bob = b.member("bob", "#c");
  ChannelTerminal& carol = b.member("carol", "#c");
  b.settle({&alice, &bob, &carol});

  constexpr int kLines = 300;
  // A loop for each speaker lets the two really run at the same time. Lines posted to one loop
  // would follow one another and prove nothing about order.
  EventLoop loops[2] = {EventLoop(0), EventLoop(1)};
  std::promise<void> done[2];
  const ChannelTerminal* speakers[2] = {&alice, &bob};
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(loops[s].start());
    // s is captured by value because the loop moves on before the posted work runs.
    boost::asio::post(loops[s].executor(), [&, s] {
      for (int i = 0; i < kLines; ++i) {
        // The CR LF inside the text would break one entry into two lines if the log wrote it as it
        // came.
        const std::string text = std::string(s == 0 ? "a" : "b") + std::to_string(i) + "\r\nx";
        // This has to be an EXPECT: a failing ASSERT would return from the lambda before the
        // promise is set, and the test would wait for it without end.
        EXPECT_EQ(b.h.registry->deliver_member_text(b.request(*speakers[s], "#c", text))->outcome,
                  ChannelTextOutcome::Delivered);
      }
      done[s].set_value();
    });
  }
  for (std::promise<void>& speaker : done) {
    speaker.get_future().wait();
  }
  // The files are read only after the writer reports them written; otherwise the last lines could
  // be missing.
  ASSERT_TRUE(writer->flush(std::chrono::seconds(10)));

  std::vector<std::string> heard;
  // carol does not speak, so her frames give the order in which the lines of both speakers came
  // through the channel.
  for (const DecodedFrame& frame : ChannelRegistryHarness::received(carol)) {
    ASSERT_EQ(frame.type, kPublicLine);
    // The nick starts at 3, after "#c ". In "#c alice a0\r\nx" the next space is at 8, which gives
    // the nick "alice" and the text "a0\r\nx". With CR and LF turned into spaces the entry becomes
    // "alice : a0  x", as the log is expected to hold it.
    const std::size_t nick_end = frame.payload.find(' ', 3);
    std::string text = frame.payload.substr(nick_end + 1);
    std::ranges::replace(text, '\r', ' ');
    std::ranges::replace(text, '\n', ' ');
    heard.push_back(frame.payload.substr(3, nick_end - 3) + " : " + text);
  }
  ASSERT_EQ(heard.size(), 2U * kLines);
  std::vector<std::string> logged;
  for (const std::string& line : log_file_lines(logs.path())) {
    // Makes sure that position 9 can be read. "[hh:mm:ss]" fills positions 0 to 9.
    ASSERT_GE(line.size(), 10U) << line;
    ASSERT_EQ(line[0], '[') << line;
    ASSERT_EQ(line[9], ']') << line;
    // Three spaces at 10 to 12 mark a spoken line, whose nick starts at 13. Other lines must be
    // joins, so an entry in an unexpected form fails the test instead of being passed over.
    if (line.substr(10, 3) == "   ") {
      logged.push_back(line.substr(13));
    } else {
      EXPECT_TRUE(line.ends_with(" joined")) << line;
    }
  }
  // Comparing the whole sequences catches a lost line, a doubled one and two that changed places.
  // It does not matter how the speakers happened to interleave.
  EXPECT_EQ(logged, heard);
  for (EventLoop& loop : loops) {
    loop.stop();
    loop.join();
  }
}


TEST(ChannelText, AGuildMembersLineReachesTheLocalMembersUnderItsShownName) {
  RegistryTextBench b;
  ChannelTerminal& alice = b.member("alice", "#c");
  ChannelTerminal& bob = b.member("bob", "#c", TerminalSpec{.utf8 = false});
  b.settle({&alice, &bob});
  // The terminals are not read again after this, so the exact comparisons below also show that the
  // new guild member caused no frame for the local members.
  ASSERT_EQ(b.h.registry->set_guild_member("Gil", "peer", "#c", true), "#c");
  // The nick and the peer together identify the guild member, while the shown name is what
  // recipients see. Lines are addressed to "#C" to test the channel's letter case as well.
  const auto line = [](std::string nick, std::string peer, bool emote, std::string text) {
    return GuildChannelLine{.channel = "#C",
                            .nick = std::move(nick),
                            .peer = std::move(peer),
                            .shown_name = "gil@peer",
                            .cloaked = false,
                            .emote = emote,
                            .text = std::move(text)};
  };

  // The nick matches after lower-casing; an emote goes out between double quotes, and a
  // CP932 member reads the Japanese text in its own encoding.
  const std::string text = "こんにちは";
  EXPECT_EQ(b.h.registry->deliver_guild_member_text(line("GIL", "peer", false, text), {}),
            ChannelTextOutcome::Delivered);
  EXPECT_EQ(b.h.registry->deliver_guild_member_text(line("gil", "peer", true, "waves"), {}),
            ChannelTextOutcome::Delivered);
  EXPECT_EQ(ChannelRegistryHarness::received(alice),
            (std::vector<DecodedFrame>{{kPublicLine, "#c gil@peer " + text},
                                       {kEmoteLine, "#c gil@peer \"waves\""}}));
  // Five characters at two bytes each. The bytes are written out because a literal in this source
  // would be UTF-8.
  const std::string cp932_text = "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd";
  EXPECT_EQ(ChannelRegistryHarness::received(bob),
            (std::vector<DecodedFrame>{{kPublicLine, "#c gil@peer " + cp932_text},
                                       {kEmoteLine, "#c gil@peer \"waves\""}}));

  // Not the member of that peer, an empty line, no such channel: nobody hears it; a name
  // that is no key is an encoding failure.
  EXPECT_EQ(b.h.registry->deliver_guild_member_text(line("gil", "other", false, "hi"), {}),
            ChannelTextOutcome::NotDelivered);
  EXPECT_EQ(b.h.registry->deliver_guild_member_text(line("gil", "peer", false, ""), {}),
            ChannelTextOutcome::NotDelivered);
  // One line is reused with just its channel changed: a name that could exist gives NotDelivered,
  // a name with a control character gives an error.
  GuildChannelLine missing = line("gil", "peer", false, "hi");
  missing.channel = "#missing";
  EXPECT_EQ(b.h.registry->deliver_guild_member_text(missing, {}), ChannelTextOutcome::NotDelivered);
  missing.channel = "a\rb";
  EXPECT_EQ(b.h.registry->deliver_guild_member_text(missing, {}),
            std::unexpected(ChannelError::Encoding));
  // Read once after all the failing calls, so this covers each of them.
  EXPECT_TRUE(ChannelRegistryHarness::received(alice).empty());
  EXPECT_TRUE(ChannelRegistryHarness::received(bob).empty());
}

// A line from a linked server or a guild peer is held to this server's channel settings:
// the byte limit in the code page it came in (an emote's words cut inside its quotes, as
// a local emote's are), and the emote rules.
TEST(ChannelText, LinesFromBeyondThisServerAreHeldToItsByteLimitAndEmoteRules) {
  RegistryTextBench b;
  ChannelTerminal& alice = b.member("alice", "#c");
  b.settle({&alice});
  // ann is known under link 7, the number that the linked requests below give along with her nick.
  ASSERT_EQ(b.h.registry->set_linked_presence("#c", "ann", 7, 1, true), LinkedPresenceOutcome::Changed);
  ASSERT_EQ(b.h.registry->set_guild_member("gil", "peer", "#c", true), "#c");
  (void)ChannelRegistryHarness::received(alice);

  const std::string kanji = "日本語日本語"; // 12 CP932 bytes, 18 UTF-8 bytes
  struct Case {
    std::string what;
    bool guild;
    bool emote;
    bool utf8; // the link's code page
    std::string text;
    RelayedLineRules rules;
    std::optional<DecodedFrame> heard; // none: NotDelivered
  };
  // The limit of 10 leaves five kanji in CP932 and three in UTF-8. For emotes it covers the words
  // and not the quotes: "waves at e" is exactly 10 bytes, so 12 go out. A linked emote arrives
  // with its quotes, while a guild emote arrives bare and is given them. The guild call takes no
  // code page, so the utf8 column has no effect on the guild rows.
  const std::vector<Case> cases{
      {"linked text under the limit", false, false, false, "hello", {.byte_limit = 10}, DecodedFrame{kPublicLine, "#c ann hello"}},
      {"linked text cut", false, false, false, "0123456789abcdef", {.byte_limit = 10}, DecodedFrame{kPublicLine, "#c ann 0123456789"}},
      {"a CP932 link's kanji", false, false, false, kanji, {.byte_limit = 10}, DecodedFrame{kPublicLine, "#c ann 日本語日本"}},
      {"a UTF-8 link's kanji", false, false, true, kanji, {.byte_limit = 10}, DecodedFrame{kPublicLine, "#c ann 日本語"}},
      {"linked emote cut inside its quotes", false, true, false, "\"waves at everyone\"", {.byte_limit = 10}, DecodedFrame{kEmoteLine, "#c ann \"waves at e\""}},
      {"linked rich emote refused", false, true, false, "\"{\\rtf1 x}\"", {}, std::nullopt},
      {"linked rich emote allowed", false, true, false, "\"{\\rtf1 x}\"", {.rich_text = true}, DecodedFrame{kEmoteLine, "#c ann \"{\\rtf1 x}\""}},
      {"guild text cut", true, false, true, "0123456789abcdef", {.byte_limit = 10}, DecodedFrame{kPublicLine, "#c gil@peer 0123456789"}},
      {"guild emote cut inside its quotes", true, true, true, "waves at everyone", {.byte_limit = 10}, DecodedFrame{kEmoteLine, "#c gil@peer \"waves at e\""}},
      {"guild blank text", true, false, true, " \u3000 ", {}, std::nullopt},
      {"guild empty emote", true, true, true, "", {}, std::nullopt},
      {"guild rich emote refused", true, true, true, "{\\rtf1 x}", {}, std::nullopt},
      {"guild rich emote allowed", true, true, true, "{\\rtf1 x}", {.rich_text = true}, DecodedFrame{kEmoteLine, "#c gil@peer \"{\\rtf1 x}\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both branches replace this starting value; it is there because the two calls take different
    // request types but give the same kind of result.
    std::expected<ChannelTextOutcome, ChannelError> outcome = ChannelTextOutcome::NotDelivered;
    if (c.guild) {
      outcome = b.h.registry->deliver_guild_member_text(
          GuildChannelLine{.channel = "#c", .nick = "gil", .peer = "peer", .shown_name = "gil@peer",
                           .cloaked = false, .emote = c.emote, .text = c.text},
          c.rules);
    } else {
      outcome = b.h.registry->deliver_linked_member_text(LinkedChannelTextRequest{
          .nick = "ann", .link_id = 7, .channel = "#c", .text = c.text, .emote = c.emote,
          .utf8 = c.utf8, .rules = c.rules});
    }
    // A line that breaks the rules is NotDelivered inside a successful result. Neither Refused nor
    // an error is accepted here.
    EXPECT_EQ(outcome, c.heard ? ChannelTextOutcome::Delivered : ChannelTextOutcome::NotDelivered);
    const std::vector<DecodedFrame> heard = ChannelRegistryHarness::received(alice);
    // Read in every row, including those that expect nothing, so a stray frame is charged to the
    // row that caused it.
    EXPECT_EQ(heard, c.heard ? std::vector<DecodedFrame>{*c.heard} : std::vector<DecodedFrame>{});
  }
}

} // namespace
} // namespace kestrum::testing
