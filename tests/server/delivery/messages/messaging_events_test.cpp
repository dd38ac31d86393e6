/*
 * Drives the handling of private messages, pings and pongs, repeated logins, redirects and cycles,
 * and checks what the sender is answered and what arrives at terminals, links, services or guild
 * peers. Most events go through run_event, which picks the function for the kind and runs it on
 * the fixture's io context; some tests call a delivery function directly to look at one step. A
 * test steers the route by setting fields of the runtime, such as egress, service_messages,
 * guild_lookups or transfer, before the event runs.
 */
#include "delivery/messages/messaging_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "delivery/broadcasts/console_pingall_pong.hpp"
#include "delivery/messages/service_message_port.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/messages/user_ping.hpp"
#include "login/flow/login_event.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/users/private_message.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_event_runner.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// The harness supplies io, runtime, registry and directory. The handlers read the runtime when
// they run, so a test changes it first and calls run_event afterwards.
class MessagingEventsTest : public ::testing::Test, public DeliveryEventsHarness {
protected:
  // Runs one event of `kind` carrying a frame of `type` and `payload` for `sender`;
  // the reply it sent (none when it sent nothing) and its completion.
  testing::EventReplyRun run_event(SessionEventKind kind, std::optional<SessionHandle> sender,
                                   std::uint16_t type, std::string_view payload) {
    // Stays null only on the default path, which reports a failure and returns an empty run before
    // the pointer is used. Another event kind needs its own case here.
    testing::KindFunction kind_function = nullptr;
    switch (kind) {
    case SessionEventKind::PrivateMessage:
      kind_function = run_private_message_event;
      break;
    case SessionEventKind::UserPing:
      kind_function = run_user_ping_event;
      break;
    case SessionEventKind::AlreadyLoggedIn:
      kind_function = run_already_logged_in_event;
      break;
    default:
      ADD_FAILURE() << "no kind function for " << static_cast<int>(kind);
      return {};
    }
    return testing::run_frame_event(
        io, runtime, kind_function, kind,
        {.sender = sender, .type = type, .payload = std::string(payload)});
  }
};

// This test installs no service port, so the text goes no further than the handler: an empty
// reply, a normal completion, and nothing for the user who bears the name. The spellings differ in
// case because the match must not depend on it.
TEST_F(MessagingEventsTest, PrivateMessagesToServicePseudoUsersAreNeverDelivered) {
  const TestTerminal alice = connect({.name = "alice"});
  // Even a session that holds one of the names does not receive the text.
  const TestTerminal impostor = connect({.name = "OperServ"});
  for (const char* target :
       {"OperServ", "operserv", "OPERSERV", "nickServ", "ChanServ", "MSGSERV"}) {
    SCOPED_TRACE(target);
    const auto [reply, completion] = run_event(SessionEventKind::PrivateMessage, alice.handle, 205,
                                               std::string(target) + " help me");
    EXPECT_EQ(reply, Frames{});
    EXPECT_EQ(completion, EventCompletion::Completed);
  }
  EXPECT_TRUE(impostor.take_frames().empty());
}

// Records the commands it is handed and answers each with one frame naming the service.
class RecordingServicePort final : public ServiceMessagePort {
public:
  // Mutable because answer is const in the port's interface, while the test has to see which calls
  // came in.
  mutable std::vector<ServicePseudoUser> served;

  // A plain function, not a coroutine: it notes the service as soon as it is called, then moves
  // the event by value into answer_with_name. That coroutine owns its event. A coroutine taking
  // SessionEvent&& would keep only a reference, which may dangle by the time it resumes.
  boost::asio::awaitable<EventCompletion> answer(const SessionRuntime& /*runtime*/,
                                                 HandlerSlotScope* /*slot*/, SessionEvent&& event,
                                                 ServicePseudoUser service) const override {
    served.push_back(service);
    return answer_with_name(std::move(event), service);
  }

private:
  static boost::asio::awaitable<EventCompletion> answer_with_name(SessionEvent event,
                                                                  ServicePseudoUser service) {
    co_return complete_with_frames(
        event, {protocol::SharedBytes::copy_of(
                   testing::frame_bytes(404, std::string(service_pseudo_user_name(service))))});
  }
};

