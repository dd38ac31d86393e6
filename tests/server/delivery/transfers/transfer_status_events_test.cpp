// Kind 90 (TransferStatus): transfer reports and the user statistics query.

#include "delivery/transfers/transfer_status_events.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/directory/network_user_directory.hpp"
#include "points/point_store.hpp"
#include "registry/session_registry.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/recording_link_hook.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// Runs transfer status events against a registry and runtime shared by the whole test. A report
// goes in as a frame, its effect is read back from the session's counters, and the names passed on
// to linked servers collect in the hook.
class TransferStatusEventsTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  SessionRuntime runtime;
  std::shared_ptr<testing::RecordingLinkHook> hook = std::make_shared<testing::RecordingLinkHook>();

  TransferStatusEventsTest() {
    testing::set_up_event_runtime(runtime, registry);
    // Comes after the set-up because it writes through user_update_hook, which must not be null by
    // then.
    runtime.user_update_hook->hook = hook;
  }

  testing::EventReplyRun report(const SessionHandle& who, std::uint16_t type, std::string payload) {
    return testing::run_frame_event(io, runtime, run_transfer_status_event,
                                    SessionEventKind::TransferStatus, {who, type, std::move(payload)});
  }
  TransferCounters counters(const SessionHandle& who) {
    // An ended or unknown session reads as default counters instead of failing, so a wrong handle
    // can look like a user without transfers.
    return reg().snapshot_by_session(who).value_or(SessionSnapshot{}).identity.transfer_counters;
  }
};

TEST_F(TransferStatusEventsTest, ReportsChangeTheCountersAndTellTheLinks) {
  const SessionHandle user = login({.name = "ann"});
  EXPECT_EQ(report(user, 218, "").frames, Frames{});
  EXPECT_EQ(report(user, 218, "ignored payload").frames, Frames{});
  // Two reports of type 218 make two current downloads, and the payload of the second plays no
  // part.
  EXPECT_EQ(counters(user).current_downloads, 2u);
  EXPECT_EQ(report(user, 8112, "1 2 -3 4").frames, Frames{});
  EXPECT_EQ(counters(user).current_uploads, 2u);
  // The third word was -3. A negative figure is kept as no value, not as a number.
  EXPECT_FALSE(counters(user).status_third.has_value());
  // One entry for each of the three reports so far. The list holds names, not counters.
  EXPECT_EQ(hook->updates, (std::vector<std::string>{"ann", "ann", "ann"}));

  // A Leech's 219 answers empty and counts.
  const TestLogin lou{.name = "lou", .level = UserLevel::Leech,
                      .counters = {.current_downloads = 1, .observed = true}};
  const SessionHandle leech = login(lou);
  EXPECT_EQ(report(leech, 219, "").frames, Frames{});
  EXPECT_EQ(counters(leech).current_downloads, 0u);
}

// A finished download costs and a finished upload earns a registered user points; a
// Leech's move none.
TEST_F(TransferStatusEventsTest, FinishedTransfersMovePointsAboveLeechOnly) {
  testing::AccountDatabase db;
  db.add_account(1, "Ann");
  db.add_points(1, 10, "2026-01-01T00:00:00.000Z");
  db.add_account(2, "Lou");
  db.add_points(2, 10, "2026-01-01T00:00:00.000Z");
  // Must be written before the store is made below, because the store keeps the settings it finds
  // in memory.
  db.exec("UPDATE app_settings SET json_value = json_set(json_value, '$.enabled', json('true'), "
          "'$.transferRequesterCost', 2, '$.transferSharerReward', 3) WHERE section = 'points'");
  runtime.point_store = std::make_shared<const DatabasePointStore>(db.database(), nullptr);
  // The account given at login ties the session to the database row with the same number, whose
  // balance the move changes.
  const SessionHandle ann = login({.name = "Ann", .account = test_account(1)});
  const SessionHandle lou = login({.name = "Lou", .level = UserLevel::Leech, .account = test_account(2)});
  const auto balance = [&](int id) {
    return testing::number(db, "SELECT balance FROM point_accounts WHERE user_id = " +
                                   testing::blob_literal(testing::test_id(static_cast<unsigned char>(id))));
  };
  // The four types take each user through one whole download (218 begins, 219 ends) and then one
  // upload (220, 221), so cost and reward each apply once.
  for (const std::uint16_t type : {218, 219, 220, 221}) {
    EXPECT_EQ(report(ann, type, "").frames, Frames{});
    EXPECT_EQ(report(lou, type, "").frames, Frames{});
  }
  EXPECT_EQ(balance(1), 11); // 10 - 2 + 3
  EXPECT_EQ(balance(2), 10);
  // The Leech's transfers are still counted, one of each kind, with nothing left running; it is
  // just the points that stay at 10.
  EXPECT_EQ(counters(lou), (TransferCounters{.total_downloads = 1, .total_uploads = 1, .observed = true}));
}

