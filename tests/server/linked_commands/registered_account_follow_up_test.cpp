// The follow-up of a linked server's account change, called directly over a real main
// database: a replaced password ends the live session whatever the session logged in
// with, the operators' level notice leaves the user's own terminals out, the row's point
// balance is taken only from the server the user is online on when that is asked, two
// changes of one account run one after the other, and a deletion's name goes on with
// its control characters as spaces.

#include "linked_commands/registered_account_follow_up.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/async_semaphore.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/linked_commands/linked_command_fixture.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::registered_account_follow_up_test {
namespace {

using testing::AccountDatabase;
using testing::DecodedFrame;

// The link side over a real database. While `gate` is set the next merge waits for one of
// its permits before it writes; `merges` counts the merges that have begun.
class MergingLinks final : public LinkCommandLinks {
public:
  explicit MergingLinks(const AccountDatabase& db) : db_(db) {}

  std::optional<AsyncSemaphore> gate;
  int merges = 0;

  std::optional<std::int32_t> own_server_id() const override { return 11; }
  bool send_to_origin(std::int32_t, std::uint64_t, LinkFrame) override { return true; }
  std::optional<std::int32_t> neighbour_of_generation(std::uint64_t) const override { return 22; }
  boost::asio::awaitable<std::optional<AccountMerge>> merge_account(LinkedAccountRecord record,
                                                                    LinkedAccountExtras extras,
                                                                    bool with_provenance) override {
    ++merges;
    if (std::optional<AsyncSemaphore> waiting = std::exchange(gate, std::nullopt)) {
      auto opening = waiting->acquire();
      (void)co_await std::move(opening);
    }
    co_return merge_linked_account(db_.database(), std::move(record), with_provenance, extras);
  }

private:
  const AccountDatabase& db_;
};

class RegisteredAccountFollowUpTest : public linked_command_test::LinkedCommandFixture {
protected:
  AccountDatabase db;
  std::shared_ptr<MergingLinks> merging = std::make_shared<MergingLinks>(db);

  // Ann, present, last seen at 1000, level 1, the raw password "secret".
  void stored_ann() {
    db.add_account(1, "ann");
    auto cipher = get_or_create_application_secret(db.database());
    db.exec(fmt::format("UPDATE user_link_sync SET password_ciphertext = {}, credential_encoding = 'raw' "
                        "WHERE user_id = {}",
                        testing::blob_literal(seal_secret(*cipher, "secret").value()),
                        testing::blob_literal(testing::test_id(1))));
  }

  static LinkedAccountRecord record(std::uint64_t last_seen, std::int64_t level, std::string_view password,
                                    std::string name = "ann") {
    LinkedAccountRecord row;
    row.username = std::move(name);
    row.level = level;
    row.password = SecretBytes::copy_of(encode_link_credential_text(password, false));
    row.last_seen = last_seen;
    return row;
  }

  boost::asio::awaitable<RegisteredAccountFollowUp>
  follow(LinkedAccountRecord row, LinkedAccountExtras extras = {},
         std::optional<std::int64_t> point_owner_link = std::nullopt) {
    return apply_registered_account_deletion(runtime, merging, std::move(row), std::move(extras), {}, false,
                                             point_owner_link);
  }

