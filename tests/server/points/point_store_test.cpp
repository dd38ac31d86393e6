/*
 * Runs the database point store against a real test database and checks three things after each
 * operation: the answer, the stored row and what the observer was told. The fixture seeds the
 * accounts and builds the store with a recording observer, and its setters write rows and settings
 * by plain SQL, so a test can arrange a state without the observer hearing of it. Most tests walk
 * a table of cases on one store, so each case first sets its balances again. The settings test
 * builds stores of its own, because what a store reads when it starts is part of what it checks.
 */
#include "points/point_store.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace point_store_ops {
namespace {

using Kind = PointError::Kind;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Records every call in order as text; answers the remote question from `remote_users`
// (an unknown name is local), or fails it when `fail_lookup`.
class RecordingPointObserver final : public PointBalanceObserver {
public:
  std::vector<std::string> calls;
  std::vector<std::string> remote_users;
  bool fail_lookup = false;

  void balance_changed(std::string_view username) override {
    calls.push_back(fmt::format("changed {}", username));
  }
  // Three answers: true is held by a linked server, false is local, nullopt is unknown. The
  // comparison is exact, so `remote_users` needs the stored spelling: a credit for "bob" still
  // matches "Bob" because the store asks with the account's own name.
  std::optional<bool> balance_owner_is_remote(std::string_view username) const override {
    if (fail_lookup) {
      return std::nullopt;
    }
    return std::find(remote_users.begin(), remote_users.end(), username) != remote_users.end();
  }
  void forward_balance_change(const AccountId& user_id, std::string_view username,
                              std::int64_t delta, std::int64_t balance) override {
    // The last byte of the id is the number given to test_id, so account 2 reads as "forward 2 Bob
    // -4 0": the delta applied, then the resulting balance.
    calls.push_back(fmt::format("forward {} {} {} {}", user_id[15], username, delta, balance));
  }
};

// The observer is shared with the store, so a test can change its answers and read its calls while
// the store is in use. The store is declared last and therefore destroyed first, before the
// database it works on.
class PointStoreOps : public ::testing::Test {
protected:
  AccountDatabase db;
  std::shared_ptr<RecordingPointObserver> observer = std::make_shared<RecordingPointObserver>();
  std::optional<DatabasePointStore> store;

  void SetUp() override {
    db.add_account(1, "Alice");
    db.add_account(2, "Bob");
    // Inactive, yet given a points row like the others, so a refusal comes from its state and not
    // from an absent balance.
    db.add_account(3, "Gone", false);
    for (unsigned char n = 1; n <= 3; ++n) {
      db.add_points(n, 0, "2026-01-01T00:00:02.000Z");
    }
    store.emplace(db.database(), observer);
  }

