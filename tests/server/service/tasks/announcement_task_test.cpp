// The announcement pass over a real database: who is due, what each terminal gets, and
// what a stale or unreadable announcement does.

#include "service/tasks/announcement_task.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "delivery/egress/user_egress.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/outbox_logins.hpp"

namespace kestrum {
namespace announcement_task_test {
namespace {

using testing::DecodedFrame;
using Messages = std::vector<std::vector<DecodedFrame>>;

constexpr std::int64_t kNow = 1'700'000'000;

// Tests steer a pass through `now`, the live settings in `inputs` and the stored row. The clock
// lambda holds `this`, so it reads `now` afresh at each call and the room must stay where it was
// built.
struct AnnouncementRoom {
  testing::AccountDatabase store;
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  std::shared_ptr<FakeRemoteDirectory> remote = std::make_shared<FakeRemoteDirectory>();
  std::shared_ptr<RecordingLinkEgress> link = std::make_shared<RecordingLinkEgress>();
  std::shared_ptr<SessionRuntime> runtime = std::make_shared<SessionRuntime>();
  boost::asio::io_context io;
  BlockingPool pool{1};
  std::int64_t now = kNow;
  AnnouncementTaskInputs inputs;

  explicit AnnouncementRoom(std::size_t max_payload = 2048) {
    runtime->registry = harness.registry;
    runtime->max_payload = max_payload;
    runtime->user_directory = remote;
    // The egress gets the same payload limit as the runtime, so a test that shrinks it shrinks
    // both.
    runtime->egress = std::make_shared<UserEgress>(harness.registry, remote, max_payload);
    runtime->egress->install_link_egress(link);
    // The route carries the same 11 and 1 that add_remote gives its users.
    remote->routes[1] = link_route(1, 11, 1);
    inputs.runtime = runtime;
    inputs.database = store.database();
    inputs.pool = &pool;
    inputs.clock = [this] { return now; };
    // Each room starts with a deliverable announcement: at most one delivery, a gap of six days,
    // revision 7. A later announce() replaces both the live settings and the stored row.
    announce("hello", 1, 6, 7);
  }

  // The live announcement and the stored one agree on `revision`.
  void announce(const std::string& body, std::uint32_t max, std::uint16_t days,
                std::uint64_t revision, std::uint64_t stored_revision = 0) {
    inputs.settings.store(AnnouncementSettings{"Bot", body, revision, max, days, true});
    // A `stored_revision` of 0 stands for "same as `revision`"; another value makes the two sides
    // disagree. The upsert keeps a single row for the section, so announce() can be called
    // repeatedly in one test.
    store.exec(fmt::format(
        "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
        "('open_nap_runtime', 1, json_object('announcementEnabled', json('true'), "
        "'announcementBody', 'x', 'announcementRevision', {}), '2024-01-01T00:00:00.000Z', 'test') "
        "ON CONFLICT(section) DO UPDATE SET json_value = excluded.json_value",
        stored_revision == 0 ? revision : stored_revision));
  }

  void pass() {
    testing::run_coro(io, [this] { return deliver_announcement_once(inputs); });
  }

  // The key is bound as a blob because it begins with a raw 0 or 1 byte. A subject without rows
  // reads as 0 through COALESCE, while -1 means that the read itself failed.
  std::int64_t sent_count(const std::string& subject) {
    auto statement = store.prepare(
        "SELECT COALESCE(SUM(sent_count), 0) FROM announcement_delivery WHERE subject_key = ?1");
    EXPECT_TRUE(statement.bind_blob(1, subject).has_value());
    EXPECT_TRUE(statement.step().value_or(false));
    return statement.read_int64(0).value_or(-1);
  }