// A message whose target names a service (in any ASCII case) goes to the runtime's service
// port and nowhere else: never to a user of that name, never ended in the call (the service
// may wait), and without a port it answers empty. Any other target is delivered, at once.
TEST_F(MessagingEventsTest, MessagesToServicesGoToTheServicePortOnly) {
  const TestTerminal alice = connect({.name = "alice"});
  const TestTerminal impostor = connect({.name = "NickServ"});
  const TestTerminal bob = connect({.name = "bob"});
  const TestTerminal longer = connect({.name = "NickServX"});
  // With an egress in the runtime, a message to a user can be finished inside
  // run_private_message_now; the rows without a service depend on this.
  runtime.egress = std::make_shared<UserEgress>(registry, directory, runtime.max_payload);
  const auto port = std::make_shared<RecordingServicePort>();
  runtime.service_messages = port;
  struct Row {
    const char* payload;
    std::optional<ServicePseudoUser> service; // none: a message to a user
  };
  const Row rows[] = {
      {"OperServ help", ServicePseudoUser::OperServ},
      {"nickserv ghost", ServicePseudoUser::NickServ},
      {"CHANSERV op #chat bob", ServicePseudoUser::ChanServ},
      {"MsgServ read", ServicePseudoUser::MsgServ},
      {"bob hello", std::nullopt},
      {"nickservx hello", std::nullopt}, // only the whole name is a service's
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    // The port is shared by all rows, so its record is emptied to show only the calls of this one.
    port->served.clear();
    SessionEvent event = testing::frame_event(
        SessionEventKind::PrivateMessage,
        {.sender = alice.handle, .type = 205, .payload = row.payload});
    std::optional<SessionReplyBlocks> slot_reply;
    event.reply = SessionReplySlot{&slot_reply};
    // Called directly because run_event would hide the difference between a delivery finished in
    // the call, which gives a completion, and a message left for the coroutine, which gives no
    // value.
    const std::optional<EventCompletion> now = run_private_message_now(runtime, event);
    // The call above has already delivered this message. Running it again would send a second copy
    // and break the one-frame checks after the loop.
    if (!row.service) {
      EXPECT_EQ(now, std::optional(EventCompletion::Completed));
      EXPECT_TRUE(port->served.empty());
      continue;
    }
    // Not ended in the call, the event untouched: its frame is still there to hand over.
    EXPECT_EQ(now, std::nullopt);
    ASSERT_NE(event_frame(event), nullptr);
    EXPECT_TRUE(port->served.empty());
    // A new event with the same payload now takes the full path: the port is asked exactly once,
    // and its 404 frame with the service's name comes back as the reply.
    const auto [reply, completion] =
        run_event(SessionEventKind::PrivateMessage, alice.handle, 205, row.payload);
    EXPECT_EQ(reply, (Frames{{404, std::string(service_pseudo_user_name(*row.service))}}));
    EXPECT_EQ(completion, EventCompletion::Completed);
    EXPECT_EQ(port->served, std::vector<ServicePseudoUser>{*row.service});
  }
  EXPECT_EQ(bob.take_frames(), (Frames{{205, "alice hello"}}));
  EXPECT_EQ(longer.take_frames(), (Frames{{205, "alice hello"}}));
  EXPECT_TRUE(impostor.take_frames().empty());
}

