// User states and updates from a link's peer: during the sync they are only collected,
// in order and once per nick and server; after it a record applies when its server lies
// behind the link, and the points of a registered user reach the sink.

#include "links/inbound/user_state_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "server/links/inbound/inbound_handler_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

// Frames of both types go through deliver(), and the fixture's directory, log lines, neighbour
// link east and points sink show the effects. Handle 7 is this server, 11 the peer, 20 a server
// behind it and 12 the server of east, so the handle in a record decides which outcome a test
// expects.
class UserStateMessagesTest : public InboundHandlerFixture {
protected:
  InboundVerdict deliver(LinkFrame frame, bool via_broadcast, std::int32_t origin,
                         InboundSync* sync = nullptr, bool synced = true) {
    // Only 8013 goes to the coroutine handler and looks at synced. Other frames take the sync
    // pointer instead: a non-null one means the record is collected, null means it is applied
    // live. The type is read here, before the frame is moved from.
    if (frame.message_type != 8013) {
      return deliver_user_state(std::move(frame), sync, via_broadcast, origin);
    }
    InboundLinkContext link = context();
    InboundLinkMessage message{std::move(frame), via_broadcast, origin};
    return run_coro(io, [&]() -> boost::asio::awaitable<InboundVerdict> {
      co_return co_await handle_user_update(std::move(link), synced, std::move(message));
    });
  }
};

TEST(LinkedUserRecordsTest, TheRegisteredPartNeedsTailCredentialAndOnExtendedRecordsItsTime) {
  struct Case {
    const char* what;
    UserStateRecordSpec fields;
    bool registered;
  };
  // The time is demanded of the Kestrum record but not of the Vantrel one: a balance of 90 without
  // a time fails in the second row and passes in the fourth. An empty credential fails even with a
  // time.
  const Case cases[] = {
      {"Kestrum: tail, credential and time", {.balance = 90, .balance_time = 1700000000000}, true},
      {"Kestrum: no time", {.balance = 90}, false},
      {"Kestrum: no credential", {.balance = 90, .balance_time = 5, .credential = ""}, false},
      {"Vantrel: tail and credential", {.balance = 90, .dialect = LinkDialect::Vantrel}, true},
      {"RozuzUdo: no tail", {.balance = 90, .dialect = LinkDialect::RozuzUdo24}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = decode_link_user_record(user_state_frame(c.fields), true, c.fields.dialect);
    ASSERT_TRUE(record.has_value());
    const auto item = prepare_linked_point_balance(*record, true);
    EXPECT_EQ(item.has_value(), c.registered);
    // Both readers of a record must agree on who is registered; otherwise an entry could claim an
    // account for which no balance is prepared.
    EXPECT_EQ(remote_user_from_link_record(*record, 5).registered, c.registered);
  }
  const auto record =
      decode_link_user_record(user_state_frame(cases[0].fields), true, LinkDialect::Kestrum);
  // The flag passed here comes back as is_full_state, while the other fields come from the record
  // itself.
  const auto item = prepare_linked_point_balance(*record, false);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->nick, "Alice");
  EXPECT_EQ(item->balance, 90);
  EXPECT_EQ(item->balance_time, 1700000000000);
  EXPECT_EQ(item->credential.view(), "secret");
  EXPECT_FALSE(item->is_full_state);
}

