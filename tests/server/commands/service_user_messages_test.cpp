/*
 * Runs MsgServ listings, the delivery at login and the ghost list rows against an in-memory
 * message store and compares the decoded frames with literal text. MsgServRoom joins a session
 * registry, a runtime and the fake store. A test changes the store or runtime first, makes the
 * call, then looks at the frames, the ids passed to mark_read and the diagnostic lines. The login
 * tests read their frames from the outbox of a fresh session, where that delivery queues them.
 */
#include "commands/service_user_messages.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum::testing {
namespace {

using Frames = std::vector<DecodedFrame>;

constexpr std::size_t kMaxPayloadBytes = 65535;

// Messages kept in memory, newest first, with switches that make a call fail.
class FakeMsgServStore final : public MsgServStore {
public:
  std::vector<MsgServMessage> messages;
  bool list_fails = false;
  bool mark_fails = false;
  // Answers may_hold_unread without looking at messages, so a test that sets it to false must also
  // empty messages to keep the two in agreement.
  bool holds_unread = true;
  // Gets one entry for each mark_read call, so a single call with two ids, {{2, 4}}, differs from
  // two calls, {{2}, {4}}. It is mutable because mark_read is const in the interface.
  mutable std::vector<std::vector<std::int64_t>> marked;

  bool may_hold_unread() const noexcept override { return holds_unread; }

  std::expected<std::vector<MsgServMessage>, AccountStoreError>
  list_messages(std::string_view user, bool unread_only) const override {
    if (list_fails) {
      return std::unexpected(AccountStoreError{});
    }
    std::vector<MsgServMessage> out;
    for (const MsgServMessage& message : messages) {
      if (message.recipient == user && (!unread_only || message.unread)) {
        out.push_back(message);
      }
    }
    return out;
  }
  // Records the ids before it checks mark_fails, so a failed call still shows up in marked. The
  // unread flags in messages stay as they were, and a second listing would return the same
  // messages again.
  std::expected<void, AccountStoreError>
  mark_read(std::span<const std::int64_t> ids) const override {
    marked.emplace_back(ids.begin(), ids.end());
    if (mark_fails) {
      return std::unexpected(AccountStoreError{});
    }
    return {};
  }
};

// The id doubles as the minute: id 3 gives 03:03:00. Keep it to one digit, as 10 would give
// 03:010:00. The recipient is fixed to alice, the name the room logs in.
MsgServMessage message(std::int64_t id, bool unread, std::string sender, std::string body) {
  return {id,
          "alice",
          unread,
          "2026/12/17",
          "03:0" + std::to_string(id) + ":00",
          std::move(sender),
          std::move(body)};
}

struct MsgServRoom {
  RegistryHarness harness;
  std::shared_ptr<FakeMsgServStore> store = std::make_shared<FakeMsgServStore>();
  SessionRuntime runtime;
  SessionHandle alice;
  std::vector<std::string> lines;

  MsgServRoom() {
    testing::set_up_event_runtime(runtime, harness.registry, {.max_payload = kMaxPayloadBytes});
    runtime.msgserv_store = store;
    alice = harness.login({.name = "alice"});
    store->messages = {message(3, false, "bob", "third"), message(2, true, "carol", "second"),
                       message(1, false, "bob", "first")};
  }