// The sender's nick takes the place of the target's, so "bob good morning" arrives as "alice good
// morning". Of these rows only the offline target is answered; a blank text or a payload the
// decoder refuses is dropped in silence, and the event still counts as completed.
TEST_F(MessagingEventsTest, PrivateMessageEventsDeliverAndAnswer) {
  const TestTerminal alice = connect({.name = "alice"});
  const TestTerminal bob = connect({.name = "bob"});
  struct Case {
    const char* what;
    std::string payload;
    Frames reply;
    Frames arrived;
  };
  const Case cases[] = {
      {"delivered", "bob good morning", {}, {{205, "alice good morning"}}},
      {"a quoted text loses its quotes", "bob \"two words\"", {}, {{205, "alice two words"}}},
      {"offline", "nobody hi", {{404, "user nobody is not online"}}, {}},
      {"no text at all is blank", "bob", {}, {}},
      {"an empty payload is refused by the decoder", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [reply, completion] =
        run_event(SessionEventKind::PrivateMessage, alice.handle, 205, c.payload);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(completion, EventCompletion::Completed);
    // Compared on the silent rows too, so a message that slipped through shows up on the row that
    // sent it.
    EXPECT_EQ(bob.take_frames(), c.arrived);
  }
  // An event without a session answers empty.
  EXPECT_EQ(run_event(SessionEventKind::PrivateMessage, std::nullopt, 205, "bob hi").frames,
            Frames{});
  EXPECT_TRUE(bob.take_frames().empty());
}

// The nick and the text, as the sender's encoding wrote them, reach each terminal of
// the recipient in that terminal's own encoding, and a notice names the nick in the
// sender's: ASCII and Japanese text, from a CP932 and a UTF-8 sender, whether the
// delivery ends in the call (the runtime's shared egress) or in its coroutine, and
// whether the event carries the session's reading of the frame or the frame alone.
TEST_F(MessagingEventsTest, TextsGoFromTheSendersEncodingIntoEachTerminals) {
  const TestTerminal kenji = connect({.name = "kenji"}, {.text_encoding = 0});
  const TestTerminal alice = connect({.name = "alice"});
  // A second terminal of one name needs an account.
  const AccountRef account = test_account(5);
  // One nick on two terminals with different encodings, so a single message has to be written in
  // both forms.
  const TestTerminal wide = connect({.name = "日本", .account = account});
  const TestTerminal narrow = connect({.name = "日本", .account = account}, {.text_encoding = 0});
  struct Case {
    const char* what;
    bool from_cp932;
    std::string payload;
    Frames reply;
    Frames wide_arrived;   // at the UTF-8 terminal
    Frames narrow_arrived; // at the CP932 terminal
  };
  // In CP932, 93 FA 96 7B is 日本 and 82 A0 93 FA is あ日, whose UTF-8 form is E3 81 82 E6 97 A5. The
  // byte FF decodes in neither encoding: it arrives as U+FFFD (EF BF BD) in UTF-8 and as a
  // question mark in CP932. Some literals are split before the letter b because a hex escape takes
  // in all hex digits that follow it, and b is one.
  const Case cases[] = {
      {"ascii from cp932", true, "\x93\xFA\x96\x7B good morning", {},
       {{205, "kenji good morning"}}, {{205, "kenji good morning"}}},
      {"japanese from cp932", true, "\x93\xFA\x96\x7B \x82\xA0\x93\xFA", {},
       {{205, "kenji \xE3\x81\x82\xE6\x97\xA5"}}, {{205, "kenji \x82\xA0\x93\xFA"}}},
      {"japanese from utf8", false, "日本 \xE3\x81\x82\xE6\x97\xA5", {},
       {{205, "alice \xE3\x81\x82\xE6\x97\xA5"}}, {{205, "alice \x82\xA0\x93\xFA"}}},
      {"ascii from utf8", false, "日本 hello", {}, {{205, "alice hello"}},
       {{205, "alice hello"}}},
      {"a byte cp932 does not decode", true, "\x93\xFA\x96\x7B a\xFF" "b", {},
       {{205, "kenji a\xEF\xBF\xBD" "b"}}, {{205, "kenji a?b"}}},
      {"a byte utf8 does not decode", false, "日本 a\xFF" "b", {},
       {{205, "alice a\xEF\xBF\xBD" "b"}}, {{205, "alice a?b"}}},
      {"a japanese nick offline, to cp932", true, "\x96\x7B\x93\xFA hi",
       {{404, "user \x96\x7B\x93\xFA is not online"}}, {}, {}},
      {"a japanese nick offline, to utf8", false, "本日 hi",
       {{404, "user 本日 is not online"}}, {}, {}},
  };
  const std::shared_ptr<UserEgress> shared =
      std::make_shared<UserEgress>(registry, directory, runtime.max_payload);
  // The four pairs of path and event form share one table, so they must all give the same frames.
  // A null egress keeps the delivery from ending in the call and leaves it to the coroutine.
  for (const auto& [at_once, read] : {std::pair{true, false}, std::pair{false, false},
                                      std::pair{true, true}, std::pair{false, true}}) {
    runtime.egress = at_once ? shared : nullptr;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (at_once ? ", at once" : ", in the coroutine") +
                   (read ? ", read by the session" : ", a bare frame"));
      // The utf8 flag has to agree with the encoding the sender connected with: kenji uses CP932,
      // alice UTF-8.
      SessionEvent event = testing::frame_event(
          SessionEventKind::PrivateMessage,
          {.sender = c.from_cp932 ? kenji.handle : alice.handle,
           .type = 205,
           .payload = c.payload,
           .utf8 = !c.from_cp932});
      if (read) {
        // Copied out first, because event_frame only gives a pointer and the event's content is
        // replaced a few lines further down.
        const protocol::Frame frame = *event_frame(event);
        const auto decoded = protocol::decode_private_message(frame);
        ASSERT_TRUE(decoded.is_parsed());
        event.content = PrivateMessageContent{frame, decoded.value()};
      }
      const testing::EventReplyRun answer =
          testing::run_event_reply(io, std::move(event), [&](SessionEvent taken) {
            return run_private_message_event(runtime, nullptr, std::move(taken));
          });
      // No reply and an empty reply are different results. A reply has to be sent even on the rows
      // that expect no frames in it.
      ASSERT_TRUE(answer.frames.has_value());
      EXPECT_EQ(*answer.frames, c.reply);
      EXPECT_EQ(answer.completion, EventCompletion::Completed);
      EXPECT_EQ(wide.take_frames(), c.wide_arrived);
      EXPECT_EQ(narrow.take_frames(), c.narrow_arrived);
    }
  }
}