  // Changes the balance alone: updated_at keeps its old value and no observer call is recorded.
  void set_balance(unsigned char n, std::int64_t balance) {
    db.exec(fmt::format("UPDATE point_accounts SET balance = {} WHERE user_id = {}", balance,
                        blob_literal(test_id(n))));
  }
  void set_time(unsigned char n, std::string_view time) {
    db.exec(fmt::format("UPDATE point_accounts SET updated_at = '{}' WHERE user_id = {}", time,
                        blob_literal(test_id(n))));
  }
  // Tests call this after the store was built and expect the new limit to count, so operations
  // must take the floor from the stored document at the time of the call. The revision is left as
  // it was.
  void set_negative_limit(std::int64_t limit) {
    db.exec(fmt::format("UPDATE app_settings SET json_value = json_set(json_value, "
                        "'$.negativeLimit', {}) WHERE section = 'points'",
                        limit));
  }
  std::int64_t balance(unsigned char n) {
    return testing::number(db, fmt::format("SELECT balance FROM point_accounts WHERE user_id = {}",
                                           blob_literal(test_id(n))));
  }
  std::string time(unsigned char n) {
    return testing::text(db, fmt::format("SELECT updated_at FROM point_accounts WHERE user_id = {}",
                                         blob_literal(test_id(n))));
  }
};

// The floor is the negated limit. With limit 0, 3 - 5 stops at 0, or reaches -2 without the floor.
// With limit 10 a balance of -12 is already under -10: a charge leaves it there, and a credit of 1
// gives -11 even though that is still under the floor.
TEST_F(PointStoreOps, DeltaClampsChargesAtTheFloorAndNeverLiftsABalanceBelowIt) {
  struct Case {
    std::int64_t negative_limit;
    std::int64_t balance;
    std::int64_t delta;
    bool floored;
    // Either the flag for "unchanged" with the resulting balance, or the kind of error expected.
    std::expected<PointDelta, Kind> result;
  };
  const std::vector<Case> cases = {
      {0, 3, -5, true, PointDelta{false, 0}},
      {0, 3, -5, false, PointDelta{false, -2}}, // without the floor
      {10, -12, -1, true, PointDelta{true, -12}}, // below a raised floor: left alone
      {10, -12, 1, true, PointDelta{false, -11}}, // a credit is applied in full
      {10, -5, -3, true, PointDelta{false, -8}},
      {0, 4, 0, true, PointDelta{true, 4}},
      {0, kMax, 1, true, std::unexpected(Kind::ArithmeticOverflow)},
      {0, std::numeric_limits<std::int64_t>::min(), -1, false,
       std::unexpected(Kind::ArithmeticOverflow)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} balance {} delta {} floored {}", c.negative_limit,
                             c.balance, c.delta, c.floored));
    set_negative_limit(c.negative_limit);
    set_balance(1, c.balance);
    observer->calls.clear();
    const auto got = c.floored ? store->apply_point_delta(test_id(1), c.delta)
                               : store->apply_point_delta_without_floor(test_id(1), c.delta);
    // A refused delta must leave both the row and the observer untouched.
    if (!c.result) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.result.error());
      EXPECT_EQ(balance(1), c.balance);
      EXPECT_TRUE(observer->calls.empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << error_debug(got.error());
    EXPECT_EQ(*got, *c.result);
    EXPECT_EQ(balance(1), c.result->balance);
    // A delta that leaves the balance as it was, whether zero or held back by the floor, succeeds
    // without telling the observer.
    EXPECT_EQ(observer->calls, c.result->unchanged ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"changed Alice"});
  }
}

TEST_F(PointStoreOps, AccountsMissingInactiveOrWithoutSettingsAreRefused) {
  const auto missing = store->apply_point_delta(test_id(9), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::AccountNotFound);
  // The same account gives two different errors: AccountInactive when addressed by id here,
  // AccountNotFound when looked up by name below.
  const auto inactive = store->raise_point_balance(test_id(3), 10);
  ASSERT_FALSE(inactive.has_value());
  EXPECT_EQ(inactive.error().kind, Kind::AccountInactive);
  // By name only present accounts are found.
  const auto by_name = store->read_balance("gone");
  ASSERT_FALSE(by_name.has_value());
  EXPECT_EQ(by_name.error().kind, Kind::AccountNotFound);

  set_negative_limit(-1); // unusable: the floor cannot be known
  const auto unsettled = store->apply_point_delta(test_id(1), -1);
  ASSERT_FALSE(unsettled.has_value());
  EXPECT_EQ(unsettled.error().kind, Kind::InvalidSettings);
  EXPECT_TRUE(observer->calls.empty());
}

// The login floor lifts a balance to at least the given value: 3 becomes 10, and a floor of 5 then
// changes nothing. The charge of 4 leaves 6. Three writing operations thus make two observer
// calls, both with the stored spelling of the name.
TEST_F(PointStoreOps, NamedOperationsFindTheAccountInAnyLetterCase) {
  set_balance(1, 3);
  EXPECT_EQ(store->apply_login_floor("ALICE", 10), 10);
  EXPECT_EQ(store->apply_login_floor("alice", 5), 10); // never lowered
  EXPECT_TRUE(store->apply_delta("Alice", -4).has_value());
  EXPECT_EQ(store->read_balance("aLiCe"), 6);
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"changed Alice", "changed Alice"}));
}

