/*
 * Runs channel text and emote events on a bench with a real session registry, a fake channel
 * registry and fake neighbours. A text line goes through a flood candidate, a flood check and the
 * delivery, then points, guild and link relays; a test scripts the result of a step and checks how
 * far the event got. Both fakes write to one shared log, so its order shows which steps ran and
 * which were skipped. The alias rewriting and the real points credit are tested on their own.
 */
#include "channels/channel_text_events.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "channels/inband_command_chain.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_service.hpp"
#include "protocol/frames/frame.hpp"
#include "runtime/session_runtime.hpp"
#include "server/channels/fake_channel_registry.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/stub_point_store.hpp"

namespace kestrum::testing {
namespace {

// The neighbours as a test scripts them; every call is logged by name.
class FakeTextNeighbours final : public ChannelTextNeighbours {
public:
  explicit FakeTextNeighbours(CallLog log) : log_(std::move(log)) {}

  // As they stand, these answers let a line through: no alias, a verdict that passes, no consent
  // pending and no point settings.
  bool rich_text = false;
  std::string alias;
  ChatFloodVerdict verdict;
  // nullopt means that the consent state could not be read, which is not the same as false.
  std::optional<bool> consent_pending = false;
  std::optional<PointSettings> points;

  // The overrides are const like the interface; what they record belongs to the test.
  mutable std::vector<ChatFloodSubject> flood_calls;
  mutable std::vector<ChannelPointsCredit> credits;
  mutable std::vector<std::pair<std::string, std::string>> guild_relays;
  mutable std::vector<ChannelTextLinkRelay> link_relays;

  // An awaitable starts when it is awaited, so an entry in the log means that the handler awaited
  // the call, not just that it made one.
  boost::asio::awaitable<bool> rich_text_enabled(const SessionRuntime&) const override {
    log_->push_back("rich-text");
    co_return rich_text;
  }
  boost::asio::awaitable<std::string> invite_alias(const SessionRuntime&) const override {
    log_->push_back("alias");
    co_return alias;
  }
  boost::asio::awaitable<ChatFloodVerdict>
  check_chat_flood(const SessionRuntime&, const ChatFloodSubject& subject) const override {
    log_->push_back("flood");
    // Copied, since the reference is good for the call only and the test looks at the subject
    // after the event has ended.
    flood_calls.push_back(subject);
    co_return verdict;
  }
  // A plain function, unlike the coroutines around it: the answer is there at once and the log
  // entry is made by the call itself.
  std::optional<bool> login_consent_pending(const SessionRuntime&,
                                            const SessionSnapshot&) const override {
    log_->push_back("consent");
    return consent_pending;
  }
  boost::asio::awaitable<std::optional<PointSettings>>
  points_settings(const SessionRuntime&) const override {
    log_->push_back("points");
    co_return points;
  }
  boost::asio::awaitable<void> credit_channel_message_points(const SessionRuntime&,
                                                             ChannelPointsCredit credit) const override {
    log_->push_back("credit");
    credits.push_back(std::move(credit));
    co_return;
  }
  boost::asio::awaitable<void> relay_channel_payload(const SessionRuntime&, std::string sender,
                                                     std::string payload, bool /*emote*/) const override {
    log_->push_back("guild");
    guild_relays.emplace_back(std::move(sender), std::move(payload));
    co_return;
  }
  boost::asio::awaitable<void> relay_channel_text_to_links(const SessionRuntime&,
                                                           ChannelTextLinkRelay relay) const override {
    log_->push_back("links");
    link_relays.push_back(std::move(relay));
    co_return;
  }

private:
  CallLog log_;
};

PointSettings point_settings(bool enabled, std::int64_t credit) {
  PointSettings settings;
  settings.enabled = enabled;
  settings.channel_message_credit = credit;
  return settings;
}

struct Speaker {
  bool muzzled = false;
  bool hide_errors = false;
  bool registered = false;
};

struct Said {
  EventCompletion completion = EventCompletion::Completed;
  std::optional<std::vector<DecodedFrame>> reply; // none: the reply was dropped unsent
};

// One runtime with a real session registry, a fake channel registry and list, and fake
// neighbours; table rows make one each.
class TextBench : public testing::FakeChannelEventBench {
public:
  SessionHandle speaker(Speaker how = {}) {
    const SessionHandle handle = sessions.reserve_only("Alice");
    TestLogin login{.name = "Alice",
                    .account =
                        how.registered ? std::optional<AccountRef>(AccountRef{7}) : std::nullopt,
                    .mode_mask = how.hide_errors ? protocol::kUserModeError : 0};
    CommitRequest request = sessions.commit_request(handle, login);
    // The login above is not given the muzzle, so it is written into the request before the commit
    // takes it.
    request.identity.muzzled = how.muzzled;
    EXPECT_TRUE(sessions.reg().commit(std::move(request)).has_value());
    return handle;
  }