// The gate is on, but the context holds no channel registry to read memberships from. The request
// is then not let through: no reply is sent, the event ends as RuntimeFailure, one diagnostic line
// is written and bob gets nothing.
TEST_F(MessagingEventsTest, AQueueRequestWhoseMembershipsCannotBeReadFails) {
  std::vector<std::string> lines;
  // Declared after lines, so it is destroyed before the vector its callback writes to.
  ScopedDiagnosticSink sink{[&lines](std::string_view line) { lines.emplace_back(line); }};
  ForceEnterSettings gate;
  gate.membership_gate_enabled = true;
  auto context = std::make_shared<TransferContext>();
  context->force_enter = LockedCell<ForceEnterSettings>(gate); // and no channel registry
  runtime.transfer = context;
  const TestTerminal alice = connect({.name = "alice"});
  const TestTerminal bob = connect({.name = "bob"});
  // The quoted text makes this a queue request; the event kind and the type 205 are those of an
  // ordinary private message.
  const auto [reply, completion] =
      run_event(SessionEventKind::PrivateMessage, alice.handle, 205, "bob \"// WantQueue\"");
  // nullopt, not Frames{}: nothing was sent at all, in contrast to the empty answer of a message
  // dropped in silence.
  EXPECT_EQ(reply, std::nullopt);
  EXPECT_EQ(completion, EventCompletion::RuntimeFailure);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_PRIVATE_MESSAGE_DEGRADED error_id=membership-gate\n"});
  EXPECT_TRUE(bob.take_frames().empty());
}

