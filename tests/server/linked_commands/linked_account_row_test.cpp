// A linked server's registered account (8020) through the executor, merged into a real
// main database: the dialect and settings gate, the outcome that lets a flood go on, the
// newer local account sent back, a newer local deletion passed on, and the live session
// of the user (ended on another password, given the new level otherwise).

#include "linked_commands/linked_account_row.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "linked_commands/link_command_executor.hpp"
#include "links/initial_sync/registered_rows_merge.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/linked_commands/linked_command_fixture.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::linked_account_row_test {
namespace {

using linked_command_test::kGeneration;
using linked_command_test::kOwnId;
using linked_command_test::kPeerId;
using testing::AccountDatabase;
using testing::DecodedFrame;
using O = LinkCommandOutcome;

// The link side over a real database: the merge runs in place.
class AccountLinks final : public LinkCommandLinks {
public:
  struct Sent {
    std::int32_t origin = 0;
    std::uint16_t type = 0;
    std::string payload;
    friend bool operator==(const Sent&, const Sent&) = default;
  };
  // Keeps a reference, so the database must outlive this object.
  explicit AccountLinks(const AccountDatabase& db) : db_(db) {}

  LinkDialect dialect = LinkDialect::Kestrum;
  bool sync_registered = true;
  std::vector<Sent> sent;

  std::optional<std::int32_t> own_server_id() const override { return kOwnId; }
  // Records the frame as text and reports success. The payload is copied because the view points
  // into a frame that ends with this call.
  bool send_to_origin(std::int32_t origin, std::uint64_t, LinkFrame frame) override {
    sent.push_back({origin, frame.message_type, std::string(frame.payload.view())});
    return true;
  }
  // Any generation belongs to the same peer and speaks the dialect set in the test, so a case
  // changes the sender's dialect by one assignment.
  std::optional<std::int32_t> neighbour_of_generation(std::uint64_t) const override { return kPeerId; }
  std::uint8_t dialect_of_generation(std::uint64_t) const override { return static_cast<std::uint8_t>(dialect); }
  bool syncs_registered_accounts() const override { return sync_registered; }
  // Runs the production merge on the test database and completes without suspending, so its
  // effects are there once `apply` returns.
  boost::asio::awaitable<std::optional<AccountMerge>> merge_account(LinkedAccountRecord record,
                                                                    LinkedAccountExtras extras,
                                                                    bool with_provenance) override {
    co_return merge_linked_account(db_.database(), std::move(record), with_provenance, extras);
  }
  bool email_store_fails = false;
  boost::asio::awaitable<bool> sync_recovery_email(AccountId account,
                                                   std::optional<std::string> address) override {
    // With the failure flag set the update is not run at all, so the stored address stays as it
    // was and the caller sees only false.
    co_return !email_store_fails &&
        update_recovery_address(db_.database(), account, address, "test").has_value();
  }

private:
  const AccountDatabase& db_;
};

// The encoded form of the password that `stored_ann` saves, so a row built with the default
// credential counts as having the same password.
const std::string kSecretForm = encode_link_credential_text("secret", false);

// "<name> <credential> <level> 7 8 9 <last seen> 0", then `tail`.
std::string row(std::uint64_t last_seen, std::int64_t level = 2, std::string credential = kSecretForm,
                std::string tail = {}, std::string name = "ann") {
  // row(1100, 3) gives "ann", the credential, then "3 7 8 9 1100 0". The tail is appended without
  // a separator, so it must begin with its own space.
  return fmt::format("{} {} {} 7 8 9 {} 0{}", name, credential, level, last_seen, tail);
}

class LinkedAccountRowTest : public linked_command_test::LinkedCommandFixture {
protected:
  // Declared before the links because they are constructed with a reference to it, and members are
  // built in declaration order.
  AccountDatabase db;
  std::shared_ptr<AccountLinks> account_links = std::make_shared<AccountLinks>(db);

  // Sends the text as an 8020 frame from the peer and waits for the outcome. The context shares
  // the fixture's runtime, which is how a merged row can reach the sessions connected in a test.
  O apply(std::string payload, std::uint8_t route = kLinkRouteBroadcast) {
    auto context = std::make_shared<const LinkedCommandContext>(LinkedCommandContext{runtime, account_links});
    LinkFrame frame{8020, protocol::SharedBytes::freeze(std::move(payload))};
    const LinkCommandOrigin origin{route, kLinkTextUtf8, kPeerId, kGeneration};
    return testing::run_coro(io, [&] { return run_link_command(context, origin, frame); });
  }