  Frames list(MsgServListing listing, bool utf8 = true) {
    // The sink lives only for this call, so output from the setup or from changes between calls
    // does not reach lines. Lines from several calls add up.
    const ScopedDiagnosticSink sink([this](std::string_view line) { lines.emplace_back(line); });
    const NoticeTarget msgserv = ServiceNoticeTarget{ServicePseudoUser::MsgServ};
    return decode_frames(msgserv_list_frames(runtime, alice, msgserv, listing, utf8));
  }
};

// The state word, old or new, belongs to this listing; the other two leave it out. Only id 2 was
// unread, so only id 2 is marked, although three messages are shown.
TEST(MsgServListingFrames, AllMessagesNewestFirstWithTheirState) {
  MsgServRoom room;
  EXPECT_EQ(room.list(MsgServListing::All),
            (Frames{{205, "MsgServ old 2026/12/17 03:03:00 <bob> third"},
                    {205, "MsgServ new 2026/12/17 03:02:00 <carol> second"},
                    {205, "MsgServ old 2026/12/17 03:01:00 <bob> first"}}));
  EXPECT_EQ(room.store->marked, std::vector<std::vector<std::int64_t>>{{2}});
  EXPECT_TRUE(room.lines.empty());
}

TEST(MsgServListingFrames, UnreadOnlyAndNothingToMark) {
  MsgServRoom room;
  EXPECT_EQ(room.list(MsgServListing::Unread),
            (Frames{{205, "MsgServ 2026/12/17 03:02:00 <carol> second"}}));
  room.store->messages = {message(1, false, "bob", "first")};
  // The first listing recorded {2}, which has to go before the second check. After that, an empty
  // marked proves that mark_read was not called at all, since even a call without ids would add an
  // entry.
  room.store->marked.clear();
  EXPECT_TRUE(room.list(MsgServListing::Unread).empty());
  EXPECT_TRUE(room.store->marked.empty());
}

TEST(MsgServListingFrames, DeliveredAsPrivateMessagesFromTheirSenders) {
  MsgServRoom room;
  // Appended last, so frames and ids come out as 2, then 4: the listing follows the store's order
  // and does not sort by time.
  room.store->messages.push_back(message(4, true, "dave", "hello there"));
  EXPECT_EQ(room.list(MsgServListing::Delivered),
            (Frames{{205, "carol [msg] 2026/12/17 03:02:00 second"},
                    {205, "dave [msg] 2026/12/17 03:04:00 hello there"}}));
  EXPECT_EQ(room.store->marked, (std::vector<std::vector<std::int64_t>>{{2, 4}}));
}

TEST(MsgServListingFrames, ASenderTheCodePageCannotNameStaysUnread) {
  MsgServRoom room;
  // With utf8 false the four-byte sender name cannot be written, so message 5 yields no frame. Its
  // id must stay out of mark_read too, or a message that was never shown would count as read.
  // Message 6 is still delivered.
  room.store->messages = {message(5, true, "\xF0\x9F\x98\x80", "smile"),
                          message(6, true, "bob", "plain")};
  EXPECT_EQ(room.list(MsgServListing::Delivered, false),
            (Frames{{205, "bob [msg] 2026/12/17 03:06:00 plain"}}));
  EXPECT_EQ(room.store->marked, std::vector<std::vector<std::int64_t>>{{6}});
}

TEST(MsgServListingFrames, FailuresAndMissingParts) {
  struct Case {
    std::string_view name;
    void (*change)(MsgServRoom&);
    std::size_t frames;
    std::vector<std::string> lines;
  };
  // A failed mark still returns all three frames and adds one diagnostic line. A missing store and
  // a failed list give no frames and one line each. An ended session gives neither frames nor a
  // line.
  const std::vector<Case> cases{
      {"no-store",
       [](MsgServRoom& r) { r.runtime.msgserv_store = nullptr; },
       0,
       {"KESTRUM_MSGSERV_DEGRADED no-database\n"}},
      {"list-fails",
       [](MsgServRoom& r) { r.store->list_fails = true; },
       0,
       {"KESTRUM_MSGSERV_DEGRADED list\n"}},
      {"mark-fails",
       [](MsgServRoom& r) { r.store->mark_fails = true; },
       3,
       {"KESTRUM_MSGSERV_DEGRADED mark-read\n"}},
      {"session-gone",
       [](MsgServRoom& r) { (void)r.harness.reg().end_session(r.alice, false); },
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgServRoom room;
    c.change(room);
    EXPECT_EQ(room.list(MsgServListing::All).size(), c.frames);
    EXPECT_EQ(room.lines, c.lines);
  }
}

TEST(MsgServAtLogin, UnreadMessagesAreMarkedReadOnlyOnceQueued) {
  struct Case {
    std::string_view name;
    bool enabled;
    std::uint64_t outbox_bytes;
    bool list_fails;
    // The outer list has one entry for each message in the outbox, the inner list the frames in
    // it. Both delivered texts arrive as one entry, and their ids are marked with one call.
    std::vector<std::vector<DecodedFrame>> queued;
    std::vector<std::vector<std::int64_t>> marked;
    std::vector<std::string> lines;
  };
  // In queue-refused the outbox still holds just the earlier message, nothing is marked and no
  // diagnostic is written, so the messages stay unread in the store.
  const std::vector<Case> cases{
      {"delivered",
       true,
       65536,
       false,
       {{{205, "dave [msg] 2026/12/17 03:04:00 newest"},
         {205, "carol [msg] 2026/12/17 03:02:00 second"}}},
       {{4, 2}},
       {}},
      {"disabled", false, 65536, false, {}, {}, {}},
      {"queue-refused", true, 1, false, {{{404, "earlier"}}}, {}, {}},
      {"list-fails", true, 65536, true, {}, {}, {"KESTRUM_MSGSERV_DEGRADED login-list\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgServRoom room;
    // The room's own alice leaves; this one has an outbox the test reads.
    ASSERT_TRUE(room.harness.reg().end_session(room.alice, false).has_value());
    testing::OutboxLogins logins(room.harness);
    const SessionHandle alice = logins.login({.name = "alice"}, true, c.outbox_bytes);
    room.store->messages.insert(room.store->messages.begin(), message(4, true, "dave", "newest"));
    room.store->list_fails = c.list_fails;
    room.runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->store(c.enabled);
    if (c.outbox_bytes == 1) {
      // A one-byte outbox takes one message and then refuses while it is queued.
      ASSERT_TRUE(room.harness.reg().offer_frame(
          alice, *protocol::encode_error_message("earlier", kMaxPayloadBytes)));
    }
    std::vector<std::string> lines;
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    deliver_unread_msgserv_at_login(room.runtime, alice);
    EXPECT_EQ(logins.messages(alice), c.queued);
    EXPECT_EQ(room.store->marked, c.marked);
    EXPECT_EQ(lines, c.lines);
  }
}

// The login skips its delivery when this answers false, so it may answer false only where
// the delivery would neither queue, mark nor write anything.
TEST(MsgServAtLogin, TheDeliveryIsSkippedOnlyWhenItWouldFindNothing) {
  struct Case {
    std::string_view name;
    bool enabled;
    bool with_store;
    bool holds_unread;
    bool may_wait;
  };
  const std::vector<Case> cases{
      {"unread-possible", true, true, true, true},
      {"store-holds-none", true, true, false, false},
      {"disabled", false, true, true, false},
      {"no-store", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgServRoom room;
    ASSERT_TRUE(room.harness.reg().end_session(room.alice, false).has_value());
    testing::OutboxLogins logins(room.harness);
    const SessionHandle alice = logins.login({.name = "alice"}, true, 65536);
    room.runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->store(c.enabled);
    room.store->holds_unread = c.holds_unread;
    if (!c.holds_unread) {
      room.store->messages.clear();
    }
    if (!c.with_store) {
      room.runtime.msgserv_store = nullptr;
    }
    EXPECT_EQ(unread_msgserv_may_wait(room.runtime), c.may_wait);
    // A false answer is checked against the delivery itself. In the disabled case carol's message
    // is still unread in the store, so the delivery has to obey the setting on its own, without
    // relying on the caller having asked first.
    if (!c.may_wait) {
      std::vector<std::string> lines;
      const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
      deliver_unread_msgserv_at_login(room.runtime, alice);
      EXPECT_TRUE(logins.messages(alice).empty());
      EXPECT_TRUE(room.store->marked.empty());
      EXPECT_TRUE(lines.empty());
    }
  }
}

// With a service target the row is a 205 frame with the service name and labels; without one it is
// a bare 404. In the last call the name cannot be encoded, and the result is no frame rather than
// a damaged name.
TEST(GhostListRow, WithAndWithoutTarget) {
  const NoticeTarget nickserv = ServiceNoticeTarget{ServicePseudoUser::NickServ};
  EXPECT_EQ(decode_frames(ghost_list_row_frames(ProtocolLanguage::English, kMaxPayloadBytes,
                                                "alice", "hub.example", nickserv, true)),
            (Frames{{205, "NickServ Username: alice  Server: hub.example"}}));
  EXPECT_EQ(decode_frames(ghost_list_row_frames(ProtocolLanguage::English, kMaxPayloadBytes,
                                                "alice", "hub.example", std::nullopt, true)),
            (Frames{{404, "alice hub.example"}}));
  EXPECT_TRUE(ghost_list_row_frames(ProtocolLanguage::English, kMaxPayloadBytes, "\xF0\x9F\x98\x80",
                                    "hub.example", std::nullopt, false)
                  .empty());
}

} // namespace
} // namespace kestrum::testing