// The address is recorded once per event whether the cooldown is on or off; the setting is just
// handed along as the second argument. The event has no session, and its answer is a single frame
// of type 0.
TEST_F(MessagingEventsTest, AlreadyLoggedInCountsTheAddressAndAnswersOneLoginError) {
  for (const bool cooldown : {true, false}) {
    SCOPED_TRACE(cooldown);
    std::vector<std::pair<std::string, bool>> recorded;
    // The callback writes to this round's vector by reference, so it has to be installed again on
    // each round.
    runtime.record_minute_client_address = [&](const IpAddress& address, bool enabled) {
      recorded.emplace_back(ip_address_text(address), enabled);
    };
    ConnectionLimits limits;
    limits.reconnect_cooldown_enabled = cooldown;
    runtime.connection_limits = ConnectionLimitsCell(limits);
    const auto [reply, completion] =
        run_event(SessionEventKind::AlreadyLoggedIn, std::nullopt, 2, "alice pw 0 \"x\" 0");
    EXPECT_EQ(reply, (Frames{{0, "Already logged in"}}));
    EXPECT_EQ(completion, EventCompletion::Completed);
    EXPECT_EQ(recorded, (std::vector<std::pair<std::string, bool>>{{"203.0.113.5", cooldown}}));
  }
}