  // Ann, present, last seen at 1000, level 1, the raw password "secret".
  void stored_ann(bool present = true) {
    db.add_account(1, "ann", present);
    // The password has to be sealed with the secret kept in this same database, or the merge could
    // not open it to compare or send it.
    auto cipher = get_or_create_application_secret(db.database());
    // An UPDATE touches existing rows only, so it has to follow `add_account`.
    db.exec(fmt::format("UPDATE user_link_sync SET password_ciphertext = {}, credential_encoding = 'raw' "
                        "WHERE user_id = {}",
                        testing::blob_literal(seal_secret(*cipher, "secret").value()),
                        testing::blob_literal(testing::test_id(1))));
  }
  // Counts instead of reading the row, so a missing account shows as 0 and a duplicate as 2. The
  // key is compared exactly, so the name must be given in lower case.
  std::int64_t accounts(const std::string& name) {
    return testing::number(db, fmt::format("SELECT count(*) FROM users WHERE username_key = '{}'", name));
  }
};

TEST_F(LinkedAccountRowTest, TheDialectTheSettingAndTheRouteDecideWhatIsAppliedAndWhetherItGoesOn) {
  struct Case {
    const char* what;
    LinkDialect dialect;
    bool sync;
    std::string name;
    std::string tail;
    std::uint8_t route;
    O outcome;
    std::int64_t accounts;
  };
  // With sync off, only the Kestrum row that carries the extra parts is held back; the other
  // dialect's row and the bare Kestrum row still go in. Executed lets a flood go on and Answered
  // ends it here. The two "eve" cases must keep their order, as the second relies on the account
  // made by the first.
  const Case cases[] = {
      {"a RozuzUdo row, sync off: applied, flooded on", LinkDialect::RozuzUdo24, false, "amy", "",
       kLinkRouteBroadcast, O::Executed, 1},
      {"a Kestrum row with its e-mail, sync off: nothing", LinkDialect::Kestrum, false, "bea",
       " kestrum-ext1 - - -", kLinkRouteBroadcast, O::Answered, 0},
      {"a Kestrum row without its extra parts, sync off: applied", LinkDialect::Kestrum, false, "cat", "",
       kLinkRouteBroadcast, O::Executed, 1},
      {"a Kestrum row with its e-mail, sync on: applied", LinkDialect::Kestrum, true, "dee",
       " kestrum-ext1 5 1700000000000 -", kLinkRouteBroadcast, O::Executed, 1},
      {"addressed: applied, not passed on", LinkDialect::Kestrum, true, "eve", "", kLinkRouteAddressed,
       O::Answered, 1},
      {"the same row again changes nothing", LinkDialect::Kestrum, true, "eve", "", kLinkRouteAddressed,
       O::Answered, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    account_links->dialect = c.dialect;
    account_links->sync_registered = c.sync;
    // The time is the same for each case, so the repeated "eve" row is neither newer nor older
    // than the stored one. It adds no second account and causes no answer.
    EXPECT_EQ(apply(row(1234, 2, kSecretForm, c.tail, c.name), c.route), c.outcome);
    EXPECT_EQ(accounts(c.name), c.accounts);
    EXPECT_TRUE(account_links->sent.empty());
  }
  // Seven fields: the 0 that `row` puts after the last seen time is missing.
  EXPECT_EQ(apply("fay x 2 7 8 9 1234"), O::Dropped) << "fewer than eight fields";
  EXPECT_EQ(accounts("fay"), 0);
  EXPECT_EQ(apply(row(1234, 2, kSecretForm, "", "gus"), kLinkRouteRelayed), O::NotExecuted)
      << "a relayed row is not run";
  EXPECT_EQ(accounts("gus"), 0);
}

TEST_F(LinkedAccountRowTest, AnOlderRowIsAnsweredWithTheLocalAccount) {
  stored_ann();
  testing::CapturedLines captured;
  // 999 is just below the stored 1000. The row also carries level 4, so a wrongly applied row
  // would show in the level check below.
  EXPECT_EQ(apply(row(999, 4)), O::Answered);
  ASSERT_EQ(account_links->sent.size(), 1U);
  EXPECT_EQ(account_links->sent[0].origin, kPeerId);
  EXPECT_EQ(account_links->sent[0].type, 8020);
  // Compares the name with its space (4 characters), the credential and one closing space; the
  // rest of the row is left open. The account was stored as a sealed raw password, so a match also
  // shows that it was opened and encoded again for the link.
  EXPECT_EQ(account_links->sent[0].payload.substr(0, 4 + kSecretForm.size() + 1), "ann " + kSecretForm + " ");
  EXPECT_EQ(testing::number(db, "SELECT level FROM users WHERE username_key = 'ann'"), 1)
      << "the local account is kept";
  EXPECT_TRUE(captured.lines.empty());
}

TEST_F(LinkedAccountRowTest, ANewerLocalDeletionIsPassedOnAsANuke) {
  stored_ann(false);
  // Deleted at 2000 s, and so dated.
  db.exec("UPDATE users SET deleted_at = 2000");
  // The same moment as `deleted_at`, in milliseconds: 2000 s is 2000000 ms.
  db.exec("UPDATE user_link_sync SET changed_at = 2000000");
  testing::CapturedLines captured;
  // 1500 lies before the deletion at 2000, so the deletion wins and the row's flood ends here.
  // With these links the attempt to forward it is visible by its degraded line, and the peer is
  // not sent an account row.
  EXPECT_EQ(apply(row(1500)), O::Answered);
  EXPECT_EQ(captured.lines, std::vector<std::string>{
                                "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=deletion-unforwarded user=ann\n"});
  EXPECT_TRUE(account_links->sent.empty());
}

TEST_F(LinkedAccountRowTest, TheOnlineUserIsEndedOnAnotherPasswordAndOtherwiseGivenTheLevel) {
  stored_ann();
  // The session holds the same password as the stored account. A row with that password leaves it
  // online, and the later row with another one ends it.
  TestTerminal session = connect(TestLogin{.name = "ann",
                                           .level = UserLevel::User,
                                           .account = testing::account(1),
                                           .secret = std::string("secret")});
  TestTerminal watcher = connect(TestLogin{.name = "op", .level = UserLevel::Admin});
  (void)session.take_frames();
  (void)watcher.take_frames();

  // The same password and a new level: the session stays and is told, and so are the
  // operators who watch levels (ann, now Admin, is not told twice).
  EXPECT_EQ(apply(row(1100, 3)), O::Executed);
  // The live session's own level must change, not just the stored one. It rises from User to Admin
  // although the user did not log in again.
  ASSERT_TRUE(snapshot(session).has_value());
  EXPECT_EQ(snapshot(session)->identity.level, UserLevel::Admin);
  const DecodedFrame operators_told{404, "here.example set ann to level 3 (Admin)"};
  EXPECT_EQ(session.take_frames(),
            (std::vector<DecodedFrame>{{404, "Server here.example set your user level to Admin (3)."}}));
  EXPECT_EQ(watcher.take_frames(), std::vector<DecodedFrame>{operators_told});
  EXPECT_FALSE(close_raised(session));

  // The same level again tells nobody.
  EXPECT_EQ(apply(row(1200, 3)), O::Executed);
  EXPECT_TRUE(session.take_frames().empty());
  EXPECT_TRUE(watcher.take_frames().empty());

  // Another password: the session is ended with the server's notice.
  EXPECT_EQ(apply(row(1300, 3, encode_link_credential_text("changed", false))), O::Executed);
  const std::vector<DecodedFrame> ended = session.take_frames();
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0], (DecodedFrame{404, "You were killed by server here.example."}));
}