TEST_F(PointStoreOps, TransfersNeverUseTheNegativeAllowance) {
  struct Case {
    const char* name;
    std::int64_t sender;
    std::int64_t receiver;
    unsigned char to;
    std::int64_t amount;
    std::expected<PointStore::TransferBalances, Kind> result;
    std::vector<std::string> calls;
  };
  // A sender must hold the amount and must not be negative: -1 cannot send even 0. Sending to
  // oneself needs the balance too, but moves nothing and tells nobody. When the receiver would
  // overflow, the sender's side must not be charged either.
  const std::vector<Case> cases = {
      {"moves", 10, 2, 2, 3, PointStore::TransferBalances{7, 5}, {"changed Alice", "changed Bob"}},
      {"zero writes nothing", 4, 1, 2, 0, PointStore::TransferBalances{4, 1}, {}},
      {"zero from a negative balance", -1, 1, 2, 0, std::unexpected(Kind::InsufficientBalance), {}},
      {"more than the balance", 4, 1, 2, 5, std::unexpected(Kind::InsufficientBalance), {}},
      {"to oneself", 5, 0, 1, 5, PointStore::TransferBalances{5, 5}, {}},
      {"negative amount", 5, 0, 2, -1, std::unexpected(Kind::NegativeAmount), {}},
      {"receiver overflows", 5, kMax, 2, 1, std::unexpected(Kind::ArithmeticOverflow), {}},
  };
  // Generous on purpose of the check: with this allowance a plain charge could take 4 down to -1,
  // while a transfer of 5 from 4 is still refused.
  set_negative_limit(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_balance(1, c.sender);
    set_balance(2, c.receiver);
    observer->calls.clear();
    const auto got = store->transfer_points(test_id(1), test_id(c.to), c.amount);
    if (!c.result) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.result.error());
      EXPECT_EQ(balance(1), c.sender);
      EXPECT_EQ(balance(2), c.receiver);
    } else {
      ASSERT_TRUE(got.has_value()) << error_debug(got.error());
      EXPECT_EQ(got->sender, c.result->sender);
      EXPECT_EQ(got->receiver, c.result->receiver);
      EXPECT_EQ(balance(1), c.result->sender);
      // Reads the row of the actual receiver, which is the sender's own row in the case that
      // transfers to oneself.
      EXPECT_EQ(balance(c.to), c.result->receiver);
    }
    EXPECT_EQ(observer->calls, c.calls);
  }
}

// Bob's row stays at 4, so each operation starts from 4 again. The charge of 6 is clamped at 0 and
// forwarded as -4, the amount really applied; raising to 10 forwards 6; the transfer of 3 forwards
// a balance of 7.
TEST_F(PointStoreOps, BalancesALinkedServerHoldsAreForwardedNotWritten) {
  observer->remote_users = {"Bob"};
  set_balance(1, 10);
  set_balance(2, 4);
  // Kept so that a write storing the same balance again would still show through a new timestamp.
  const std::string before = time(2);

  EXPECT_EQ(store->apply_point_delta(test_id(2), -6), (PointDelta{false, 0}));
  EXPECT_EQ(store->raise_point_balance(test_id(2), 10), 10);
  const auto moved = store->transfer_points(test_id(1), test_id(2), 3);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->receiver, 7);
  EXPECT_EQ(balance(2), 4);
  EXPECT_EQ(time(2), before);
  EXPECT_EQ(balance(1), 7);
  // After the commit: written entries first, then forwarded ones.
  EXPECT_EQ(observer->calls,
            (std::vector<std::string>{"forward 2 Bob -4 0", "forward 2 Bob 6 10", "changed Alice",
                                      "forward 2 Bob 3 7"}));

  // When the owner cannot be determined the operation is refused; treating the balance as local
  // could change a row that a linked server holds.
  observer->fail_lookup = true;
  const auto unknown = store->apply_point_delta(test_id(1), 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, Kind::OwnerUnavailable);
  EXPECT_EQ(balance(1), 7);
}

