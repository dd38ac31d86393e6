/*
 * Runs wallop and announcement events against logged-in sessions and checks who receives them,
 * what the link hook is handed and which diagnostic or log lines appear. BroadcastRoom ties these
 * together: send runs one event to completion and returns the frames answered to the sender, while
 * the recipients' copies wait in their outboxes until logins.messages takes them out. Sessions
 * must therefore be logged in before send, and a test that sends more than once reads the outboxes
 * between sends. The last test checks by itself the byte cut that keeps a shortened text on a
 * character boundary.
 */
#include "delivery/broadcasts/broadcast_events.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/console_action_log.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/recording_link_hook.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;
using Messages = std::vector<Frames>;

// The order of the members matters: io and harness are built before logins, which holds a
// reference to the harness, and are destroyed after it.
struct BroadcastRoom {
  boost::asio::io_context io;
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  SessionRuntime runtime;
  std::shared_ptr<testing::RecordingLinkHook> hook = std::make_shared<testing::RecordingLinkHook>();
  // Diagnostic lines gathered over all the sends of one room; nothing clears them between sends.
  std::vector<std::string> lines;

  BroadcastRoom() {
    // The large payload limit keeps ordinary texts whole; the test of long texts lowers
    // runtime.max_payload after construction.
    testing::set_up_event_runtime(runtime, harness.registry, {.max_payload = 65535});
    runtime.user_update_hook->hook = hook;
  }

  // Runs one event as if the sender's frame had just arrived and expects it to complete, even when
  // the sender is refused. A refusal shows up in the returned frames, not in the completion.
  Frames send(SessionEventKind kind, SessionHandle sender, std::string text, bool utf8 = true) {
    const ScopedDiagnosticSink sink([this](std::string_view line) {
      // Strips the trailing newlines so that the expected lines can be written without them. A
      // line of newlines alone gives npos, and npos + 1 wraps to 0, which leaves an empty string.
      lines.emplace_back(line.substr(0, line.find_last_not_of('\n') + 1));
    });
    const std::uint16_t type = kind == SessionEventKind::Wallop ? 627 : 628;
    testing::EventReplyRun run = testing::run_frame_event(
        io, runtime, testing::run_bound_operation, kind,
        {.sender = sender, .type = type, .payload = std::move(text), .utf8 = utf8});
    EXPECT_EQ(run.completion, EventCompletion::Completed);
    // An event without a reply and one with an empty reply both come back as no frames, so callers
    // compare with Frames{} for a broadcast that was accepted.
    return run.frames.value_or(Frames{});
  }
};