  Said say(const SessionHandle& session, std::string payload, bool utf8 = true,
           bool drop_receiver = false, bool emote = false) {
    // Emotes travel as type 824 and text as 402; the link relay later carries the same number.
    SessionEvent event =
        testing::frame_event(emote ? SessionEventKind::ChannelEmote : SessionEventKind::ChannelText,
                             {.sender = session,
                              .type = static_cast<std::uint16_t>(emote ? 824 : 402),
                              .payload = std::move(payload),
                              .utf8 = utf8});
    // The receiver has to be taken before the event is moved into the handler's coroutine below.
    auto receiver = testing::reply_receiver(io, event);
    std::optional<OneShotReceiver<SessionReplyBlocks>> kept;
    if (!drop_receiver) {
      kept.emplace(std::move(receiver));
    }
    Said said;
    said.completion = testing::run_coro(io, [&] {
      return emote ? execute_channel_emote_event(runtime, std::move(event), neighbours)
                   : execute_channel_text_event(runtime, nullptr, std::move(event), neighbours);
    });
    // The reply is read after the handler has finished. If the wait brings no blocks, reply stays
    // nullopt.
    if (kept) {
      auto blocks = testing::run_coro(io, [&] { return kept->wait(); });
      if (blocks) {
        said.reply = testing::decode_frames(*blocks);
      }
    }
    return said;
  }

  // A delivered outcome carries relay data; the refused and undelivered ones in the tables have
  // none, and their events stop there.
  static ChannelTextDelivery delivered() {
    return ChannelTextDelivery{.outcome = ChannelTextOutcome::Delivered,
                               .relay = ChannelTextRelayData{.channel_key = "lobby",
                                                             .payload = "Lobby hello"}};
  }

  // `text` passes the flood check and is delivered in Lobby, with points on (7 a line) and a
  // guild to relay to.
  void deliver_in_lobby(std::string text) {
    channels->candidate =
        std::optional<FloodCandidate>(FloodCandidate{"lobby", "Lobby", std::move(text)});
    channels->delivery = delivered();
    // Must come back as the byte_limit of the delivery call.
    list->policy.max_channel_public_bytes = 300;
    neighbours.points = point_settings(true, 7);
    // The fake neighbours do the relaying, so the service only has to exist for the guild step to
    // run.
    runtime.guild = std::make_shared<GuildService>();
  }