// Alice goes 10, 13, then -5 because -7 is clamped, then kMax - 5; adding 10 overflows and is
// skipped, 0 changes nothing, and -1 ends at kMax - 6. The mix of letter cases, unknown names and
// a remote account checks that a batch carries its running balance from credit to credit.
TEST_F(PointStoreOps, ABatchOfCreditsAnswersWritesAndTellsAsTheyWouldOneByOne) {
  observer->remote_users = {"Bob"};
  const std::vector<PointCredit> credits = {
      {"alice", 3},   {"Bob", -2},   {"gone", 1},   {"nobody", 1}, {"ALICE", -20},
      {"bob", 4},     {"alice", kMax}, {"alice", 10}, {"Alice", 0},  {"alice", -1},
  };
  struct Outcome {
    std::vector<std::optional<Kind>> answers;
    std::int64_t alice = 0;
    std::int64_t bob = 0;
    std::vector<std::string> calls;
  };
  // Resets both balances and the recorded calls first, so the two ways of applying the credits
  // start from the same state and their outcomes can be compared.
  const auto run = [&](bool batched) {
    set_balance(1, 10);
    set_balance(2, 4);
    observer->calls.clear();
    std::vector<std::expected<void, PointError>> answers;
    if (batched) {
      answers = store->apply_deltas(credits);
    } else {
      for (const PointCredit& credit : credits) {
        answers.push_back(store->apply_delta(credit.account, credit.delta));
      }
    }
    Outcome outcome;
    for (const auto& answer : answers) {
      // An empty entry stands for success; otherwise the kind of error is kept, which is enough to
      // compare the answers.
      outcome.answers.push_back(answer ? std::nullopt : std::optional<Kind>(answer.error().kind));
    }
    outcome.alice = balance(1);
    outcome.bob = balance(2);
    outcome.calls = observer->calls;
    return outcome;
  };

  set_negative_limit(5);
  const Outcome one_by_one = run(false);
  // The floor (-5) holds a charge, the linked server's balance is forwarded and never
  // written, a sum that overflows fails alone, and a zero credit tells nobody.
  EXPECT_EQ(one_by_one.answers,
            (std::vector<std::optional<Kind>>{std::nullopt, std::nullopt, Kind::AccountNotFound,
                                              Kind::AccountNotFound, std::nullopt, std::nullopt,
                                              std::nullopt, Kind::ArithmeticOverflow, std::nullopt,
                                              std::nullopt}));
  EXPECT_EQ(one_by_one.alice, kMax - 6);
  EXPECT_EQ(one_by_one.bob, 4);
  EXPECT_EQ(one_by_one.calls,
            (std::vector<std::string>{"changed Alice", "forward 2 Bob -2 2", "changed Alice",
                                      "forward 2 Bob 4 8", "changed Alice", "changed Alice"}));
  // The single calls were checked against literal values above, so equality here proves the batch
  // right and not merely consistent with them.
  const Outcome batched = run(true);
  EXPECT_EQ(batched.answers, one_by_one.answers);
  EXPECT_EQ(batched.alice, one_by_one.alice);
  EXPECT_EQ(batched.bob, one_by_one.bob);
  EXPECT_EQ(batched.calls, one_by_one.calls);

  // Settings without a usable floor fail the batch's transaction; the credits then fail
  // one by one, each with the answer it would have had alone.
  set_negative_limit(-1);
  const Outcome unsettled_one_by_one = run(false);
  const Outcome unsettled = run(true);
  EXPECT_EQ(unsettled.answers.front(), Kind::InvalidSettings);
  EXPECT_EQ(unsettled.answers, unsettled_one_by_one.answers);
  EXPECT_EQ(unsettled.alice, 10);
  EXPECT_TRUE(unsettled.calls.empty());
}

