#include "persistence/links/linked_account_merge.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/accounts/password_change.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/persistence/small_argon2_hash.hpp"

namespace kestrum::testing {
namespace linked_account_merge_test {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// The link form of a raw stored password "secret".
const std::string kStoredLinkForm = encode_link_credential_text("secret", false);

LinkedAccountRecord record_of(std::string password, std::uint64_t last_seen,
                              std::int64_t level = 2) {
  return LinkedAccountRecord{
      .level = level,
      .username = "Ann",
      .password = SecretBytes::take(password),
      .created_by = "north",
      .last_set_by = "north-op",
      .downloads = 7,
      .uploads = 8,
      .last_ipv4 = 9,
      .last_seen = last_seen,
      .state_bits = 0,
      .created = 500,
  };
}

struct MergeFixture {
  AccountDatabase db;

  // Ann, present, last_seen 1000, the raw password "secret" sealed under this database.
  void stored_ann(bool present = true) {
    db.add_account(1, "Ann", present);
    auto cipher = get_or_create_application_secret(db.database());
    db.exec(fmt::format("UPDATE user_link_sync SET password_ciphertext = {}, credential_encoding = "
                        "'raw' WHERE user_id = {}",
                        blob_literal(seal_secret(*cipher, "secret").value()),
                        blob_literal(test_id(1))));
  }
  std::string ann(const std::string& column) {
    return text(db, fmt::format("SELECT {} FROM users JOIN user_link_sync ON user_id = id WHERE "
                                "username_key = 'ann'",
                                column));
  }
  std::expected<LinkedAccountMerge, AccountStoreError> merge(LinkedAccountRecord record,
                                                             bool provenance = false) {
    return merge_linked_account(db.database(), std::move(record), provenance, {});
  }
};

TEST(LinkedAccountMerge, AnUnknownNameIsCreatedAndASecondMergeChangesNothing) {
  MergeFixture f;
  const auto created = f.merge(record_of(kStoredLinkForm, 1234), true);
  ASSERT_TRUE(created.has_value()) << error_debug(created.error());
  EXPECT_TRUE(created->applied && !created->password_replaced);
  EXPECT_FALSE(created->record.has_value());
  ASSERT_TRUE(created->account_id.has_value());
  // The account is as old as the record says.
  EXPECT_EQ(f.ann("created_at || '/' || updated_at || '/' || users.created_by"), "500/1234/");
  EXPECT_EQ(f.ann("credential_encoding || '/' || user_link_sync.created || '/' || "
                  "user_link_sync.created_by || '/' || last_set_by || '/' || downloads"),
            "rozuzudo_encoded/500/north/north-op/7");
  EXPECT_EQ(text(f.db, "SELECT updated_at FROM point_accounts"), "1970-01-01T00:00:00.000Z");

  const std::string hash = f.ann("password_hash");
  const auto again = f.merge(record_of(kStoredLinkForm, 1234));
  ASSERT_TRUE(again.has_value()) << error_debug(again.error());
  EXPECT_TRUE(again->applied && !again->password_replaced);
  EXPECT_EQ(again->account_id, created->account_id);
  EXPECT_EQ(f.ann("password_hash"), hash);
  EXPECT_EQ(f.ann("created_at || ''"), "500");

  // A record that carries no creation time (a summary) makes an account created now.
  LinkedAccountRecord summary = record_of(kStoredLinkForm, 1234);
  summary.username = "Bea";
  summary.created = 0;
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(f.merge(std::move(summary)).has_value());
  const std::int64_t created_at =
      number(f.db, "SELECT created_at FROM users WHERE username_key = 'bea'");
  EXPECT_NEAR(static_cast<double>(created_at),
              static_cast<double>(std::chrono::system_clock::to_time_t(now)), 5.0);
}

// A present account against a record R below, equal to and above its S = 1000, with
// the same password and another one. At R = S the record has the stored level, so only
// the password can differ: the account registered first (the stored one) is kept.
TEST(LinkedAccountMerge, APresentAccountFollowsTheNewerSide) {
  struct Case {
    std::uint64_t r;
    bool same;
    bool applied, replaced;
    const char* returned; // the record answered: "local", "received" or none
    std::int64_t last_seen_after;
  };
  const std::vector<Case> cases{
      {999, true, false, false, "local", 1000}, {999, false, false, false, "local", 1000},
      {1000, true, true, false, nullptr, 1000}, {1000, false, false, false, "local", 1000},
      {1001, true, true, false, nullptr, 1001}, {1001, false, true, true, "received", 1001},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("R={} same={}", c.r, c.same);
    MergeFixture f;
    f.stored_ann();
    const std::string hash = f.ann("password_hash");
    LinkedAccountRecord record = record_of(c.same ? kStoredLinkForm : "other", c.r, c.r == 1000 ? 1 : 2);
    record.state_bits = 5; // the stored muzzle
    const auto merged = f.merge(std::move(record));
    ASSERT_TRUE(merged.has_value()) << what << ": " << error_debug(merged.error());
    EXPECT_EQ(merged->account_id, testing::account(1)) << what;
    EXPECT_EQ(merged->applied, c.applied) << what;
    EXPECT_EQ(merged->password_replaced, c.replaced) << what;
    EXPECT_FALSE(merged->local_deletion_newer) << what;
    EXPECT_EQ(number(f.db, "SELECT last_seen FROM user_link_sync"), c.last_seen_after) << what;
    EXPECT_EQ(f.ann("password_hash") != hash, c.replaced) << what;
    if (c.returned == nullptr) {
      EXPECT_FALSE(merged->record.has_value()) << what;
    } else {
      ASSERT_TRUE(merged->record.has_value()) << what;
      const bool local = std::string(c.returned) == "local";
      EXPECT_EQ(merged->record->password->view(), local ? kStoredLinkForm : "other") << what;
      EXPECT_EQ(merged->record->last_seen, local ? 1000U : c.r) << what;
    }
  }

  // A replacement makes the password normal, legacy-encoded and created by nobody here.
  MergeFixture f;
  f.stored_ann();
  ASSERT_TRUE(f.merge(record_of("other", 1001)).has_value());
  EXPECT_EQ(f.ann("password_kind || '/' || credential_encoding || '/' || users.created_by"),
            "normal/rozuzudo_encoded/");
  // A newer record with the same password and no provenance keeps the stored one, but
  // for the registration time it carries.
  MergeFixture kept;
  kept.stored_ann();
  ASSERT_TRUE(kept.merge(record_of(kStoredLinkForm, 1001)).has_value());
  EXPECT_EQ(kept.ann("user_link_sync.created || '/' || user_link_sync.created_by || '/' || "
                     "last_set_by || '/' || level"),
            "500/creator/setter/2");
}

// Two accounts of one name made apart, in the same second, on two servers: each server
// merges the other's, and both must keep the same one. Each case is run both ways round.
TEST(LinkedAccountMerge, TwoAccountsOfOneVersionAreDecidedAlikeOnBothSides) {
  struct Side {
    std::string password;
    std::int64_t level;
    std::uint64_t created;
    std::uint64_t claimed = 0; // the version is a claim's, claimed then
  };
  struct Case {
    const char* what;
    Side first;
    Side second;
    bool first_kept;
  };
  const std::vector<Case> cases{
      {"registered first", {"secret", 3, 100}, {"other", 1, 200}, true},
      {"one time unknown: the lower level", {"secret", 3, 0}, {"other", 1, 200}, false},
      {"the lower level", {"secret", 1, 100}, {"other", 2, 100}, true},
      {"the same password, the lower level", {"secret", 2, 100}, {"secret", 1, 100}, false},
      {"the password sorting first", {"secret", 1, 100}, {"apple", 1, 100}, false},
      {"the earlier claim, whatever else", {"secret", 3, 200, 7000}, {"apple", 1, 100, 8000},
       true},
  };
  // The side stored here against the other's record: whether this side kept its own,
  // and the level it holds afterwards.
  const auto merge = [](const Side& stored, const Side& received) {
    MergeFixture f;
    f.db.add_account(1, "Ann");
    auto cipher = get_or_create_application_secret(f.db.database());
    f.db.exec(fmt::format("UPDATE user_link_sync SET password_ciphertext = {}, credential_encoding "
                          "= 'raw', created = {}, claimed_at = {} WHERE user_id = {}",
                          blob_literal(seal_secret(*cipher, stored.password).value()),
                          stored.created, stored.claimed, blob_literal(test_id(1))));
    f.db.exec(fmt::format("UPDATE users SET level = {}", stored.level));
    LinkedAccountRecord record = record_of(encode_link_credential_text(received.password, false),
                                           1000, received.level);
    record.created = received.created;
    record.claimed_at = received.claimed;
    record.state_bits = 5; // the stored muzzle
    const auto merged = f.merge(std::move(record), true);
    EXPECT_TRUE(merged.has_value());
    const bool kept = merged && merged->record && !merged->applied;
    // A record taken with its own password replaces the stored one; an agreeing password
    // is kept with the record's level.
    EXPECT_EQ(merged && merged->password_replaced, !kept && stored.password != received.password);
    return std::pair{kept, number(f.db, "SELECT level FROM users")};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [first_here, first_level] = merge(c.first, c.second);
    const auto [second_here, second_level] = merge(c.second, c.first);
    EXPECT_EQ(first_here, c.first_kept);
    EXPECT_EQ(second_here, !c.first_kept);
    const std::int64_t level = c.first_kept ? c.first.level : c.second.level;
    EXPECT_EQ(first_level, level);
    EXPECT_EQ(second_level, level);
  }
}

TEST(LinkedAccountMerge, ADeregisteredAccountComesBackOnlyForANewerRecord) {
  // The deletion's version is the one it gave the row (an upgraded row: its time, in
  // milliseconds); a deletion from a link is dated just after the copy it removed, however
  // late it arrived (deleted_at), and so loses to a copy made after that.
  struct Case {
    std::string deleted_at;
    std::string changed_at; // empty: as an upgraded database dates the deletion
    bool restored;
  };
  const std::vector<Case> cases{{"1234", "", false},
                                {"1235", "", false},
                                {"1233", "", true},
                                {"0", "", true},
                                {"1300", "1000001", true},
                                {"1300", "1234000", false}};
  for (const auto& [deleted_at, changed_at, restored] : cases) {
    MergeFixture f;
    f.stored_ann(false);
    f.db.exec("UPDATE users SET deleted_at = " + deleted_at);
    f.db.exec("UPDATE user_link_sync SET changed_at = " +
              (changed_at.empty() ? "MAX(changed_at, " + deleted_at + " * 1000)" : changed_at));
    const auto merged = f.merge(record_of("other", 1234));
    ASSERT_TRUE(merged.has_value()) << deleted_at << ": " << error_debug(merged.error());
    EXPECT_EQ(merged->local_deletion_newer, !restored) << deleted_at;
    EXPECT_EQ(merged->applied, restored) << deleted_at;
    EXPECT_EQ(merged->account_id.has_value(), restored) << deleted_at;
    EXPECT_EQ(number(f.db, "SELECT present FROM registration_presence"), restored ? 1 : 0)
        << deleted_at;
    if (restored) {
      EXPECT_EQ(merged->account_id, testing::account(1)) << "restored under its id";
      EXPECT_GT(number(f.db, "SELECT created_at FROM users"), 0) << "created anew, now";
    }
  }
}

TEST(LinkedAccountMerge, BadRecordsAndStoredRowsAreRefused) {
  struct Case {
    const char* what;
    std::optional<std::string> password;
    const char* stored_encoding; // null: no local account
    AccountErrorKind kind;
  };
  const std::vector<Case> cases{
      {"no password", std::nullopt, nullptr, AccountErrorKind::InvalidAccountInput},
      {"empty password", "", nullptr, AccountErrorKind::InvalidPassword},
      {"control character", "pa\x01ss", nullptr, AccountErrorKind::InvalidPassword},
      {"unknown stored encoding", "other", "weird", AccountErrorKind::InvalidStoredAccount},
  };
  for (const Case& c : cases) {
    MergeFixture f;
    if (c.stored_encoding != nullptr) {
      f.stored_ann();
      f.db.exec(fmt::format("UPDATE user_link_sync SET credential_encoding = '{}'", c.stored_encoding));
    }
    LinkedAccountRecord record = record_of("x", 2000);
    record.password.reset();
    if (c.password) {
      std::string password = *c.password;
      record.password = SecretBytes::take(password);
    }
    const auto merged = f.merge(std::move(record));
    ASSERT_FALSE(merged.has_value()) << c.what;
    EXPECT_EQ(merged.error().kind, c.kind) << c.what;
  }
}

// The extras are taken where the merge writes the account, with the flags of its case,
// and inside its transaction: a refused balance undoes the whole merge.
TEST(LinkedAccountMerge, TheExtrasFollowTheCaseAndFailWithTheMerge) {
  MergeFixture f;
  // A rate time ahead of any clock: the rates are compared as sent.
  constexpr std::int64_t kAhead = 4'000'000'000;
  const auto merge = [&](std::uint64_t last_seen, const std::string& password,
                         LinkedAccountExtras extras) {
    return merge_linked_account(f.db.database(), record_of(password, last_seen), false, extras);
  };
  const auto state = [&] {
    return text(f.db, "SELECT printf('%.2f', online_rate) || ' ' || rate_online || ' ' || "
                      "coalesce(last_ipv6, '-') || ' ' || balance || ' ' || "
                      "point_accounts.updated_at FROM users JOIN user_link_sync ON "
                      "user_link_sync.user_id = id JOIN user_online_rates ON "
                      "user_online_rates.user_id = id JOIN point_accounts ON "
                      "point_accounts.user_id = id WHERE username_key = 'ann'");
  };

  // Created: everything taken, the balance forced over the epoch-stamped grant.
  auto created = merge(
      1234, kStoredLinkForm,
      {LinkedOnlineRate{0.6, true, kAhead}, "2001:db8::7", LinkedAccountBalance{false, 5, 1000}});
  ASSERT_TRUE(created.has_value()) << error_debug(created.error());
  EXPECT_EQ(state(), "0.60 0 2001:db8::7 5 1970-01-01T00:00:01.000Z");

  // The same record again: a larger rate is taken, the address is not, and an older
  // balance is not forced.
  auto same = merge(
      1234, kStoredLinkForm,
      {LinkedOnlineRate{0.9, true, kAhead}, "2001:db8::8", LinkedAccountBalance{false, 7, 500}});
  ASSERT_TRUE(same.has_value()) << error_debug(same.error());
  EXPECT_EQ(state(), "0.90 0 2001:db8::7 5 1970-01-01T00:00:01.000Z");

  // A newer record with the same password: the address and a newer balance are taken,
  // a smaller rate is not.
  auto newer = merge(
      1300, kStoredLinkForm,
      {LinkedOnlineRate{0.1, false, kAhead}, "2001:db8::8", LinkedAccountBalance{false, 7, 2000}});
  ASSERT_TRUE(newer.has_value()) << error_debug(newer.error());
  EXPECT_EQ(state(), "0.90 0 2001:db8::8 7 1970-01-01T00:00:02.000Z");

  // A replaced password resets the extras, but a balance time past the year 9999 is
  // refused and nothing of the merge stays.
  const std::string sealed = f.ann("hex(password_ciphertext)");
  auto refused = merge(1400, "other",
                       {LinkedOnlineRate{0.2, false, kAhead}, std::nullopt,
                        LinkedAccountBalance{false, 9, 253402300800000}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountErrorKind::InvalidStoredAccount);
  EXPECT_EQ(f.ann("hex(password_ciphertext)"), sealed);
  EXPECT_EQ(number(f.db, "SELECT last_seen FROM user_link_sync"), 1300);
  EXPECT_EQ(state(), "0.90 0 2001:db8::8 7 1970-01-01T00:00:02.000Z");

  // Accepted, the replacement forces an older balance and drops the old address.
  auto replaced = merge(
      1400, "other",
      {LinkedOnlineRate{0.2, false, kAhead}, std::nullopt, LinkedAccountBalance{false, 3, 1500}});
  ASSERT_TRUE(replaced.has_value()) << error_debug(replaced.error());
  EXPECT_TRUE(replaced->password_replaced);
  EXPECT_EQ(state(), "0.20 0 - 3 1970-01-01T00:00:01.500Z");
}

// A merged password is kept sealed with its hash pending; the first accepted login makes
// the hash of the legacy form it matched, and until then every check that reads the hash
// reads the sealed copy instead, so the account behaves as one hashed at the merge.
TEST(LinkedAccountMerge, AMergedPasswordIsHashedAtItsFirstAcceptedLogin) {
  const std::string other_link_form = encode_link_credential_text("other", false);
  struct Step {
    enum What { Merge, Login, Restart } what;
    std::string password; // merged (as the password the link form encodes) or presented
    std::uint64_t r = 0;  // Merge: the record's version
    PasswordCheck::Kind outcome = PasswordCheck::Kind::Accepted; // Login
    bool pending_after = true;
  };
  using enum PasswordCheck::Kind;
  struct Case {
    const char* what;
    bool stored_first; // Ann exists with a hashed raw "secret" at S = 1000
    std::vector<Step> steps;
    const char* hashed; // the password the final hash covers; null: still pending
  };
  const std::vector<Case> cases{
      {"created, wrong then right",
       false,
       {{Step::Merge, "secret", 1234, Accepted, true},
        {Step::Login, "Secret", 0, Rejected, true},
        {Step::Login, "", 0, Rejected, true},
        {Step::Login, "secret", 0, Accepted, false},
        {Step::Login, "Secret", 0, Rejected, false},
        {Step::Login, "secret", 0, Accepted, false}},
       "secret"},
      {"created, restart before the first login",
       false,
       {{Step::Merge, "secret", 1234, Accepted, true},
        {Step::Restart, "", 0, Accepted, true},
        {Step::Login, "other", 0, Rejected, true},
        {Step::Restart, "", 0, Accepted, true},
        {Step::Login, "secret", 0, Accepted, false}},
       "secret"},
      {"changed on the peer again before the first login",
       false,
       {{Step::Merge, "secret", 1234, Accepted, true},
        {Step::Merge, "other", 1300, Accepted, true},
        {Step::Login, "secret", 0, Rejected, true},
        {Step::Login, "other", 0, Accepted, false}},
       "other"},
      {"an older copy from the peer leaves the pending password",
       false,
       {{Step::Merge, "secret", 1234, Accepted, true},
        {Step::Merge, "other", 1200, Accepted, true},
        {Step::Login, "other", 0, Rejected, true}},
       nullptr},
      {"changed again after the first login",
       false,
       {{Step::Merge, "secret", 1234, Accepted, true},
        {Step::Login, "secret", 0, Accepted, false},
        {Step::Merge, "other", 1300, Accepted, true},
        {Step::Login, "secret", 0, Rejected, true},
        {Step::Login, "other", 0, Accepted, false}},
       "other"},
      {"a hashed local account replaced by the peer",
       true,
       {{Step::Merge, "other", 1001, Accepted, true},
        {Step::Login, "secret", 0, Rejected, true},
        {Step::Login, "other", 0, Accepted, false}},
       "other"},
      {"a hashed local account the peer agrees with stays hashed",
       true,
       {{Step::Merge, "secret", 1001, Accepted, false},
        {Step::Login, "secret", 0, Accepted, false}},
       nullptr},
      {"merged without a password",
       false,
       {{Step::Merge, "", 1234, Accepted, true},
        {Step::Login, "x", 0, EmptyLegacyPassword, true},
        {Step::Login, "", 0, Accepted, false}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeFixture f;
    std::optional<AccountId> id;
    if (c.stored_first) {
      f.stored_ann();
      f.db.exec("UPDATE users SET password_hash = '" + small_hash("secret") + "'");
      id = testing::account(1);
    }
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
      const Step& step = c.steps[n];
      SCOPED_TRACE(n);
      switch (step.what) {
      case Step::Merge: {
        const auto merged =
            f.merge(record_of(encode_link_credential_text(step.password, false), step.r));
        ASSERT_TRUE(merged.has_value()) << error_debug(merged.error());
        ASSERT_TRUE(merged->account_id.has_value());
        id = merged->account_id;
        break;
      }
      case Step::Login: {
        const auto checked =
            verify_registered_password(f.db.database(), *id, step.password);
        ASSERT_TRUE(checked.has_value()) << error_debug(checked.error());
        EXPECT_EQ(checked->kind, step.outcome);
        break;
      }
      case Step::Restart:
        f.db.reopen();
        break;
      }
      EXPECT_EQ(password_hash_pending(f.ann("password_hash")), step.pending_after);
    }
    const std::string hash = f.ann("password_hash");
    if (c.hashed != nullptr) {
      EXPECT_TRUE(password_hash_has_current_params(hash)) << hash;
      EXPECT_EQ(verify_password_hash(hash, encode_legacy_password(c.hashed)), true);
    }
  }
}

// A local password change of an account whose hash is pending compares with the sealed
// copy: the same password writes nothing, another one is stored hashed; an account merged
// without a password can be claimed.
TEST(LinkedAccountMerge, APendingPasswordCanBeChangedAndClaimed) {
  struct Case {
    const char* merged;
    const char* changed_to;
    bool claim;
    bool unchanged; // the answer: nothing written
  };
  const std::vector<Case> cases{
      {"secret", "secret", false, true},
      {"secret", "new one", false, false},
      {"secret", "new one", true, true},
      {"", "claimed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.merged) + " -> " + c.changed_to);
    MergeFixture f;
    const auto merged = f.merge(record_of(encode_link_credential_text(c.merged, false), 1234));
    ASSERT_TRUE(merged.has_value()) << error_debug(merged.error());
    const auto changed =
        change_account_password(f.db.database(), *merged->account_id, c.changed_to, c.claim);
    ASSERT_TRUE(changed.has_value()) << error_debug(changed.error());
    EXPECT_EQ(*changed, c.unchanged);
    const std::string hash = f.ann("password_hash");
    EXPECT_EQ(password_hash_pending(hash), c.unchanged);
    const std::string accepted = c.unchanged ? c.merged : c.changed_to;
    const auto checked = verify_registered_password(f.db.database(), *merged->account_id, accepted);
    ASSERT_TRUE(checked.has_value()) << error_debug(checked.error());
    EXPECT_TRUE(checked->is_accepted());
  }
}

} // namespace
} // namespace linked_account_merge_test
} // namespace kestrum::testing