// A wallop needs a Moderator and reaches operators; an announcement needs an Admin and reaches
// ordinary users too. The sender receives its own broadcast in both cases.
TEST(WallopAndAnnouncement, LevelsAndRecipients) {
  BroadcastRoom room;
  const SessionHandle mod = room.logins.login({.name = "mod", .level = UserLevel::Moderator});
  const SessionHandle admin = room.logins.login({.name = "admin", .level = UserLevel::Admin});
  const SessionHandle user = room.logins.login({.name = "user"});
  // Mask 0x4000 keeps wallops from this moderator but not announcements: its column is false for
  // the accepted wallop and true for the accepted announcement.
  const SessionHandle quiet_mod =
      room.logins.login({.name = "quietmod", .level = UserLevel::Moderator, .mode_mask = 0x4000});
  // Mask 0x4 stops announcements. The wallop passes this session by as well, but there its level
  // alone would be enough.
  const SessionHandle quiet_user = room.logins.login({.name = "quietuser", .mode_mask = 0x4});
  const std::vector<SessionHandle> everyone{mod, admin, user, quiet_mod, quiet_user};
  const Frames denied{{404, "permission denied"}};

  struct Row {
    SessionEventKind kind;
    SessionHandle sender;
    std::string text;
    Frames answer;
    std::vector<bool> reached; // in the order of `everyone`
    std::vector<std::string> relayed;
  };
  // The quotes in the second text must arrive and be relayed unchanged. The empty wallop is
  // neither refused nor delivered: no answer, no recipient and nothing relayed.
  const std::vector<Row> rows{
      {SessionEventKind::Wallop, user, "hear me", denied, {false, false, false, false, false}, {}},
      {SessionEventKind::Wallop,
       mod,
       "\"hear\" me",
       {},
       {true, true, false, false, false},
       {"627 mod \"hear\" me"}},
      {SessionEventKind::Wallop, mod, "", {}, {false, false, false, false, false}, {}},
      {SessionEventKind::Announcement, mod, "all", denied, {false, false, false, false, false}, {}},
      {SessionEventKind::Announcement,
       admin,
       "all",
       {},
       {true, true, true, true, false},
       {"628 admin all"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The hook keeps adding to its list, so without this a row would also see what earlier rows
    // relayed.
    room.hook->relayed.clear();
    EXPECT_EQ(room.send(row.kind, row.sender, row.text), row.answer);
    const std::uint16_t type = row.kind == SessionEventKind::Wallop ? 627 : 628;
    const std::string sender = row.sender == mod ? "mod" : row.sender == admin ? "admin" : "user";
    for (std::size_t i = 0; i < everyone.size(); ++i) {
      // Exactly one message with one frame, or none at all. Reading every outbox in each row also
      // empties it, so the next row's expectation starts from nothing.
      const Messages expected =
          row.reached[i] ? Messages{{{type, sender + " " + row.text}}} : Messages{};
      EXPECT_EQ(room.logins.messages(everyone[i]), expected) << i;
    }
    EXPECT_EQ(room.hook->relayed, row.relayed);
  }
}

// Every delivered broadcast leaves its console line in the operation log, under the
// console user and the WALLOP mode; a refused or empty one leaves nothing.
TEST(WallopAndAnnouncement, EachDeliveredBroadcastIsRecordedAsTheConsoleLine) {
  using testing::member;
  BroadcastRoom room;
  testing::OperationLogFixture log;
  testing::record_console_actions(room.runtime, log);
  const SessionHandle mod = room.logins.login({.name = "mod", .level = UserLevel::Moderator});
  const SessionHandle admin = room.logins.login({.name = "admin", .level = UserLevel::Admin});
  (void)room.send(SessionEventKind::Wallop, mod, "hear me");
  (void)room.send(SessionEventKind::Announcement, mod, "refused");
  (void)room.send(SessionEventKind::Wallop, mod, "");
  (void)room.send(SessionEventKind::Announcement, admin, "all");

  // Events come in sending order, the wallop first and the announcement second. The size is
  // asserted before the list is indexed, since two of the four sends leave no event.
  const std::vector<JsonValue> events = log.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(member(events[0], "messageKey"), JsonValue("admin.action"));
  EXPECT_EQ(member(events[0], "fields").to_json_text(),
            R"({"mode":"WALLOP","notice":"<mod> hear me","username":"Console"})");
  EXPECT_EQ(member(events[1], "fields").to_json_text(),
            R"({"mode":"WALLOP","notice":"<admin> all","username":"Console"})");
}

TEST(WallopAndAnnouncement, ALongTextIsCutOnACharacterBoundaryAndRelayedWhole) {
  BroadcastRoom room;
  // The limit covers the sender's name and the space too: "op " takes 3 of the 12 bytes, which
  // leaves 9 for the text.
  room.runtime.max_payload = 12;
  const SessionHandle admin = room.logins.login({.name = "op", .level = UserLevel::Admin});
  const SessionHandle cp932 = room.logins.login({.name = "sjis"}, false);
  // Seven characters of three UTF-8 bytes (two in CP932) after "op ".
  const std::string text = "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\xE3\x81\x88\xE3\x81\x8A"
                           "\xE3\x81\x8B\xE3\x81\x8D";
  EXPECT_EQ(room.send(SessionEventKind::Announcement, admin, text), Frames{});
  // UTF-8: 9 bytes fit, three whole characters; CP932: 9 bytes fit, four characters.
  EXPECT_EQ(room.logins.messages(admin),
            (Messages{{{628, "op \xE3\x81\x82\xE3\x81\x84\xE3\x81\x86"}}}));
  // The cut is made in each recipient's own encoding. Four characters give 3 + 8 = 11 bytes here;
  // a fifth would need 13, so one byte stays unused.
  const Messages sjis = room.logins.messages(cp932);
  ASSERT_EQ(sjis.size(), 1u);
  EXPECT_EQ(sjis[0][0].payload,
            "op " + protocol::encode_session_text(
                        false, "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\xE3\x81\x88"));
  EXPECT_EQ(room.hook->relayed, std::vector<std::string>{"628 op " + text});
}

// One recipient has a full outbox and another cannot show the sender's name in its encoding.
// Neither failure reaches the sender or keeps the message from the others.
TEST(WallopAndAnnouncement, ARecipientThatCannotBeReachedIsSkippedAndCounted) {
  BroadcastRoom room;
  const std::string smile = "\xF0\x9F\x98\x80";
  const SessionHandle sender = room.logins.login({.name = "op" + smile, .level = UserLevel::Admin});
  const SessionHandle full = room.logins.login({.name = "full"}, true, 1);
  // An outbox holding one message is over a budget of one byte.
  const std::optional<SessionSnapshot> full_session =
      room.harness.registry->snapshot_by_session(full);
  ASSERT_TRUE(full_session.has_value());
  // The filler message has no frames but still occupies the outbox, so the broadcast that follows
  // finds it full.
  ASSERT_EQ(try_send_within_byte_budget(full_session->outbox, OutboxMessage{}).status,
            OutboxSendStatus::Sent);
  const SessionHandle cp932 = room.logins.login({.name = "sjis"}, false);
  const SessionHandle plain = room.logins.login({.name = "plain"});
  EXPECT_EQ(room.send(SessionEventKind::Announcement, sender, "hi"), Frames{});
  // One message without frames: the filler is still there and the announcement was not queued
  // behind it.
  EXPECT_EQ(room.logins.messages(full), Messages{{}});
  EXPECT_EQ(room.logins.messages(cp932), Messages{});
  EXPECT_EQ(room.logins.messages(plain), (Messages{{{628, "op" + smile + " hi"}}}));
  // Recipients come in no fixed order.
  std::sort(room.lines.begin(), room.lines.end());
  // Sorting puts "attempted" before "error_id". The deliveries that succeeded, to the sender and
  // to the plain session, add no line of their own.
  EXPECT_EQ(room.lines,
            (std::vector<std::string>{
                "OPENNAP_CLIENT_ANNOUNCEMENT_DEGRADED attempted=1 enqueued=0 stale=0 queue_full=1 "
                "closed=0",
                "OPENNAP_CLIENT_ANNOUNCEMENT_DEGRADED error_id=sender-encoding"}));
}

TEST(LongestDecodablePrefix, CutsOnCharacterBoundaries) {
  // Both limit and expected count bytes, not characters.
  struct Row {
    std::string text;
    std::size_t limit;
    bool utf8;
    std::size_t expected;
  };
  // The literals are split before "defgh" because d, e and f are hexadecimal digits and would
  // otherwise be read as part of the \xA0 escape. A text whose first character is already too long
  // gives 0: three bytes with a limit of 2 leave nothing to keep.
  const std::vector<Row> rows{
      // Bytes 4 and 5 (0-based 3 and 4) form one CP932 character.
      {"abc\x82\xA0"
       "defgh",
       4, false, 3},
      {"abc\x82\xA0"
       "defgh",
       5, false, 5},
      {"abc\xE3\x81\x82", 5, true, 3},
      {"abcdef", 4, true, 4},
      // Bytes that do not decode as a whole are cut at the limit.
      {"\xFF\xFE\xFD\xFC\xFB", 4, true, 4},
      {"\xE3\x81\x82", 2, true, 0},
      {"", 4, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(longest_decodable_prefix(row.text, row.limit, row.utf8), row.expected);
  }
}

} // namespace
} // namespace kestrum