  void add_remote(const std::string& name, std::uint64_t mode_mask = 0) {
    NetworkUserView entry = remote_entry(name, 11, 1);
    entry.mode_mask = mode_mask;
    remote->add(entry);
  }
};

// One message holding one frame of type 628. Reading messages() also empties them, so a comparison
// sees just what arrived since the previous read.
Messages announcement(const std::string& payload) {
  return {{{628, payload}}};
}

// An account key is a zero byte followed by the account bytes. Keys of plain names start with byte
// 1, so an account and a name cannot collide.
std::string account_subject(std::uint8_t n) {
  const AccountRef account = test_account(n);
  std::string subject(1, '\0');
  subject.append(account.begin(), account.end());
  return subject;
}

TEST(AnnouncementTask, LineBreaksBecomeCrLf) {
  AnnouncementRoom room;
  // The input mixes all three break styles. The existing pair must stay one break, while the lone
  // CR and the lone LF each grow into a pair.
  room.announce("one\r\ntwo\rthree\nfour", 1, 6, 7);
  const SessionHandle alice = room.logins.login({.name = "alice"});
  room.pass();
  EXPECT_EQ(room.logins.messages(alice), announcement("Bot one\r\ntwo\r\nthree\r\nfour"));
}

TEST(AnnouncementTask, DeliveryLimitsAcrossPasses) {
  struct Case {
    std::uint32_t max;
    std::uint16_t days;
    std::vector<bool> delivered; // per pass, one day apart
  };
  // `max` limits the deliveries in total and `days` is the least gap between two of them. With 2
  // and 2, day 0 delivers, day 1 is too early, day 2 delivers, and day 3 finds the limit used up.
  // With 3 and 0 there is no gap, so three days in a row deliver and the fourth does not.
  const Case cases[] = {
      {1, 6, {true, false, false, false}},
      {3, 0, {true, true, true, false}},
      {2, 2, {true, false, true, false}},
  };
  for (const Case& c : cases) {
    // A fresh room for each case keeps the counters of the one before out of the result.
    AnnouncementRoom room;
    room.announce("hello", c.max, c.days, 7);
    const SessionHandle alice = room.logins.login({.name = "alice"});
    for (std::size_t i = 0; i < c.delivered.size(); ++i) {
      room.pass();
      EXPECT_EQ(room.logins.messages(alice).size(), c.delivered[i] ? 1U : 0U)
          << c.max << "/" << c.days << " pass " << i;
      room.now += 86400;
    }
  }
}

TEST(AnnouncementTask, ANewRevisionIsDeliveredAgain) {
  AnnouncementRoom room;
  const SessionHandle alice = room.logins.login({.name = "alice"});
  room.pass();
  room.pass();
  // The clock did not move and the limit is 1, so the second pass added nothing.
  EXPECT_EQ(room.logins.messages(alice).size(), 1U);
  // The settings writer clears the counters with a new announcement.
  room.store.exec("DELETE FROM announcement_delivery");
  room.announce("news", 1, 6, 8);
  room.pass();
  room.pass();
  EXPECT_EQ(room.logins.messages(alice), announcement("Bot news"));
}

TEST(AnnouncementTask, AStaleStoredRevisionSendsNothingAndCountsNothing) {
  AnnouncementRoom room;
  // The live announcement has revision 7 and the stored row 6; the pass must treat that mismatch
  // as nothing to send.
  room.announce("hello", 1, 6, 7, 6);
  const SessionHandle alice = room.logins.login({.name = "alice"});
  room.pass();
  EXPECT_TRUE(room.logins.messages(alice).empty());
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, the "a" of the name would become part of the escape.
  EXPECT_EQ(room.sent_count("\x01"
                            "alice"),
            0);
}

TEST(AnnouncementTask, TwoTerminalsOfAnAccountShareOneCount) {
  AnnouncementRoom room;
  const SessionHandle first = room.logins.login({.name = "carol", .account = test_account(3)});
  const SessionHandle second = room.logins.login({.name = "carol", .account = test_account(3)});
  room.pass();
  EXPECT_EQ(room.logins.messages(first), announcement("Bot hello"));
  EXPECT_EQ(room.logins.messages(second), announcement("Bot hello"));
  // Both terminals got the text, yet the pass counts one delivery for the account. Counting per
  // terminal would use up the limit faster for users with several logins.
  EXPECT_EQ(room.sent_count(account_subject(3)), 1);
}

TEST(AnnouncementTask, TheAnnounceBitOptsOutLocallyAndRemotely) {
  AnnouncementRoom room;
  const SessionHandle quiet = room.logins.login({.name = "quiet", .mode_mask = 0x4});
  // The two remote users differ in their mode mask alone, so the mask must be what keeps one of
  // them from being sent to.
  room.add_remote("farquiet", 0x4);
  room.add_remote("faraway");
  room.pass();
  EXPECT_TRUE(room.logins.messages(quiet).empty());
  // An assertion, since the lines below index the first element.
  ASSERT_EQ(room.link->sent.size(), 1U);
  EXPECT_EQ(room.link->sent[0].nick, "faraway");
  EXPECT_EQ(room.link->sent[0].type, 628);
  EXPECT_EQ(room.link->sent[0].payload, "Bot hello");
  // Opting out leaves the counter untouched as well, so no delivery is used up.
  EXPECT_EQ(room.sent_count("\x01"
                            "farquiet"),
            0);
}

TEST(AnnouncementTask, LocalAndRemoteUsersOfOneNameShareACounter) {
  AnnouncementRoom room;
  // Two deliveries with no gap, so passes at the same instant are all due. The first goes over the
  // link, the second to the local login, and the third finds the shared count at 2.
  room.announce("hello", 2, 0, 7);
  room.add_remote("dave");
  room.pass(); // the remote dave
  const SessionHandle dave = room.logins.login({.name = "dave"});
  room.pass(); // the local dave wins and uses the same count
  room.pass();
  EXPECT_EQ(room.link->sent.size(), 1U);
  EXPECT_EQ(room.logins.messages(dave), announcement("Bot hello"));
  // The sum over both spellings holds whichever case the key keeps, and separate counters would
  // push it past 2.
  EXPECT_EQ(room.sent_count("\x01"
                            "Dave") +
                room.sent_count("\x01"
                                "dave"),
            2);
}

TEST(AnnouncementTask, AccountOfARemoteNameCountsUnderTheAccount) {
  AnnouncementRoom room;
  // The account is stored as "erin" and the remote user appears as "Erin": the match ignores case,
  // and the count goes under the account's key rather than the name's.
  room.store.add_account(9, "erin");
  room.add_remote("Erin");
  room.pass();
  EXPECT_EQ(room.link->sent.size(), 1U);
  std::string subject(1, '\0');
  subject += testing::test_id(9);
  EXPECT_EQ(room.sent_count(subject), 1);
}

TEST(AnnouncementTask, ALongBodyIsCutAtACharacterBoundary) {
  // "Bot " leaves 6 payload bytes: two three-byte characters, not a third half.
  AnnouncementRoom room(10);
  room.announce("\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86", 2, 0, 7);
  const SessionHandle utf8 = room.logins.login({.name = "utf"});
  room.pass();
  EXPECT_EQ(room.logins.messages(utf8), announcement("Bot \xE3\x81\x82\xE3\x81\x84"));

  // Not one character fits: nothing is sent, the delivery counts all the same.
  AnnouncementRoom tight(5);
  // A limit of 5 leaves one byte after "Bot ", and the character needs three.
  tight.announce("\xE3\x81\x82", 1, 6, 7);
  const SessionHandle squeezed = tight.logins.login({.name = "tight"});
  tight.pass();
  EXPECT_TRUE(tight.logins.messages(squeezed).empty());
  EXPECT_EQ(tight.sent_count("\x01"
                             "tight"),
            1);
}

TEST(AnnouncementTask, ADisabledOrEmptyAnnouncementDoesNothing) {
  AnnouncementRoom room;
  const SessionHandle alice = room.logins.login({.name = "alice"});
  // Each of the two settings breaks one condition only: first the switch is off with a text
  // present, then the switch is on with an empty body. The revision matches the stored row both
  // times.
  room.inputs.settings.store(AnnouncementSettings{"Bot", "hello", 7, 1, 6, false});
  room.pass();
  room.inputs.settings.store(AnnouncementSettings{"Bot", "", 7, 1, 6, true});
  room.pass();
  EXPECT_TRUE(room.logins.messages(alice).empty());
  EXPECT_EQ(room.sent_count("\x01"
                            "alice"),
            0);
}

} // namespace
} // namespace announcement_task_test
} // namespace kestrum