// Where a delta would be clamped, an adjustment is refused: 10 - 20 with a floor of 0 is
// NegativeBalance, and the balance does not stop at 0. Neither refusal leaves an audit row.
TEST_F(PointStoreOps, AdjustmentsAreNeverClampedAndAuditedInTheirTransaction) {
  set_negative_limit(0);
  set_balance(1, 10);
  const auto below = store->adjust_point_balance(test_id(1), -20, "root", "too much");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().kind, Kind::NegativeBalance);
  set_balance(1, kMax);
  const auto over = store->adjust_point_balance(test_id(1), 1, "root", "");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, Kind::ArithmeticOverflow);
  EXPECT_EQ(testing::number(db, "SELECT count(*) FROM audit_events"), 0);

  set_negative_limit(10);
  set_balance(1, -30);
  // A credit is accepted though -25 is still under the floor of -10. The quotes in the reason
  // check that it is escaped in the audit JSON, which is compared as exact text, key order
  // included.
  const auto credited = store->adjust_point_balance(test_id(1), 5, "root", "say \"sorry\"");
  EXPECT_EQ(credited, (PointAdjustment{false, -25, "Alice"}));
  EXPECT_EQ(balance(1), -25);
  EXPECT_EQ(testing::text(db, "SELECT actor || '|' || action || '|' || target || '|' || outcome "
                              "|| '|' || details_json FROM audit_events"),
            "root|points.balance.adjust|Alice|applied|{\"accountId\":"
            "\"5a000000-0000-0000-0000-000000000001\",\"balance\":-25,\"delta\":5,\"reason\":"
            "\"say \\\"sorry\\\"\",\"username\":\"Alice\"}");
  // The calls were not cleared since the start of the test, so this also shows that the two
  // refused adjustments told nobody.
  EXPECT_EQ(observer->calls, std::vector<std::string>{"changed Alice"});

  // Nothing to do for a zero delta, and nothing audited.
  EXPECT_EQ(store->adjust_point_balance(test_id(1), 0, "root", ""),
            (PointAdjustment{true, -25, "Alice"}));
  EXPECT_EQ(testing::number(db, "SELECT count(*) FROM audit_events"), 1);

  // A remotely held balance is audited here and forwarded.
  observer->remote_users = {"Alice"};
  EXPECT_EQ(store->adjust_point_balance(test_id(1), 2, "root", ""),
            (PointAdjustment{false, -23, "Alice"}));
  // The row keeps -25 while the answer, and the forwarded balance, is -25 + 2 = -23.
  EXPECT_EQ(balance(1), -25);
  EXPECT_EQ(testing::number(db, "SELECT count(*) FROM audit_events"), 2);
  EXPECT_EQ(observer->calls.back(), "forward 1 Alice 2 -23");
}

// A pair is a balance with its time. The later time wins, and on equal times the larger balance
// does; without `newer_only` an older pair is taken as well. A pair without a time is taken when
// its balance differs and is stamped with the current time. The outcome holds the "unchanged" flag
// and the balance that stands afterwards.
TEST_F(PointStoreOps, LinkedBalancesTakeTheNewerPairAndCallNoObserver) {
  struct Case {
    const char* name;
    std::string local_time;
    std::int64_t local;
    std::int64_t remote;
    std::optional<std::int64_t> remote_millis;
    bool newer_only;
    LinkedBalanceOutcome outcome;
    std::string stored_time; // "" : written now
  };
  const std::vector<Case> cases = {
      {"older, newer only", "1970-01-01T00:00:02.000Z", 7, 9, 1000, true, {true, 7},
       "1970-01-01T00:00:02.000Z"},
      {"older, forced", "1970-01-01T00:00:02.000Z", 7, 9, 1000, false, {false, 9},
       "1970-01-01T00:00:01.000Z"},
      {"same time, larger balance wins", "1970-01-01T00:00:02.000Z", 7, 9, 2000, true, {false, 9},
       "1970-01-01T00:00:02.000Z"},
      {"same time, smaller balance", "1970-01-01T00:00:02.000Z", 9, 7, 2000, true, {true, 9},
       "1970-01-01T00:00:02.000Z"},
      {"the same pair", "1970-01-01T00:00:02.000Z", 9, 9, 2000, false, {true, 9},
       "1970-01-01T00:00:02.000Z"},
      {"epoch-stamped account", std::string(kPointEpochTimestamp), 10, 3, 1, true, {false, 3},
       "1970-01-01T00:00:00.001Z"},
      {"no time", "1970-01-01T00:00:02.000Z", 7, 9, std::nullopt, true, {false, 9}, ""},
      {"no time, same balance", "1970-01-01T00:00:02.000Z", 9, 9, std::nullopt, true, {true, 9},
       "1970-01-01T00:00:02.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_balance(1, c.local);
    set_time(1, c.local_time);
    const auto got =
        store->apply_linked_point_balance(test_id(1), c.remote, c.remote_millis, c.newer_only);
    ASSERT_TRUE(got.has_value()) << error_debug(got.error());
    EXPECT_EQ(*got, c.outcome);
    EXPECT_EQ(balance(1), c.outcome.balance);
    if (c.stored_time.empty()) {
      // The time written is the clock's and cannot be predicted, so the check is that the old one
      // was replaced.
      EXPECT_NE(time(1), c.local_time);
    } else {
      EXPECT_EQ(time(1), c.stored_time);
    }
  }
  EXPECT_TRUE(observer->calls.empty());

  // Times the text cannot hold, and stored times that do not read, are refused.
  const auto far = store->apply_linked_point_balance(test_id(1), 1, 253402300800000, false);
  // That many milliseconds is the start of the year 10000, the first moment that needs a fifth
  // digit in the year.
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().kind, Kind::InvalidStoredBalance);
  set_time(1, "yesterday");
  // Even a forced update has to read the stored time, so text that is not a time refuses it.
  const auto garbled = store->apply_linked_point_balance(test_id(1), 1, 1500, false);
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().kind, Kind::InvalidStoredBalance);
}