TEST_F(TransferStatusEventsTest, AStatusReportOfThreeWordsIsRefused) {
  const SessionHandle user = login({.name = "ann"});
  // The report needs four words. With three it is refused as a whole, and no counter update
  // reaches the links.
  EXPECT_EQ(report(user, 8112, "1 2 3").frames, (Frames{{404, "wrong number of arguments"}}));
  // Once the error mode is off, the same bad report is still refused but no longer answered.
  ASSERT_EQ(reg().apply_user_mode(user, "-ERROR").kind, UserModeOutcome::Kind::Changed);
  EXPECT_EQ(report(user, 8112, "1 2 3").frames, Frames{});
  EXPECT_TRUE(hook->updates.empty());
}

TEST_F(TransferStatusEventsTest, UserStatistics) {
  const SessionHandle asker = login({.name = "asker"});
  const TestLogin bob{.name = "Bob",
                      .account = test_account(1),
                      .counters = {.current_downloads = 1,
                                   .total_downloads = 5,
                                   .current_uploads = 2,
                                   .total_uploads = 7,
                                   .observed = true}};
  // Kept because the status report below goes to this terminal alone, while the second login of
  // the same account keeps its own counters.
  const SessionHandle first = login(bob);
  login(bob);
  // Repeats the current figures 1 and 2 and adds a third figure, 9. The fourth has no value.
  ASSERT_TRUE(reg().update_transfer_counters(first, {protocol::TransferStatusChange::Kind::StatusReport,
                                                     1, 2, 9, std::nullopt})
                  .has_value());
  // Totals 5 and 7, plus the current transfers of both terminals (1 + 1 and 2 + 2).
  EXPECT_EQ(report(asker, 8113, "bob").frames, (Frames{{8113, "Bob 7 11 9 -1"}}));
  EXPECT_EQ(report(asker, 8113, "nobody").frames, (Frames{{404, "user nobody is not online"}}));

  // A user of a linked server: the four figures its server last reported, as signed
  // numbers, under the name the directory holds.
  auto directory = std::make_shared<NetworkUserDirectory>();
  NetworkUserView remote;
  remote.name = "\xe5\xb1\xb1\xe7\x94\xb0"; // a name in kanji, UTF-8
  remote.link_id = 4;
  remote.link_slot = 9;
  (void)directory->upsert_remote_user(remote, nullptr);
  // Uses the same name, link and slot as the view above. 8000000000 does not fit into 32 bits, so
  // the figure has to stay 64 bits wide up to the answer.
  ASSERT_NE(directory->set_remote_share_counts(remote.name, 4, 9, {12, 3, -1, 8000000000}), 2);
  runtime.user_directory = directory;
  EXPECT_EQ(report(asker, 8113, remote.name).frames,
            (Frames{{8113, remote.name + " 12 3 -1 8000000000"}}));
  // Asked again with the directory in place, bob is still answered from the local sessions.
  EXPECT_EQ(report(asker, 8113, "bob").frames, (Frames{{8113, "Bob 7 11 9 -1"}})) << "local first";
  ASSERT_EQ(reg().apply_user_mode(asker, "-ERROR").kind, UserModeOutcome::Kind::Changed);
  EXPECT_EQ(report(asker, 8113, "nobody").frames, Frames{});
  // Queries do not tell the links anything, and neither did the counter update made directly on
  // the registry.
  EXPECT_TRUE(hook->updates.empty());
}

} // namespace
} // namespace kestrum