  // The log comes from the base class, which is built before this member.
  FakeTextNeighbours neighbours{log};
};

// The empty list, not a missing one: the sender is answered, with nothing in the answer.
const std::vector<DecodedFrame> kNoFrames;

TEST(ChannelTextEventTest, ADeliveredLineIsCreditedAndRelayedThenAnsweredEmpty) {
  TextBench b;
  const SessionHandle alice = b.speaker();
  b.deliver_in_lobby("hello");

  const Said said = b.say(alice, "Lobby hello", true);

  EXPECT_EQ(said.completion, EventCompletion::Completed);
  EXPECT_EQ(said.reply, kNoFrames);
  // The full order matters: members get the line before any credit is given or relay started, and
  // the guild comes before the links.
  EXPECT_EQ(*b.log, (std::vector<std::string>{"candidate", "flood", "deliver", "points", "credit",
                                            "guild", "links"}));
  ASSERT_EQ(b.channels->delivery_calls.size(), 1U);
  const FakeChannelRegistry::TextCall& call = b.channels->delivery_calls[0];
  // The registry gets the channel and the text apart, and the whole payload as well.
  EXPECT_EQ(call.channel, "Lobby");
  EXPECT_EQ(call.text, "hello");
  EXPECT_EQ(call.payload, "Lobby hello");
  EXPECT_EQ(call.byte_limit, 300U);
  EXPECT_FALSE(call.silenced);
  ASSERT_EQ(b.neighbours.flood_calls.size(), 1U);
  EXPECT_EQ(b.neighbours.flood_calls[0].candidate, (FloodCandidate{"lobby", "Lobby", "hello"}));
  EXPECT_EQ(b.neighbours.flood_calls[0].sender, "Alice");
  ASSERT_EQ(b.neighbours.credits.size(), 1U);
  EXPECT_TRUE(b.neighbours.credits[0].enabled);
  EXPECT_EQ(b.neighbours.credits[0].credit, 7);
  EXPECT_EQ(b.neighbours.credits[0].sender, "Alice");
  EXPECT_EQ(b.neighbours.guild_relays,
            (std::vector<std::pair<std::string, std::string>>{{"Alice", "Lobby hello"}}));
  ASSERT_EQ(b.neighbours.link_relays.size(), 1U);
  EXPECT_EQ(b.neighbours.link_relays[0].sender, "Alice");
  EXPECT_EQ(b.neighbours.link_relays[0].relay, *TextBench::delivered().relay);
  EXPECT_EQ(b.neighbours.link_relays[0].message_type, 402);
}

// The exits of the flood candidate, the flood check and the delivery.
TEST(ChannelTextEventTest, EachOutcomeEndsTheEventAsItShould) {
  // None of the speakers below is muzzled: this text follows from the Refused outcome, not from
  // the session's flag.
  const auto cannot_talk = std::vector<DecodedFrame>{{404, "You are muzzled"}};
  const std::optional<FloodCandidate> counted = FloodCandidate{"lobby", "Lobby", "hi"};
  struct Case {
    std::string name;
    std::expected<std::optional<FloodCandidate>, ChannelError> candidate;
    ChatFloodVerdict verdict;
    std::expected<ChannelTextDelivery, ChannelError> delivery;
    bool hide_errors = false;
    EventCompletion completion;
    std::optional<std::vector<DecodedFrame>> reply;
    // The whole log expected, so a step that must not run is checked by its absence.
    std::vector<std::string> calls;
  };
  // The verdict carries frames that are already encoded; the row expects them decoded again as the
  // sender's reply.
  const protocol::SharedBytes flood_notice =
      protocol::encode_frame(404, "flooding", 2048).value();
  // Failures give RuntimeFailure and no reply, while refusals complete the event. An empty
  // candidate is not a failure: the line skips the flood check and is delivered. That row logs
  // points but neither credit nor guild, because the bench has no point settings and no guild
  // service.
  const std::vector<Case> cases = {
      {"candidate registry failure", std::unexpected(ChannelError::LockPoisoned), {}, TextBench::delivered(),
       false, EventCompletion::RuntimeFailure, std::nullopt, {"candidate"}},
      {"line not counted skips the flood check", std::optional<FloodCandidate>(), {}, TextBench::delivered(),
       false, EventCompletion::Completed, kNoFrames, {"candidate", "deliver", "points", "links"}},
      {"flood check failure", counted, {ChatFloodVerdict::Kind::Failure, {}}, TextBench::delivered(), false,
       EventCompletion::RuntimeFailure, std::nullopt, {"candidate", "flood"}},
      {"flood check answers instead of delivering", counted,
       {ChatFloodVerdict::Kind::Answer, {flood_notice}}, TextBench::delivered(), false,
       EventCompletion::Completed, std::vector<DecodedFrame>{{404, "flooding"}},
       {"candidate", "flood"}},
      {"delivery failure", counted, {}, std::unexpected(ChannelError::LockPoisoned), false,
       EventCompletion::RuntimeFailure, std::nullopt, {"candidate", "flood", "deliver"}},
      {"refused sender is told", counted, {},
       ChannelTextDelivery{.outcome = ChannelTextOutcome::Refused, .relay = std::nullopt}, false,
       EventCompletion::Completed, cannot_talk, {"candidate", "flood", "deliver"}},
      {"refused sender hiding errors hears nothing", counted, {},
       ChannelTextDelivery{.outcome = ChannelTextOutcome::Refused, .relay = std::nullopt}, true,
       EventCompletion::Completed, kNoFrames, {"candidate", "flood", "deliver"}},
      {"sender no longer a member", counted, {},
       ChannelTextDelivery{.outcome = ChannelTextOutcome::NotDelivered, .relay = std::nullopt}, false,
       EventCompletion::Completed, kNoFrames, {"candidate", "flood", "deliver"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each row, since the log and the recorded calls pile up.
    TextBench fresh;
    fresh.channels->candidate = c.candidate;
    fresh.channels->delivery = c.delivery;
    fresh.neighbours.verdict = c.verdict;
    const SessionHandle alice = fresh.speaker({.hide_errors = c.hide_errors});
    const Said said = fresh.say(alice, "Lobby hi");
    EXPECT_EQ(said.completion, c.completion);
    EXPECT_EQ(said.reply, c.reply);
    EXPECT_EQ(*fresh.log, c.calls);
  }
}

TEST(ChannelTextEventTest, AClosedSessionFailsWithoutAnswerOrDelivery) {
  TextBench b;
  const SessionHandle alice = b.speaker();
  // The handle is kept, but its session is gone by the time the event runs.
  ASSERT_TRUE(b.sessions.reg().end_session(alice, false).has_value());
  const Said said = b.say(alice, "Lobby hello");
  EXPECT_EQ(said.completion, EventCompletion::RuntimeFailure);
  EXPECT_EQ(said.reply, std::nullopt);
  // The event ends before the registry or a neighbour is asked for anything.
  EXPECT_TRUE(b.log->empty());
}

TEST(ChannelTextEventTest, MembersGetTheLineEvenWhenTheSenderStoppedWaiting) {
  TextBench b;
  const SessionHandle alice = b.speaker();
  b.channels->delivery = TextBench::delivered();
  const Said said = b.say(alice, "Lobby hello", true, /*drop_receiver=*/true);
  EXPECT_EQ(said.completion, EventCompletion::Completed);
  EXPECT_EQ(b.channels->delivery_calls.size(), 1U);
  EXPECT_EQ(b.neighbours.link_relays.size(), 1U);
}

TEST(ChannelTextEventTest, RichTextIsScreenedOnlyWhileSwitchedOffAndByExactBytes) {
  struct Case {
    std::string payload;
    bool rich_text;
    bool delivered;
    bool setting_read;
  };
  // The marker is the bytes {\rtf, found anywhere in the text and compared by exact case. A line
  // without it, such as the one with RTF in capitals, is delivered without the setting being read;
  // with it, the setting decides.
  const std::vector<Case> cases = {
      {"Lobby {\\rtf1 bold}", false, false, true},
      {"Lobby say {\\rtf", false, false, true},
      {"Lobby {\\RTF1 bold}", false, true, false},
      {"Lobby {\\rtf1 bold}", true, true, true},
      {"Lobby plain", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TextBench fresh;
    fresh.neighbours.rich_text = c.rich_text;
    fresh.channels->delivery = TextBench::delivered();
    const Said said = fresh.say(fresh.speaker(), c.payload);
    EXPECT_EQ(said.completion, EventCompletion::Completed);
    // A screened line looks to its sender like a delivered one: completed, with an empty answer.
    EXPECT_EQ(said.reply, kNoFrames);
    EXPECT_EQ(fresh.channels->delivery_calls.size(), c.delivered ? 1U : 0U);
    EXPECT_EQ(std::count(fresh.log->begin(), fresh.log->end(), "rich-text"), c.setting_read ? 1 : 0);
  }
}

// Command-like lines that no command takes reach the registry as sent (which refuses a
// '>' line that names a word); only '>' lines read the alias.
TEST(ChannelTextEventTest, LinesNoCommandTakesGoOnToTheChannelAsSent) {
  struct Case {
    std::string payload;
    std::string text;
    bool alias_read;
  };
  // The alias is join, but Join bob has no > and is plain text, so the alias is not read for it.
  // The other rows do read it, and as none of their words is join, the text goes on unchanged.
  const std::vector<Case> cases = {
      {"Lobby >", ">", true},
      {"Lobby >123", ">123", true},
      {"Lobby > two words", "> two words", true},
      {"Lobby >kw bob", ">kw bob", true},
      {"Lobby Join bob", "Join bob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TextBench fresh;
    fresh.neighbours.alias = "join";
    const Said said = fresh.say(fresh.speaker(), c.payload);
    EXPECT_EQ(said.completion, EventCompletion::Completed);
    ASSERT_EQ(fresh.channels->candidate_calls.size(), 1U);
    EXPECT_EQ(fresh.channels->candidate_calls[0].text, c.text);
    EXPECT_EQ(std::count(fresh.log->begin(), fresh.log->end(), "alias"), c.alias_read ? 1 : 0);
  }
}

TEST(ChannelTextEventTest, ACp932SessionsFieldsAreDecodedForTheRegistry) {
  TextBench b;
  const SessionHandle alice = b.speaker();
  // "ロビー" and "こんにちは" in CP932.
  const std::string channel = "\x83\x8D\x83\x72\x81\x5B";
  const std::string text = "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD";
  (void)b.say(alice, channel + " " + text, /*utf8=*/false);
  ASSERT_EQ(b.channels->candidate_calls.size(), 1U);
  EXPECT_EQ(b.channels->candidate_calls[0].channel, "ロビー");
  EXPECT_EQ(b.channels->candidate_calls[0].text, "こんにちは");
  // The payload is converted along with the two fields, while the flag below still gives the
  // sender's own encoding.
  EXPECT_EQ(b.channels->candidate_calls[0].payload, "ロビー こんにちは");
  EXPECT_FALSE(b.channels->candidate_calls[0].utf8);
}

TEST(ChannelTextEventTest, TheSilenceFlagComesFromTheMuzzleAndThePendingConsent) {
  struct Case {
    std::string name;
    bool muzzled;
    bool consent_on;
    std::optional<bool> pending;
    bool candidate_silenced;
    bool delivery_silenced;
    bool consent_asked;
    bool degraded_line;
  };
  // A muzzle silences both steps, pending consent only the delivery, so such a line still goes
  // through the candidate as a normal one. Consent is not asked for a muzzled sender, who is
  // silenced already, nor while the feature is off, even with pending set to true. An unreadable
  // state doesn't silence the line; it leaves one diagnostic line.
  const std::vector<Case> cases = {
      {"plain member", false, true, false, false, false, true, false},
      {"muzzled", true, true, false, true, true, false, false},
      {"consent pending", false, true, true, false, true, true, false},
      {"consent not required", false, false, true, false, false, false, false},
      {"consent unreadable", false, true, std::nullopt, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // The sink holds a reference to lines, so lines is declared before it and outlives it; each
    // pass of the loop has its own pair.
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    TextBench fresh;
    ConsentSettings consent;
    consent.enabled = c.consent_on;
    // The same in each row, so the consent_on column stands for enabled alone.
    consent.chat_block = true;
    fresh.runtime.consent = make_live_consent_cell(consent, "LoginIMBot");
    fresh.neighbours.consent_pending = c.pending;
    (void)fresh.say(fresh.speaker({.muzzled = c.muzzled}), "Lobby hi");
    ASSERT_EQ(fresh.channels->delivery_calls.size(), 1U);
    EXPECT_EQ(fresh.channels->candidate_calls[0].silenced, c.candidate_silenced);
    EXPECT_EQ(fresh.channels->delivery_calls[0].silenced, c.delivery_silenced);
    EXPECT_EQ(std::count(fresh.log->begin(), fresh.log->end(), "consent"), c.consent_asked ? 1 : 0);
    // Compared as a whole list, so a stray diagnostic in any other row fails too.
    EXPECT_EQ(lines, c.degraded_line ? std::vector<std::string>{"OPENNAP_CONSENT_DEGRADED "
                                                                 "error_id=state-unreadable\n"}
                                     : std::vector<std::string>{});
  }
}

TEST(ChannelTextEventTest, PointsAreCreditedForDeliveredLinesThatDoNotStartWithATilde) {
  struct Case {
    std::string payload;
    std::optional<PointSettings> points;
    std::optional<ChannelPointsCredit> credit;
  };
  const PointSettings on = point_settings(true, 7);
  const PointSettings off = point_settings(false, 7);
  const PointSettings zero = point_settings(true, 0);
  // Only a tilde at the start of the text stops the credit. Switched-off points and a credit of
  // zero still make the call, but with enabled false: the zero row has settings that are on and a
  // credit of 0, and gives {false, 0}. Without settings there is no call at all.
  const std::vector<Case> cases = {
      {"Lobby hello", on, ChannelPointsCredit{true, 7, "Alice"}},
      {"Lobby ~quiet", on, std::nullopt},
      {"Lobby hello~", on, ChannelPointsCredit{true, 7, "Alice"}},
      {"Lobby hello", off, ChannelPointsCredit{false, 7, "Alice"}},
      {"Lobby hello", zero, ChannelPointsCredit{false, 0, "Alice"}},
      {"Lobby hello", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TextBench fresh;
    fresh.channels->delivery = TextBench::delivered();
    fresh.neighbours.points = c.points;
    (void)fresh.say(fresh.speaker(), c.payload);
    if (c.credit) {
      ASSERT_EQ(fresh.neighbours.credits.size(), 1U);
      EXPECT_EQ(fresh.neighbours.credits[0].enabled, c.credit->enabled);
      EXPECT_EQ(fresh.neighbours.credits[0].credit, c.credit->credit);
      EXPECT_EQ(fresh.neighbours.credits[0].sender, c.credit->sender);
    } else {
      EXPECT_TRUE(fresh.neighbours.credits.empty());
    }
    // Holds for the tilde row as well: the line loses its points, not its relay.
    EXPECT_EQ(fresh.neighbours.link_relays.size(), 1U);
  }
}

// Balances of the real neighbours' credit, by account name.
class CreditedPointStore final : public testing::StubPointStore {
public:
  CreditedPointStore() { balance = 0; }
  // Notes the move and reports success; the balance itself stays as it is.
  std::expected<void, PointError> apply_delta(std::string_view account,
                                              std::int64_t delta) const override {
    moves.emplace_back(account, delta);
    return {};
  }
  mutable std::vector<std::pair<std::string, std::int64_t>> moves;
};

// Only an account has a balance: a line of an unregistered sender must not cost a store
// job per line (a busy channel would queue one per delivered line).
TEST(ChannelTextEventTest, OnlyARegisteredSendersLineMovesAStoredBalance) {
  // The first half checks that the event marks the credit with the sender's registration; it uses
  // the fake, so no balance moves here. The second half gives that mark to the real neighbours.
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "unregistered");
    TextBench fresh;
    fresh.channels->delivery = TextBench::delivered();
    fresh.neighbours.points = point_settings(true, 7);
    (void)fresh.say(fresh.speaker({.registered = registered}), "Lobby hello");
    ASSERT_EQ(fresh.neighbours.credits.size(), 1U);
    EXPECT_EQ(fresh.neighbours.credits[0].registered, registered);
  }

  struct Case {
    bool enabled;
    bool registered;
    std::size_t moves;
  };
  // Both flags are needed: on and registered gives one move of 7 for Alice, and taking away either
  // one gives none.
  for (const Case c : {Case{true, true, 1}, Case{true, false, 0}, Case{false, true, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.enabled << c.registered);
    boost::asio::io_context io;
    auto store = std::make_shared<CreditedPointStore>();
    SessionRuntime runtime;
    runtime.point_store = store;
    // The base class itself rather than the fake, so that its own credit method runs.
    ChannelTextNeighbours neighbours;
    testing::run_coro(io, [&] {
      return neighbours.credit_channel_message_points(
          runtime, ChannelPointsCredit{.enabled = c.enabled, .credit = 7, .sender = "Alice",
                                       .registered = c.registered});
    });
    // ASSERT, because front() below needs an entry.
    ASSERT_EQ(store->moves.size(), c.moves);
    if (c.moves == 1) {
      EXPECT_EQ(store->moves.front(), (std::pair<std::string, std::int64_t>{"Alice", 7}));
    }
  }
}

TEST(ChannelTextEventTest, TheGuildIsAskedOnlyWhileOneRuns) {
  TextBench b;
  // No guild is set in the runtime, which skips the guild relay and leaves the link relay as it
  // was.
  b.channels->delivery = TextBench::delivered();
  (void)b.say(b.speaker(), "Lobby hello");
  EXPECT_TRUE(b.neighbours.guild_relays.empty());
  EXPECT_EQ(b.neighbours.link_relays.size(), 1U);
}

TEST(InviteAliasTest, RewritesTheAliasWordOfACommandLineOnly) {
  struct Case {
    std::string line;
    bool utf8;
    std::string alias;
    std::string expected;
  };
  // The word after > is compared as a whole and without regard to case: inv matches INV but not
  // invx, and what follows it is kept as it was. An empty alias rewrites nothing. In the CP932 row
  // the alias is UTF-8 text, so the word must be decoded before it can match.
  const std::vector<Case> cases = {
      {">inv bob", true, "inv", ">invite bob"},
      {">INV bob and more", true, "Inv", ">invite bob and more"},
      {">inv", true, "inv", ">invite"},
      {"inv bob", true, "inv", "inv bob"},
      {">invx bob", true, "inv", ">invx bob"},
      {">inv bob", true, "", ">inv bob"},
      {">", true, "inv", ">"},
      {"", true, "inv", ""},
      // Unicode case folding on both sides: "ÉQ" / "éq".
      {">\xC3\x89Q nick", true, "\xC3\xA9q", ">invite nick"},
      // CP932 "招待" as the alias word.
      {">\x8F\xB5\x91\xD2 nick", false, "招待", ">invite nick"},
      // A word the code page cannot decode is left alone.
      {">\xFF\xFE nick", true, "inv", ">\xFF\xFE nick"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(apply_invite_alias(c.line, c.utf8, c.alias), c.expected);
  }
}

TEST(ChannelEmoteEventTest, AnEmoteIsCheckedForFloodDeliveredAndRelayedButEarnsNoPoints) {
  TextBench b;
  const SessionHandle alice = b.speaker();
  // Scripted with quotes although the payload below has none; the delivered text is expected in
  // the quoted form.
  b.deliver_in_lobby("\"waves\"");

  const Said said = b.say(alice, "Lobby waves", true, false, true);

  EXPECT_EQ(said.completion, EventCompletion::Completed);
  EXPECT_EQ(said.reply, kNoFrames);
  // Points are switched on at 7 by the setup, yet the log has no points entry: an emote does not
  // even read the settings.
  EXPECT_EQ(*b.log, (std::vector<std::string>{"emote-candidate", "flood", "emote", "guild", "links"}));
  ASSERT_EQ(b.channels->delivery_calls.size(), 1U);
  EXPECT_EQ(b.channels->delivery_calls[0].channel, "Lobby");
  EXPECT_EQ(b.channels->delivery_calls[0].text, "\"waves\"");
  EXPECT_EQ(b.channels->delivery_calls[0].byte_limit, 300U);
  ASSERT_EQ(b.neighbours.link_relays.size(), 1U);
  EXPECT_EQ(b.neighbours.link_relays[0].message_type, 824);
}

TEST(ChannelEmoteEventTest, EachOutcomeEndsTheEmoteAsItShould) {
  const auto cannot_talk = std::vector<DecodedFrame>{{404, "You are muzzled"}};
  const auto wrong_count = std::vector<DecodedFrame>{{404, "wrong number of arguments"}};
  const std::optional<FloodCandidate> counted = FloodCandidate{"lobby", "Lobby", "\"hi\""};
  struct Case {
    std::string name;
    std::string payload;
    bool muzzled;
    std::expected<std::optional<FloodCandidate>, ChannelError> candidate;
    std::expected<ChannelTextDelivery, ChannelError> delivery;
    EventCompletion completion;
    std::optional<std::vector<DecodedFrame>> reply;
    std::vector<std::string> calls;
  };
  // An empty candidate ends an emote without delivery, whereas a text line would only skip the
  // flood check. A payload with neither channel nor text is refused before the registry is asked,
  // but an empty channel with a text gets as far as the candidate. The muzzled sender goes
  // straight to the delivery step, so the candidate scripted for that row is not asked for.
  const std::vector<Case> cases = {
      {"no channel and no text", "", false, counted, TextBench::delivered(),
       EventCompletion::Completed, wrong_count, {}},
      {"an empty channel with a text goes on to the checks", " \"hi\"", false,
       std::optional<FloodCandidate>(), TextBench::delivered(), EventCompletion::Completed,
       kNoFrames, {"emote-candidate"}},
      {"not deliverable", "Lobby hi", false, std::optional<FloodCandidate>(),
       TextBench::delivered(), EventCompletion::Completed, kNoFrames, {"emote-candidate"}},
      {"registry failure", "Lobby hi", false, std::unexpected(ChannelError::LockPoisoned),
       TextBench::delivered(), EventCompletion::RuntimeFailure, std::nullopt, {"emote-candidate"}},
      {"a muzzled sender skips the flood check and is told", "Lobby hi", true, counted,
       ChannelTextDelivery{.outcome = ChannelTextOutcome::Refused, .relay = std::nullopt},
       EventCompletion::Completed, cannot_talk, {"emote"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextBench fresh;
    fresh.channels->candidate = c.candidate;
    fresh.channels->delivery = c.delivery;
    const SessionHandle alice = fresh.speaker({.muzzled = c.muzzled});
    const Said said = fresh.say(alice, c.payload, true, false, true);
    EXPECT_EQ(said.completion, c.completion);
    EXPECT_EQ(said.reply, c.reply);
    EXPECT_EQ(*fresh.log, c.calls);
    // Holds in each row because none ends in a delivery, even where a delivered result is
    // scripted.
    EXPECT_TRUE(fresh.neighbours.link_relays.empty());
  }
}

} // namespace
} // namespace kestrum::testing