// The relay puts the sender's nick in place of the target's and keeps the rest: "carol 12345 x"
// from alice arrives as "alice 12345 x". A pinger whom the target ignores gets the same 404 as for
// an offline user, so the answer does not give the ignore list away. The list holds back neither a
// Moderator's ping nor a pong.
TEST_F(MessagingEventsTest, PingsAndPongsAreRelayed) {
  const TestTerminal alice = connect({.name = "alice"});
  const TestTerminal mod = connect({.name = "mod", .level = UserLevel::Moderator});
  const TestTerminal bob = connect({.name = "bob"}, {.ignored = {"alice", "mod"}});
  const TestTerminal carol = connect({.name = "carol"});
  struct Case {
    const char* what;
    const TestTerminal* sender;
    std::uint16_t type;
    std::string payload;
    Frames reply;
    Frames at_bob;
    Frames at_carol;
  };
  const Case cases[] = {
      {"a ping with an extra text", &alice, 751, "carol 12345 x", {}, {}, {{751, "alice 12345 x"}}},
      {"a pong", &alice, 752, "CAROL", {}, {}, {{752, "alice"}}},
      {"a pong to the server is consumed", &alice, 752, "SeRvEr", {}, {}, {}},
      {"a ping to the server name is consumed", &alice, 751, "server", {}, {}, {}},
      {"a user ignored by the target is told it is offline",
       &alice,
       751,
       "bob",
       {{404, "user bob is not online"}},
       {},
       {}},
      {"a moderator's ping passes the ignore list", &mod, 751, "bob", {}, {{751, "mod"}}, {}},
      {"a pong is not held by the ignore list", &alice, 752, "bob", {}, {{752, "alice"}}, {}},
      {"an offline target", &alice, 751, "dave", {{404, "user dave is not online"}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [reply, completion] =
        run_event(SessionEventKind::UserPing, c.sender->handle, c.type, c.payload);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(completion, EventCompletion::Completed);
    EXPECT_EQ(bob.take_frames(), c.at_bob);
    EXPECT_EQ(carol.take_frames(), c.at_carol);
  }
}

// gus has no terminal here but is on the guild's relayed list, so his pings are handed to the
// guild. If the peer does not take one, the sender gets the 404 after the attempt; dave is not
// relayed and is never handed over. The replies read alike, and only the handed column tells the
// two apart.
TEST_F(MessagingEventsTest, APingToAGuildUserGoesToItsPeer) {
  auto guild = std::make_shared<FakeGuildLookups>();
  guild->relayed = {"gus"};
  runtime.guild_lookups = guild;
  const TestTerminal alice = connect({.name = "alice"});
  struct Case {
    const char* what;
    std::uint16_t type;
    std::string payload;
    bool peer_takes;
    Frames reply;
    std::vector<std::string> handed;
  };
  const Case cases[] = {
      {"a ping with its extra text", 751, "gus 99 x", true, {}, {"751 alice>gus 99 x"}},
      {"a pong", 752, "gus", true, {}, {"752 alice>gus"}},
      {"a peer that does not take it", 751, "gus", false, {{404, "user gus is not online"}},
       {"751 alice>gus"}},
      {"a name the guild does not relay", 751, "dave", true, {{404, "user dave is not online"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One fake serves all rows: takes is the peer's answer for this row, and messages logs what it
    // was offered, so it is emptied first.
    guild->takes = c.peer_takes;
    guild->messages.clear();
    const auto [reply, completion] =
        run_event(SessionEventKind::UserPing, alice.handle, c.type, c.payload);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(guild->messages, c.handed);
  }
}

// One ping fans out to two local terminals and a linked server. The extra text 日 is E6 97 A5 in
// UTF-8 and becomes 93 FA for the CP932 terminal; the route is marked UTF-8, so the link gets the
// bytes unchanged.
TEST_F(MessagingEventsTest, APingReachesEveryTerminalLocalAndLinked) {
  const AccountRef account = test_account(9);
  const TestTerminal alice = connect({.name = "alice"});
  const TestTerminal first = connect({.name = "eve", .account = account});
  const TestTerminal second = connect({.name = "eve", .account = account}, {.text_encoding = 0});
  // eve is online here and behind link 5 at the same time. The entry and the route belong together
  // through the server handle 50, and being reached locally does not stop the copy for the link.
  directory->add(remote_entry("eve", 5, 50));
  directory->routes[50] = link_route(50, 5, kLinkRouteUtf8);
  UserEgress egress(registry, directory, runtime.max_payload);
  auto link = std::make_shared<RecordingLinkEgress>();
  egress.install_link_egress(link);

  UserPingRequest request;
  request.message_type = 751;
  request.target = "Eve";
  request.extra = "\xE6\x97\xA5";
  request.requester = alice.handle;
  const auto reply = testing::run_coro(
      io, [&] { return deliver_ping_or_pong(runtime, egress, std::move(request)); });
  // An empty reply means the sender has nothing to be told; a target that cannot be reached would
  // bring a 404 frame.
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(first.take_frames(), (Frames{{751, "alice \xE6\x97\xA5"}}));
  EXPECT_EQ(second.take_frames(), (Frames{{751, "alice \x93\xFA"}}));
  ASSERT_EQ(link->sent.size(), 1U);
  // The request asked for "Eve"; the link is given the nick as the directory entry spells it.
  EXPECT_EQ(link->sent[0].nick, "eve");
  EXPECT_EQ(link->sent[0].type, 751);
  EXPECT_EQ(link->sent[0].payload, "alice \xE6\x97\xA5");
}

// The console's pong to a ping-all carries the pinger's stamp, taken on the clock of the
// pinger's server: a terminal here gets the round trip as the channel's line, measured on
// this clock; a terminal behind a link gets the pong as it came, for its own server to
// measure (the two monotonic clocks have nothing in common).
TEST_F(MessagingEventsTest, AConsolesPingAllPongIsMeasuredOnThePingersClock) {
  // The server name is what the announcement gives after "from". The console's name has to match
  // the nick of the Console session that sends the pong.
  runtime.server_name = "hub.example";
  runtime.console_username.store("Desk");
  const TestTerminal desk = connect({.name = "Desk", .level = UserLevel::Console});
  const AccountRef account = test_account(9);
  const TestTerminal here = connect({.name = "eve", .account = account});
  directory->add(remote_entry("eve", 5, 50));
  directory->routes[50] = link_route(50, 5, kLinkRouteUtf8);
  UserEgress egress(registry, directory, runtime.max_payload);
  auto link = std::make_shared<RecordingLinkEgress>();
  egress.install_link_egress(link);

  // Stamped 1.5 s ago on this server's clock.
  const std::string stamp = std::to_string(ping_clock_ms() - 1500);
  UserPingRequest request;
  request.message_type = 752;
  request.target = "eve";
  // Three parts after the target: the word pingall, the channel that heads the announcement, and
  // the pinger's stamp.
  request.extra = "pingall #ops " + stamp;
  request.requester = desk.handle;
  const auto reply = testing::run_coro(
      io, [&] { return deliver_ping_or_pong(runtime, egress, std::move(request)); });
  EXPECT_TRUE(reply.empty());
  const Frames arrived = here.take_frames();
  ASSERT_EQ(arrived.size(), 1U);
  EXPECT_EQ(arrived[0].type, 403);
  // Only the beginning is compared, because the time the run itself takes is added to the 1500 ms
  // and changes the later digits.
  EXPECT_TRUE(arrived[0].payload.starts_with("#ops Server Pong from hub.example: 1.5")) << arrived[0].payload;
  ASSERT_EQ(link->sent.size(), 1U);
  EXPECT_EQ(link->sent[0].nick, "eve");
  EXPECT_EQ(link->sent[0].type, 752);
  EXPECT_EQ(link->sent[0].payload, "Desk pingall #ops " + stamp);
}

TEST_F(MessagingEventsTest, EventsDeliverThroughTheRuntimesSharedEgress) {
  const TestTerminal alice = connect({.name = "alice"});
  directory->add(remote_entry("eve", 5, 50));
  directory->routes[50] = link_route(50, 5, kLinkRouteUtf8);
  runtime.egress = std::make_shared<UserEgress>(registry, directory, runtime.max_payload);
  // Installed on another copy of the service, as the link runtime would.
  const UserEgress installer = *runtime.egress;
  auto link = std::make_shared<RecordingLinkEgress>();
  // Copies of a UserEgress share the installed link egress, so installing it on this copy serves
  // the runtime's as well. If each copy kept its own, the ping below would find no link to leave
  // by and sent would stay empty.
  installer.install_link_egress(link);

  const auto [reply, completion] = run_event(SessionEventKind::UserPing, alice.handle, 751, "eve");
  EXPECT_EQ(reply, Frames{});
  EXPECT_EQ(completion, EventCompletion::Completed);
  ASSERT_EQ(link->sent.size(), 1U);
  EXPECT_EQ(link->sent[0].nick, "eve");
  // A ping without extra text is the sender's nick alone, with no space after it.
  EXPECT_EQ(link->sent[0].payload, "alice");
}

// The actor must be Elite and must also stand above the target. admin fails the first condition
// even against a Moderator, and elite fails the second against other, who is Elite too. Unlike a
// ping, the frame keeps the target's name as it was typed: the 822 for "MOD" reaches mod as "MOD".
TEST_F(MessagingEventsTest, RedirectNeedsEliteAndAHigherLevel) {
  const TestTerminal admin = connect({.name = "admin", .level = UserLevel::Admin});
  const TestTerminal elite = connect({.name = "elite", .level = UserLevel::Elite});
  const TestTerminal other = connect({.name = "other", .level = UserLevel::Elite});
  const TestTerminal mod = connect({.name = "mod", .level = UserLevel::Moderator});
  UserEgress egress(registry, directory, runtime.max_payload);
  struct Case {
    const char* what;
    const TestTerminal* actor;
    std::uint16_t type;
    std::string payload;
    Frames reply;
    Frames at_mod;
  };
  const Case cases[] = {
      {"an admin may not redirect", &admin, 821, "mod host 8888", {{404, "permission denied"}}, {}},
      {"an elite may not redirect an elite",
       &elite,
       821,
       "other host 8888",
       {{404, "permission denied"}},
       {}},
      {"an elite redirects a moderator with the payload unchanged",
       &elite,
       821,
       "mod host 8888",
       {},
       {{821, "mod host 8888"}}},
      {"a cycle", &elite, 822, "MOD", {}, {{822, "MOD"}}},
      {"no arguments", &elite, 821, "", {{404, "wrong number of arguments"}}, {}},
      {"an offline target", &elite, 822, "ghost", {{404, "user ghost is not online"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each row, since the lambda moves it into the call.
    UserRedirectRequest request;
    request.message_type = c.type;
    request.payload = c.payload;
    request.requester = c.actor->handle;
    const auto reply = testing::run_coro(
        io, [&] { return redirect_or_cycle_user(runtime, egress, std::move(request)); });
    EXPECT_EQ(testing::decode_frames(reply), c.reply);
    // Read after the refused rows as well, so a refusal that still sent its frame would fail
    // there.
    EXPECT_EQ(mod.take_frames(), c.at_mod);
  }
  // The rows compare only mod's frames, so this is the check that the refused redirect did not
  // reach its target.
  EXPECT_TRUE(other.take_frames().empty());
}

} // namespace
} // namespace kestrum