TEST_F(LinkedAccountRowTest, AnAppliedKestrumRowBringsTheRecoveryAddressInLine) {
  stored_ann();
  // Gives the text 'none' when there is no address row, so a removed address can be compared like
  // a stored one. No account is named, as the test has only one.
  const std::string address =
      "SELECT coalesce((SELECT address FROM account_recovery_emails), 'none')";
  struct Case {
    const char* what;
    std::uint64_t last_seen;
    std::string tail;
    bool store_fails;
    std::string stored;
    std::vector<std::string> lines;
  };
  // The cases build on each other: the address stored by the first must survive the next four and
  // be there for the last to remove. The address is the third part after the marker. Leaving it
  // out keeps the stored one, while "-" in its place removes it.
  const std::vector<Case> cases = {
      {"an address", 1100, " kestrum-ext1 - - ann@example.org", false, "ann@example.org", {}},
      {"no e-mail field: kept", 1200, " kestrum-ext1 - -", false, "ann@example.org", {}},
      {"an older row: kept",
       900,
       " kestrum-ext1 - - old@example.org",
       false,
       "ann@example.org",
       {}},
      {"an address that does not read: kept",
       1300,
       " kestrum-ext1 - - not-an-address",
       false,
       "ann@example.org",
       {}},
      {"the store fails: the row stays applied",
       1400,
       " kestrum-ext1 - - new@example.org",
       true,
       "ann@example.org",
       {"KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=recovery-email\n"}},
      {"none: removed", 1500, " kestrum-ext1 - - -", false, "none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    account_links->email_store_fails = c.store_fails;
    account_links->sent.clear();
    // Covers one case only, so the line of the failing store cannot show up in the case after it.
    testing::CapturedLines captured;
    (void)apply(row(c.last_seen, 1, kSecretForm, c.tail));
    EXPECT_EQ(testing::text(db, address), c.stored);
    EXPECT_EQ(captured.lines, c.lines);
  }
  // The value of the last case. The 900 row in between did not stop later rows, nor did the
  // unreadable address or the failing store.
  EXPECT_EQ(testing::number(db, "SELECT last_seen FROM user_link_sync"), 1500)
      << "every newer row applied";
}

TEST_F(LinkedAccountRowTest, AKestrumRowsBalanceIsTakenWithItsTime) {
  stored_ann();
  // The starting balance is dated 2020, earlier than both times sent below.
  db.add_points(1, 10, "2020-01-01T00:00:00.000Z");
  const std::string stored = "SELECT balance || ' ' || updated_at FROM point_accounts";
  (void)apply(row(1100, 1, kSecretForm, " kestrum-ext1 25 1700000000000"));
  // 1700000000000 ms is 2023-11-14T22:13:20Z, later than the stored 2020 date, so 25 replaces 10.
  EXPECT_EQ(testing::text(db, stored), "25 2023-11-14T22:13:20.000Z");
  (void)apply(row(1200, 1, kSecretForm, " kestrum-ext1 30 1600000000000"));
  // The row itself is newer (1200 after 1100), but its balance is dated 1600000000000 ms, in
  // September 2020, before the 2023 time now stored. The balance is judged by its own time, so 30
  // is refused.
  EXPECT_EQ(testing::text(db, stored), "25 2023-11-14T22:13:20.000Z") << "an older balance";
}

TEST_F(LinkedAccountRowTest, AnAccountOfANewLinksSyncReachesTheLiveSessionToo) {
  stored_ann();
  TestTerminal session = connect(TestLogin{.name = "ann",
                                           .level = UserLevel::User,
                                           .account = testing::account(1),
                                           .secret = std::string("secret")});
  (void)session.take_frames();
  // Built on the same runtime and links as `apply`, so the accounts of a sync act on the session
  // connected above.
  auto executor = std::make_shared<LinkedCommandExecutor>(
      std::make_shared<const LinkedCommandContext>(LinkedCommandContext{runtime, account_links}));
  ASSERT_TRUE(executor->follows_synced_accounts());

  // One good row and one that must fail, to show that a failure does not keep the other from being
  // merged.
  std::vector<RegisteredAccountRow> rows(2);
  rows[0].name = "ann";
  std::string changed = encode_link_credential_text("changed", false);
  rows[0].credential = SecretBytes::take(changed);
  rows[0].level = 1;
  // Later than the stored 1000, so the row wins; the level is the one already stored, which leaves
  // the password as the only change.
  rows[0].time_1 = 1100;
  rows[0].text_a = "north";
  rows[0].text_b = "north-op";
  rows[1].name = "no good"; // a name no account may take
  std::string other = encode_link_credential_text("other", false);
  rows[1].credential = SecretBytes::take(other);
  testing::CapturedLines captured;
  (void)testing::run_coro(
      io, [&] { return merge_registered_rows(db.database(), nullptr, std::move(rows), executor); });

  // The same single notice as for an 8020 row with another password, though this account came by
  // the bulk merge.
  const std::vector<DecodedFrame> ended = session.take_frames();
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0], (DecodedFrame{404, "You were killed by server here.example."}));
  EXPECT_EQ(testing::text(db, "SELECT last_set_by FROM user_link_sync"), "north-op")
      << "merged with its provenance";
  // Failures are reported as one line with a count: 1 for the refused name.
  EXPECT_EQ(captured.lines, std::vector<std::string>{"KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED "
                                                     "error_id=registered-merge-failed count=1\n"});
}

} // namespace
} // namespace kestrum::linked_account_row_test