// A save names the revision it was based on and succeeds only if that is still the stored one,
// which then goes up by one, here from 8 to 9. load_settings has to show the new settings after a
// successful save and the previous ones after a failed save.
TEST_F(PointStoreOps, SettingsSaveUnderTheirRevisionAndTheMemoryCopyFollows) {
  db.exec("UPDATE app_settings SET revision = 8 WHERE section = 'points'");
  DatabasePointStore fresh(db.database(), nullptr);
  EXPECT_EQ(fresh.load_settings().value(), std::optional<PointSettings>(default_point_settings()))
      << "the settings read at start";

  PointSettings changed = default_point_settings();
  changed.initial_grant = 25;
  // An older revision, a negative one and the largest integer must all end as an ordinary
  // conflict.
  for (const std::int64_t stale : {std::int64_t{7}, std::int64_t{-1}, kMax}) {
    const auto refused = fresh.save_point_settings(stale, changed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::RevisionConflict);
  }
  PointSettings invalid = changed;
  invalid.negative_limit = -1;
  // The revision is the current one, so the refusal can only come from the settings themselves.
  const auto bad = fresh.save_point_settings(8, invalid);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Kind::InvalidSettings);
  EXPECT_EQ(testing::number(db, "SELECT revision FROM app_settings WHERE section = 'points'"), 8);

  const auto saved = fresh.save_point_settings(8, changed);
  ASSERT_TRUE(saved.has_value()) << error_debug(saved.error());
  EXPECT_EQ(saved->revision, 9);
  EXPECT_EQ(testing::text(db, "SELECT revision || ' ' || updated_by FROM app_settings WHERE "
                              "section = 'points'"),
            "9 point-repository");
  EXPECT_EQ(fresh.load_settings().value(), std::optional<PointSettings>(changed));

  // A statement that fails is Storage, not a conflict, and nothing is written.
  db.exec("CREATE TRIGGER refuse_points BEFORE UPDATE ON app_settings BEGIN SELECT "
          "RAISE(ABORT, 'refused'); END");
  // Revision 9 matches, so the trigger's abort is what fails the save, and it must not be reported
  // as a conflict.
  const auto failed = fresh.save_point_settings(9, default_point_settings());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Storage) << error_debug(failed.error());
  EXPECT_EQ(fresh.load_settings().value(), std::optional<PointSettings>(changed));
  db.exec("DROP TRIGGER refuse_points");

  // A store that started on an unusable document stays without settings.
  db.exec("UPDATE app_settings SET json_value = '[]' WHERE section = 'points'");
  DatabasePointStore unusable(db.database(), nullptr);
  // Loading succeeds and holds an empty optional: having no usable settings is an answer here, not
  // an error.
  EXPECT_EQ(unusable.load_settings().value(), std::optional<PointSettings>{});
}

} // namespace
} // namespace point_store_ops
} // namespace kestrum::testing