  TestTerminal ann_online(std::string secret) {
    return connect(TestLogin{.name = "ann",
                             .level = UserLevel::User,
                             .account = testing::account(1),
                             .secret = std::move(secret)});
  }
};

// The row replaced the account's password with the one this session happened to log in
// with: the session still ends, since the account it logged into is not the same one.
TEST_F(RegisteredAccountFollowUpTest, AReplacedPasswordEndsTheSessionWhateverItLoggedInWith) {
  stored_ann();
  TestTerminal session = ann_online("fresh");
  (void)session.take_frames();

  const RegisteredAccountFollowUp done =
      testing::run_coro(io, [&] { return follow(record(1100, 1, "fresh")); });
  EXPECT_EQ(done.kind, RegisteredAccountFollowUp::Kind::Applied);
  EXPECT_TRUE(done.changed);
  EXPECT_EQ(session.take_frames(),
            (std::vector<DecodedFrame>{{404, "You were killed by server here.example."}}));
}

// Both of ann's terminals are told in her own words; of the operators only the watcher
// is told, although ann is an operator now too.
TEST_F(RegisteredAccountFollowUpTest, TheOperatorsNoticeLeavesTheUsersOwnTerminalsOut) {
  stored_ann();
  TestTerminal first = ann_online("secret");
  TestTerminal second = ann_online("secret");
  TestTerminal watcher = connect(TestLogin{.name = "op", .level = UserLevel::Admin});
  (void)first.take_frames();
  (void)second.take_frames();
  (void)watcher.take_frames();

  testing::CapturedLines captured;
  (void)testing::run_coro(io, [&] { return follow(record(1100, 3, "secret")); });
  const std::vector<DecodedFrame> own{{404, "Server here.example set your user level to Admin (3)."}};
  EXPECT_EQ(first.take_frames(), own);
  EXPECT_EQ(second.take_frames(), own);
  EXPECT_EQ(watcher.take_frames(),
            (std::vector<DecodedFrame>{{404, "here.example set ann to level 3 (Admin)"}}));
  EXPECT_TRUE(captured.lines.empty()) << captured.lines.front();
}

// A terminal whose queue cannot take the notice does not keep it from the next one; the
// miss is written once.
TEST_F(RegisteredAccountFollowUpTest, ATerminalThatCannotTakeTheLevelNoticeLeavesTheOthersTold) {
  stored_ann();
  TestTerminal full = connect(TestLogin{.name = "ann",
                                        .level = UserLevel::User,
                                        .account = testing::account(1),
                                        .secret = std::string("secret")},
                              TerminalOptions{.byte_limit = 8});
  TestTerminal second = ann_online("secret");
  (void)full.take_frames();
  (void)second.take_frames();
  // An empty queue takes any one message: one waits in it already.
  ASSERT_EQ(try_send_within_byte_budget(full.sender, OutboxMessage{}).status, OutboxSendStatus::Sent);

  testing::CapturedLines captured;
  (void)testing::run_coro(io, [&] { return follow(record(1100, 2, "secret")); });
  EXPECT_EQ(full.take_frames(), std::vector<DecodedFrame>{});
  EXPECT_EQ(second.take_frames(),
            (std::vector<DecodedFrame>{{404, "Server here.example set your user level to Moderator (2)."}}));
  EXPECT_EQ(captured.lines, std::vector<std::string>{"KESTRUM_LINK_LEVEL_NOTICE_DEGRADED target-notice\n"});
}

// With the owner check asked for, the row's balance counts only when it comes over the
// link ann is online through.
TEST_F(RegisteredAccountFollowUpTest, ThePointOwnerCheckTakesTheBalanceOnlyFromTheOwningLink) {
  auto owners = std::make_shared<NetworkUserDirectory>();
  runtime->user_directory = owners;
  NetworkUserView remote;
  remote.name = "ann";
  remote.link_id = 7;
  remote.link_slot = 2;
  ASSERT_EQ(owners->upsert_remote_user(remote, nullptr).outcome, RemoteUpsert::Outcome::Inserted);
  stored_ann();
  db.add_points(1, 10, "2020-01-01T00:00:00.000Z");

  struct Case {
    const char* what;
    std::optional<std::int64_t> owner_link;
    std::int64_t balance;
  };
  const Case cases[] = {
      {"over another link", 8, 10},
      {"over the link ann is on", 7, 22},
      {"no check asked", std::nullopt, 23},
  };
  std::uint64_t last_seen = 1100;
  std::int64_t sent = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++sent;
    LinkedAccountExtras extras;
    extras.point_balance = LinkedAccountBalance{false, sent, 1700000000000 + sent};
    const RegisteredAccountFollowUp done = testing::run_coro(
        io, [&] { return follow(record(last_seen++, 1, "secret"), extras, c.owner_link); });
    EXPECT_EQ(done.kind, RegisteredAccountFollowUp::Kind::Applied);
    EXPECT_EQ(testing::number(db, "SELECT balance FROM point_accounts"), c.balance);
  }

  // Nobody to ask: nothing is merged.
  runtime->user_directory = nullptr;
  testing::CapturedLines captured;
  const int before = merging->merges;
  const RegisteredAccountFollowUp refused =
      testing::run_coro(io, [&] { return follow(record(2000, 1, "secret"), {}, 7); });
  EXPECT_EQ(refused.kind, RegisteredAccountFollowUp::Kind::Failed);
  EXPECT_EQ(merging->merges, before);
  EXPECT_EQ(captured.lines, std::vector<std::string>{
                                "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=point-owner\n"});
}

// A second change of ann's account waits until the first has merged and followed up; a
// change of another account does not wait for either.
TEST_F(RegisteredAccountFollowUpTest, TwoChangesOfOneAccountRunOneAfterTheOther) {
  stored_ann();
  db.add_account(2, "bob");
  const AsyncSemaphore gate = *AsyncSemaphore::create(0);
  merging->gate = gate;

  std::vector<std::string> finished;
  auto start = [&](LinkedAccountRecord row) {
    boost::asio::co_spawn(
        io,
        [&, row = std::move(row)]() mutable -> boost::asio::awaitable<void> {
          const std::string done = row.username + " " + std::to_string(row.last_seen);
          auto following = follow(std::move(row));
          (void)co_await std::move(following);
          finished.push_back(done);
        },
        boost::asio::detached);
  };
  LinkedAccountRecord first = record(1100, 2, "secret");
  LinkedAccountRecord second = record(1200, 3, "secret");
  LinkedAccountRecord other = record(1100, 2, "secret", "bob");
  start(std::move(first));
  start(std::move(second));
  start(std::move(other));
  while (io.poll() > 0) {
  }
  EXPECT_EQ(merging->merges, 2) << "ann's first and bob's";
  EXPECT_EQ(finished, std::vector<std::string>{"bob 1100"});
  EXPECT_EQ(account_change_lanes().open_lanes(), 1U);

  gate.add_permits(1);
  io.restart();
  while (io.poll() > 0) {
  }
  EXPECT_EQ(merging->merges, 3);
  EXPECT_EQ(finished.size(), 3U);
  EXPECT_EQ(testing::number(db, "SELECT level FROM users WHERE username_key = 'ann'"), 3)
      << "the later change last";
  EXPECT_EQ(account_change_lanes().open_lanes(), 0U);
}

TEST(RegisteredAccountDeletionPayload, ControlCharactersBecomeOneSpaceEach) {
  const std::pair<std::string, std::string> cases[] = {
      {"ann", "ann"},
      {"a\nb\rc", "a b c"},
      {"\x7f" "x\t", " x "},
      {"c1\xc2\x85" "end", "c1 end"},            // U+0085, one space for its two bytes
      {"\xc2\x9f\xc2\xa0", " \xc2\xa0"},           // U+009F goes, U+00A0 stays
      {"\xc3\xa4nne", "\xc3\xa4nne"},             // other characters stay as they are
  };
  for (const auto& [name, payload] : cases) {
    EXPECT_EQ(account_deletion_payload(name), payload) << name;
  }
}

} // namespace
} // namespace kestrum::registered_account_follow_up_test