TEST(LinkedUserRecordsTest, TheEntryCarriesThePublishedFiguresAndTheArrivalLink) {
  const auto record = decode_link_user_record(
      user_state_frame({.handle = 20, .level = 9, .balance = 90, .balance_time = 123}), true,
      LinkDialect::Kestrum);
  ASSERT_TRUE(record.has_value());
  const NetworkUserView entry = remote_user_from_link_record(*record, 5).entry;
  EXPECT_EQ(entry.name, "Alice");
  EXPECT_EQ(entry.level, UserLevel::User) << "a level outside 0..5";
  EXPECT_EQ(entry.link_id, 5);
  EXPECT_EQ(entry.link_slot, 20);
  EXPECT_EQ(entry.client, "client 1.0");
  EXPECT_EQ(entry.ipv4_address, 0x0902'00C0U);
  EXPECT_EQ(entry.data_port, 6699);
  EXPECT_EQ(entry.link_speed, 7);
  EXPECT_EQ(entry.shared_files, 40U);
  EXPECT_EQ(entry.login_time, 1700000000U);
  EXPECT_TRUE(entry.cloaked);
  EXPECT_EQ(entry.transfers.total_uploads, 3U);
  EXPECT_EQ(entry.transfers.total_downloads, 4U);
  EXPECT_EQ(entry.transfers.current_uploads, 1U);
  EXPECT_EQ(entry.transfers.current_downloads, 2U);
  EXPECT_TRUE(entry.has_points);
  EXPECT_EQ(entry.points_balance, 90);
  EXPECT_EQ(entry.points_second, 123);
  EXPECT_EQ(entry.legacy_password, "secret");
}

TEST_F(UserStateMessagesTest, TheSyncCollectsInOrderOncePerNickAndServerAndChangesNothing) {
  InboundSync sync(11, 7, "north.example");
  // Publishing handle 30 within this sync is what makes the later record for that handle
  // acceptable. Whatever east received for it is then taken off, so the check for an empty east
  // below concerns the user states alone.
  ASSERT_EQ(sync.publications.take_publication(runtime_test_publication("mid.example", 30, 11),
                                               "mid.example:8888"),
            InboundVerdict::Forward);
  (void)east->take();
  struct Step {
    const char* what;
    LinkFrame frame;
    bool via_broadcast;
    InboundVerdict verdict;
    const char* line;
  };
  // The rows run against one sync in this order. "ALICE" is a duplicate only because the first row
  // was kept, and the third row passes because the same nick on handle 30 counts as another user.
  const Step steps[] = {
      {"the peer's user, direct", user_state_frame({.balance = 5, .balance_time = 6}), false,
       InboundVerdict::Forward, nullptr},
      {"the same nick in another case", user_state_frame({.nick = "ALICE"}), false,
       InboundVerdict::Drop, "error_id=8012-out-of-order-or-duplicate"},
      {"the same nick on a server published in the sync, enveloped",
       user_state_frame({.handle = 30}), true, InboundVerdict::Forward, nullptr},
      {"a server the sync did not publish", user_state_frame({.nick = "Bob", .handle = 99}), false,
       InboundVerdict::Drop, "error_id=8012-out-of-order-or-duplicate"},
      {"this server's handle", user_state_frame({.nick = "Bob", .handle = 7}), false,
       InboundVerdict::Drop, "code=8012 action=own-handle"},
      {"a record that does not decode",
       make_link_frame(8012, protocol::SharedBytes::copy_of("Bob only")).value(), false,
       InboundVerdict::Drop, "code=8012 action=dropped"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Clearing per step keeps the counts apart, since two of the rows expect the same error line.
    lines.clear();
    EXPECT_EQ(deliver(step.frame, step.via_broadcast, 11, &sync, false), step.verdict);
    if (step.line != nullptr) {
      EXPECT_EQ(lines_with(step.line), 1U);
    }
  }
  // Two of the six records remain, Alice on the peer and Alice on handle 30, in order of arrival.
  ASSERT_EQ(sync.user_records.size(), 2U);
  EXPECT_EQ(sync.user_records[1].origin_handle, 30);
  EXPECT_EQ(sync.phase, kSyncPhaseUserStates);
  ASSERT_EQ(sync.point_balances.size(), 1U) << "only the registered user has points";
  // Only the direct one is relayed, and only once the sync applies.
  ASSERT_EQ(sync.user_relays.size(), 1U);
  EXPECT_EQ(sync.user_relays[0].name, "Alice");
  ASSERT_EQ(sync.user_relays[0].deliveries.size(), 1U);
  EXPECT_EQ(sync.user_relays[0].deliveries[0].server_name, "east");
  // Collecting must have no outside effect: the relay waits in user_relays and the directory
  // doesn't know Alice yet.
  EXPECT_TRUE(runtime_test_received(*east).empty());
  EXPECT_FALSE(directory->lookup_terminal_user("Alice", 11).has_value());

  // Past the user states, publications and (after a channel section) users are out of
  // order.
  lines.clear();
  // The name and handle 31 are new to this sync, so the order alone can be the reason for the
  // refusal: user states have already been taken.
  EXPECT_EQ(sync.publications.take_publication(runtime_test_publication("late.example", 31, 11),
                                               "late.example:8888"),
            InboundVerdict::Drop);
  // Moving the phase on ends the user section. Carol is a nick not seen before, which rules out
  // the duplicate check as the cause of her Drop.
  sync.advance(4);
  EXPECT_EQ(deliver(user_state_frame({.nick = "Carol"}), false, 11, &sync, false),
            InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8011-out-of-order-or-handle"), 1U);
  EXPECT_EQ(lines_with("error_id=8012-out-of-order-or-duplicate"), 1U);
  EXPECT_EQ(sync.user_records.size(), 2U);
}

TEST_F(UserStateMessagesTest, ALiveRecordAppliesOnlyForAServerBehindTheLink) {
  EXPECT_EQ(deliver(user_state_frame({.handle = 20}), true, 20), InboundVerdict::Forward);
  // The entry is filed under the record's server, handle 20, and link_id 5 names the link it
  // arrived on.
  const auto entry = directory->lookup_terminal_user("Alice", 20);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->link_id, 5);

  EXPECT_EQ(deliver(user_state_frame({.nick = "Bob", .handle = 12}), true, 12),
            InboundVerdict::Drop)
      << "east's server is not behind north";
  EXPECT_EQ(lines_with("code=8012 action=unknown-handle"), 1U);
  EXPECT_FALSE(directory->lookup_terminal_user("Bob", 12).has_value());

  // An update of the same user is applied and passed on; one for another link's server
  // or this one is not.
  EXPECT_EQ(deliver(user_state_frame({.handle = 20, .level = 2}, 8013), false, 11),
            InboundVerdict::Forward);
  EXPECT_EQ(directory->lookup_terminal_user("Alice", 20)->level, UserLevel::Moderator);
  EXPECT_EQ(deliver(user_state_frame({.handle = 12}, 8013), false, 11), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("code=8013 action=unknown-handle"), 1U);
  EXPECT_EQ(deliver(user_state_frame({.handle = 7}, 8013), false, 11), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("code=8013 action=own-handle"), 1U);
  // The refusals above are logged under their own actions; not-applied would mean that a record
  // passed the handle checks and then failed.
  EXPECT_EQ(lines_with("not-applied"), 0U);
}

TEST_F(UserStateMessagesTest, AnUpdateBeforeTheSyncIsRefusedUndecoded) {
  const LinkFrame garbage = make_link_frame(8013, protocol::SharedBytes::copy_of("x")).value();
  EXPECT_EQ(deliver(garbage, false, 11, nullptr, false), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8013-before-sync"), 1U);
  // The undecodable payload makes the order of checks visible. A decoding attempt would have
  // logged action=dropped, and that line appears only with the second delivery, after the sync.
  EXPECT_EQ(lines_with("action=dropped"), 0U);
  EXPECT_EQ(deliver(garbage, false, 11), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("code=8013 action=dropped"), 1U);
}

TEST_F(UserStateMessagesTest, ABannedUserIsNotPassedOnAndARegisteredOneHandsOnItsPoints) {
  // The ban must be stored before the first delivery. It is written in lower case while the nick
  // is "Leech", so the match has to ignore case.
  ASSERT_TRUE(insert_ban(db.database(), NewBan{.id = test_id(1),
                                               .username = "leech",
                                               .admin = "op",
                                               .reason = "spam",
                                               .banned_at = 100,
                                               .banned_at_utc = *format_utc_timestamp(100)})
                  .has_value());
  EXPECT_EQ(deliver(user_state_frame({.nick = "Leech", .handle = 20, .level = 0}), true, 20),
            InboundVerdict::Forward);
  // The same record as before now yields Drop. The missing not-applied line tells this from a
  // failure.
  EXPECT_EQ(deliver(user_state_frame({.nick = "Leech", .handle = 20, .level = 0}), true, 20),
            InboundVerdict::Drop);
  EXPECT_EQ(lines_with("not-applied"), 0U) << "handled, only not passed on";

  // Balance, time and the record's credential together make Reg a registered user, so the sink is
  // asked with nick and credential. Leech's records had no balance and leave no trace there.
  EXPECT_EQ(
      deliver(user_state_frame(
                  {.nick = "Reg", .handle = 20, .balance = 50, .balance_time = 1700000000000}),
              true, 20),
      InboundVerdict::Forward);
  // The list of requests is guarded by the sink's own mutex, so it is read under that lock.
  const std::lock_guard lock(points->mutex);
  EXPECT_EQ(points->asked, (std::vector<std::string>{"Reg secret"}));
}

} // namespace
} // namespace kestrum::testing
