// Applying a linked server's sync dump to a scratch main database.

#include "persistence/links/link_sync_dump.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/accounts/password_verification.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/persistence/link_sync_dump_steps.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using AccountErrorKind = AccountStoreError::Kind;
using testing::AccountDatabase;
using testing::blob_literal;

LinkRegisteredUserRow sync_user(std::string name, std::string password = "") {
  LinkRegisteredUserRow row;
  // The name is read here before the next line moves from it. An empty password is replaced, so a
  // test that wants one has to clear the field afterwards.
  row.password = password.empty() ? "pw" + name : std::move(password);
  row.username = std::move(name);
  row.level = 2;
  row.downloads = 7;
  row.uploads = 8;
  row.last_ipv4 = 16777226;
  row.last_seen = 1700000000;
  row.state_bits = 3;
  row.created = 1600000000;
  row.created_by = "peer-admin";
  row.last_set_by = "peer-setter";
  row.full_row = true;
  return row;
}

// A mask may be null; the ban test below shows a missing one stored as '*'.
LinkBanRow sync_ban(std::optional<std::string> user, std::optional<std::string> address) {
  LinkBanRow ban;
  ban.admin = "op";
  ban.reason = "spam";
  ban.user_mask = std::move(user);
  ban.address_mask = std::move(address);
  ban.banned_at = 1700000000;
  return ban;
}

// A deadline an hour away.
LinkSyncDeadline far_deadline() {
  return LinkSyncDeadline{std::chrono::steady_clock::now() + 1h};
}

// A deadline whose clock passes it at the n-th reading (counting from 1).
LinkSyncDeadline deadline_passing_at(int reading) {
  // The counter is shared because the clock function may be copied along with the deadline, and
  // the copies must go on with one count.
  auto readings = std::make_shared<int>(0);
  const auto start = std::chrono::steady_clock::time_point{};
  return LinkSyncDeadline{start + 1s, [readings, reading, start] {
                            // With reading 3 the first two calls return start, and the third and
                            // later ones return exactly the deadline. The tests therefore rely on
                            // a clock equal to the deadline counting as passed.
                            return ++*readings >= reading ? start + 1s : start;
                          }};
}

// Tests start with alice and bob present and holding link-sync rows. Those that look at captured
// compare it whole, so an unexpected extra line fails them as well.
class LinkSyncDumpTest : public ::testing::Test {
protected:
  AccountDatabase db;
  testing::CapturedLines captured;

  LinkSyncDumpTest() {
    db.add_account(1, "alice");
    db.add_account(2, "bob");
  }

  std::expected<void, AccountStoreError> apply(LinkSyncDump dump,
                                               LinkSyncDeadline deadline = far_deadline()) {
    return testing::store_link_sync_dump(db.database(), std::move(dump), deadline);
  }

  std::string present(const std::string& key) {
    return testing::text(
        db, "SELECT CAST(present AS TEXT) FROM registration_presence JOIN users ON users.id = "
            "user_id WHERE username_key = '" +
                key + "'");
  }
  // Reads a single number of whatever kind, such as a balance or a level, not just a row count.
  std::int64_t count(const std::string& sql) { return testing::number(db, sql); }
  // Everything the dumps of these tests could change, as one text.
  std::string snapshot() {
    // In SQLite, joining with NULL gives NULL, and group_concat over no rows is NULL, so this text
    // is usable only while users, presence and link-sync rows exist. The fixture's two accounts
    // see to that.
    return testing::text(
        db, "SELECT (SELECT group_concat(username || ':' || level || ':' || password_hash, ',') "
            "FROM users) || '|' || (SELECT group_concat(present, ',') FROM registration_presence) "
            "|| '|' || (SELECT count(*) FROM ban_entries) || '|' || (SELECT "
            "group_concat(downloads, ',') FROM user_link_sync)");
  }
};

// The user section counts as complete by default, so bob, whom the dump leaves out, loses his
// presence but keeps his users row.
TEST_F(LinkSyncDumpTest, NamedAccountsAreWrittenAndEveryOtherBecomesAbsent) {
  LinkSyncDump dump;
  LinkRegisteredUserRow carol = sync_user("Carol", "ghijklmnop");
  carol.point_balance = 250;
  dump.users = {carol, sync_user("alice")};
  ASSERT_TRUE(apply(std::move(dump)));

  EXPECT_EQ(present("carol"), "1");
  EXPECT_EQ(present("alice"), "1");
  EXPECT_EQ(present("bob"), "0");
  // created_at comes from the row's created and updated_at from its last_seen; neither is the time
  // of the dump.
  EXPECT_EQ(testing::text(db, "SELECT username || '|' || level || '|' || created_at || '|' || "
                              "updated_at || '|' || created_by FROM users WHERE username_key = "
                              "'carol'"),
            "Carol|2|1600000000|1700000000|peer-admin");
  EXPECT_EQ(testing::text(db,
                          "SELECT credential_encoding || '|' || downloads || '|' || uploads "
                          "|| '|' || last_ipv4 || '|' || last_seen || '|' || state_bits || '|' "
                          "|| created || '|' || user_link_sync.created_by || '|' || last_set_by "
                          "FROM user_link_sync JOIN users ON users.id = user_id WHERE username_key "
                          "= 'carol'"),
            "rozuzudo_encoded|7|8|16777226|1700000000|3|1600000000|peer-admin|peer-setter");
  EXPECT_EQ(count("SELECT balance FROM point_accounts JOIN users ON users.id = user_id WHERE "
                  "username_key = 'carol'"),
            250);
  // The hash waits for the account's first login; the sealed copy opens to the link form
  // as received.
  EXPECT_TRUE(password_hash_pending(
      testing::text(db, "SELECT password_hash FROM users WHERE username_key = 'carol'")));
  Statement sealed = db.prepare("SELECT password_ciphertext FROM user_link_sync JOIN users ON "
                                "users.id = user_id WHERE username_key = 'carol'");
  ASSERT_TRUE(sealed.step_row());
  auto cipher = get_or_create_application_secret(db.database()).value();
  EXPECT_EQ(open_sealed_secret(cipher, sealed.read_blob(0).value()).value().view(), "ghijklmnop");
}

// A dumped password is kept sealed with its hash pending, and the first accepted login
// makes the hash of the legacy form it matched: until then a login compares with the
// sealed copy, so the account answers as one hashed at the dump.
TEST_F(LinkSyncDumpTest, ADumpedPasswordIsHashedAtItsFirstAcceptedLogin) {
  // One thing done to the account. Steps are filled by position, so Dump and Restart carry an
  // outcome just to reach pending_after; it is checked for Login alone.
  struct Step {
    enum What { Dump, Login, Restart } what;
    std::string password; // dumped (as the password the link form encodes) or presented
    PasswordCheck::Kind outcome = PasswordCheck::Kind::Accepted; // Login
    bool pending_after = true;
  };
  using enum PasswordCheck::Kind;
  struct Case {
    const char* what;
    const char* name; // "alice" overwrites a stored account
    std::vector<Step> steps;
    const char* hashed; // the password the final hash covers; null: still pending
  };
  // Rejected logins leave the hash pending and the accepted one replaces it, with the same wrong
  // password failing before and after. In the third case the second dump makes the hash pending
  // again, so "secret", accepted one step earlier, is now rejected and "other" is what gets
  // hashed.
  const std::vector<Case> cases{
      {"created, wrong then right",
       "carol",
       {{Step::Dump, "secret", Accepted, true},
        {Step::Login, "Secret", Rejected, true},
        {Step::Login, "", Rejected, true},
        {Step::Login, "secret", Accepted, false},
        {Step::Login, "Secret", Rejected, false},
        {Step::Login, "secret", Accepted, false}},
       "secret"},
      {"a stored account overwritten, a restart before the first login",
       "alice",
       {{Step::Dump, "secret", Accepted, true},
        {Step::Restart, "", Accepted, true},
        {Step::Login, "other", Rejected, true},
        {Step::Login, "secret", Accepted, false}},
       "secret"},
      {"dumped again with another password after the first login",
       "carol",
       {{Step::Dump, "secret", Accepted, true},
        {Step::Login, "secret", Accepted, false},
        {Step::Dump, "other", Accepted, true},
        {Step::Login, "secret", Rejected, true},
        {Step::Login, "other", Accepted, false}},
       "other"},
      {"dumped without a password",
       "carol",
       {{Step::Dump, "", Accepted, true},
        {Step::Login, "x", EmptyLegacyPassword, true},
        {Step::Login, "", Accepted, false}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own database holding alice alone, so a dump for alice overwrites and one
    // for carol creates.
    AccountDatabase fresh;
    fresh.add_account(1, "alice");
    const std::string where = std::string(" FROM users WHERE username_key = '") + c.name + "'";
    // Set by Dump and dereferenced by Login, so the steps of a case have to begin with a dump.
    std::optional<AccountId> id;
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
      const Step& step = c.steps[n];
      SCOPED_TRACE(n);
      switch (step.what) {
      case Step::Dump: {
        LinkSyncDump dump;
        // The encoded form of the empty password has to be non-empty, or sync_user would put
        // "pwcarol" in its place and the login with "" would fail.
        dump.users = {sync_user(c.name, encode_link_credential_text(step.password, false))};
        // The dump names one account, so an incomplete section keeps the others from becoming
        // absent.
        dump.users_complete = false;
        ASSERT_TRUE(testing::store_link_sync_dump(fresh.database(), std::move(dump), far_deadline()));
        // The statement ends with this case's braces, so it is gone before a later Restart reopens
        // the database.
        Statement read = fresh.prepare("SELECT id" + where);
        ASSERT_TRUE(read.step_row());
        id = account_id_from_bytes(read.read_blob(0).value());
        ASSERT_TRUE(id.has_value());
        break;
      }
      case Step::Login: {
        const auto checked = verify_registered_password(fresh.database(), *id, step.password);
        ASSERT_TRUE(checked.has_value()) << error_debug(checked.error());
        EXPECT_EQ(checked->kind, step.outcome);
        break;
      }
      case Step::Restart:
        // A pending login must not depend on anything held in memory: after reopening, only what
        // the database stores is left to compare with.
        fresh.reopen();
        break;
      }
      // Checked after each step, which pins down the step that makes the hash and not just the end
      // state.
      EXPECT_EQ(password_hash_pending(testing::text(fresh, "SELECT password_hash" + where)),
                step.pending_after);
    }
    const std::string hash = testing::text(fresh, "SELECT password_hash" + where);
    if (c.hashed != nullptr) {
      EXPECT_TRUE(password_hash_has_current_params(hash)) << hash;
      // The hash covers the legacy form, not the password as typed. Comparing with true also fails
      // when the check returns an error.
      EXPECT_EQ(verify_password_hash(hash, encode_legacy_password(c.hashed)), true);
    }
  }
}

// In a complete section an account that is not named becomes absent, and in an incomplete one
// nobody does. An invalid row still shields the present account it names, though it changes
// nothing in it.
TEST_F(LinkSyncDumpTest, UsersSectionsAndTheirPresence) {
  struct PresenceCase {
    const char* name;
    std::vector<LinkRegisteredUserRow> users;
    bool complete = true;
    std::string alice;
    std::string bob;
    std::vector<std::string> lines{};
  };
  // The escape ends before the p, which is no hex digit, leaving one control byte 0x01 in the
  // password. The name stays valid, so the row can still be matched to alice.
  LinkRegisteredUserRow bad_alice = sync_user("alice", "bad\x01password");
  // Cases without lines expect nothing to be logged. The last one expects the space in a name as
  // \x20, so the names field remains one word.
  const std::vector<PresenceCase> cases = {
      {.name = "an empty section marks everyone absent", .users = {}, .alice = "0", .bob = "0"},
      {.name = "an incomplete section marks nobody absent",
       .users = {sync_user("carol")},
       .complete = false,
       .alice = "1",
       .bob = "1"},
      {.name = "a present account of an invalid row is kept",
       .users = {bad_alice},
       .alice = "1",
       .bob = "0",
       .lines = {"KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8026 action=invalid-row count=1 "
                 "names=alice\n"}},
      {.name = "a valid row of the same name still counts",
       .users = {bad_alice, sync_user("ALICE")},
       .alice = "1",
       .bob = "0",
       .lines = {"KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8026 action=invalid-row count=1 "
                 "names=alice\n"}},
      {.name = "names of invalid rows are listed safely",
       .users = {sync_user("bad name"), sync_user("ok")},
       .alice = "0",
       .bob = "0",
       .lines = {"KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8026 action=invalid-row count=1 "
                 "names=bad\\x20name\n"}},
  };
  for (const PresenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDatabase fresh;
    fresh.add_account(1, "alice");
    fresh.add_account(2, "bob");
    testing::CapturedLines lines;
    LinkSyncDump dump;
    // Assigning the vector sets the optional section even when it is empty, which is how the first
    // case sends a section without rows.
    dump.users = c.users;
    dump.users_complete = c.complete;
    const std::string alice_before = testing::text(
        fresh, "SELECT password_hash || level FROM users WHERE username_key = 'alice'");
    ASSERT_TRUE(testing::store_link_sync_dump(fresh.database(), std::move(dump), far_deadline()));
    // The fixture's present reads db, while these cases use fresh.
    const auto presence = [&](const char* key) {
      return testing::text(
          fresh, std::string("SELECT CAST(present AS TEXT) FROM registration_presence JOIN "
                             "users ON users.id = user_id WHERE username_key = '") +
                     key + "'");
    };
    EXPECT_EQ(presence("alice"), c.alice);
    EXPECT_EQ(presence("bob"), c.bob);
    EXPECT_EQ(lines.lines, c.lines);
    // Just the case with the lone invalid row gets here. Where a valid ALICE row follows, the
    // account may change.
    if (c.users.size() == 1 && c.users[0].username == "alice") {
      EXPECT_EQ(testing::text(fresh, "SELECT password_hash || level FROM users WHERE username_key "
                                     "= 'alice'"),
                alice_before)
          << "an invalid row changes nothing of its account";
    }
  }
}

// Rows match by name key, so carol and CAROL are one account, and dave between them shows that
// repeats need not be adjacent. The later row supplies both spelling and level: 4 instead of the 2
// that sync_user sets.
TEST_F(LinkSyncDumpTest, TheLaterOfTwoRowsOfOneNameWins) {
  LinkSyncDump dump;
  LinkRegisteredUserRow later = sync_user("CAROL");
  later.level = 4;
  dump.users = {sync_user("carol"), sync_user("dave"), later};
  ASSERT_TRUE(apply(std::move(dump)));
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE username_key = 'carol'"), 1);
  EXPECT_EQ(testing::text(db, "SELECT username || level FROM users WHERE username_key = 'carol'"),
            "CAROL4");
  // Counts the rows dropped: two rows of one name give 1.
  EXPECT_EQ(captured.lines, std::vector<std::string>{"KESTRUM_SERVER_LINK_SYNC_DISCARDED "
                                                     "code=8026 action=duplicate-row count=1\n"});
}

// The short rows still carry the creation fields sync_user filled in. With full_row false the sync
// ignores them, so frank does not end up with peer-admin or 1600000000.
TEST_F(LinkSyncDumpTest, ShortRowsAndAccountsWithoutLinkSyncRows) {
  db.add_account(3, "erin", true, /*link_sync=*/false);
  LinkSyncDump dump;
  LinkRegisteredUserRow fresh = sync_user("frank");
  fresh.full_row = false;
  LinkRegisteredUserRow erin = sync_user("erin");
  erin.full_row = false;
  LinkRegisteredUserRow alice = sync_user("alice");
  alice.full_row = false;
  dump.users = {fresh, erin, alice};
  ASSERT_TRUE(apply(std::move(dump)));

  // A new account from a short row is created now by the link sync.
  EXPECT_EQ(testing::text(db, "SELECT created_by FROM users WHERE username_key = 'frank'"),
            "server-link-sync");
  EXPECT_LE(std::abs(count("SELECT created_at - unixepoch() FROM users WHERE username_key = "
                           "'frank'")),
            60);
  EXPECT_EQ(testing::text(db, "SELECT user_link_sync.created_by || '|' || last_set_by FROM "
                              "user_link_sync JOIN users ON users.id = user_id WHERE username_key "
                              "= 'frank'"),
            "server-link-sync|server-link-sync");
  // An existing account keeps its creation fields; one without a link-sync row gets its
  // users row updated and nothing else.
  EXPECT_EQ(testing::text(db, "SELECT created || '|' || created_by || '|' || last_set_by FROM "
                              "user_link_sync WHERE user_id = " +
                                  blob_literal(testing::test_id(1))),
            "100|creator|setter");
  // The level shows that erin's row was applied; the count after it shows that no link-sync row
  // was made for her.
  EXPECT_EQ(count("SELECT level FROM users WHERE username_key = 'erin'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM user_link_sync WHERE user_id = " +
                  blob_literal(testing::test_id(3))),
            0);
}

// bob's row exists but is marked absent, so his return is treated like a new registration: the
// friend entry goes, the time on his points is reset and his creator is set anew. alice, present
// in the test before, kept her creator under the same kind of short row.
TEST_F(LinkSyncDumpTest, AnAbsentAccountThatReturnsStartsAfresh) {
  db.exec("UPDATE registration_presence SET present = 0 WHERE user_id = " +
          blob_literal(testing::test_id(2)));
  db.exec("INSERT INTO friend_accounts (account_id) VALUES (" + blob_literal(testing::test_id(2)) +
          ")");
  LinkSyncDump dump;
  LinkRegisteredUserRow bob = sync_user("bob");
  bob.full_row = false;
  dump.users = {bob};
  ASSERT_TRUE(apply(std::move(dump)));
  EXPECT_EQ(present("bob"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM friend_accounts"), 0);
  EXPECT_EQ(testing::text(db, "SELECT updated_at FROM point_accounts WHERE user_id = " +
                                  blob_literal(testing::test_id(2))),
            "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(testing::text(db, "SELECT created_by || '|' || downloads FROM user_link_sync WHERE "
                              "user_id = " +
                                  blob_literal(testing::test_id(2))),
            "server-link-sync|7");
}

TEST_F(LinkSyncDumpTest, BanRowsReplaceTheStoredBans) {
  // Three stored bans with three fates: the IPv4 one goes, the first IPv6 one stays though the
  // dump does not name it, and the second is replaced by a dump row for the same address.
  db.exec("INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, reason) VALUES "
          "(X'01', '*', '10.0.0.1', '2023-01-01T00:00:00Z', 'old'), (X'02', '*', '2001:db8::1', "
          "'2023-01-01T00:00:00Z', 'kept'), (X'03', '*', '2001:db8::2', '2023-01-01T00:00:00Z', "
          "'replaced')");
  LinkSyncDump dump;
  LinkBanRow anonymous = sync_ban("Eve", std::nullopt);
  // An empty admin is stored as ? and an empty reason as n/a.
  anonymous.admin.clear();
  anonymous.reason.clear();
  // Has the same masks as the ban before it once the name is lower-cased and the null address
  // becomes '*'. Here the first row wins, the reverse of user rows: n/a stays and "second" is
  // lost.
  LinkBanRow repeated = sync_ban("eve", "*");
  repeated.reason = "second";
  LinkBanRow negative = sync_ban("mallory", std::nullopt);
  negative.tries = -1;
  LinkBanRow far = sync_ban("oscar", std::nullopt);
  // The first second of the year 10000; 253402300799 is the last that fits a four-digit year.
  far.expires_at = 253402300800; // past the year 9999
  dump.bans = {anonymous,
               repeated,
               sync_ban(std::nullopt, std::nullopt),
               sync_ban(std::nullopt, "2001:DB8::2"),
               negative,
               far};
  ASSERT_TRUE(apply(std::move(dump)));

  // Ordering by rowid puts the ::2 ban after eve's, so it was inserted anew; updated in place, it
  // would have kept its earlier position.
  EXPECT_EQ(testing::text(db, "SELECT group_concat(COALESCE(username, '-') || '!' || "
                              "COALESCE(ip_address, '-') || ':' || reason, ',') FROM (SELECT * "
                              "FROM ban_entries ORDER BY rowid)"),
            "*!2001:db8::1:kept,eve!*:n/a,*!2001:db8::2:spam");
  EXPECT_EQ(testing::text(db, "SELECT admin FROM ban_link_sync JOIN ban_entries ON id = ban_id "
                              "WHERE username = 'eve'"),
            "?");
  // Four of the six rows are not stored, yet the line counts 2, so some rows are dropped without
  // being counted.
  EXPECT_EQ(captured.lines, std::vector<std::string>{"KESTRUM_SERVER_LINK_SYNC_DISCARDED "
                                                     "code=8024 action=invalid-row count=2\n"});

  LinkSyncDump all;
  // With this flag the IPv6 ban that outlived the dump above goes too.
  all.replace_all_bans = true;
  all.bans.emplace();
  ASSERT_TRUE(apply(std::move(all)));
  EXPECT_EQ(count("SELECT count(*) FROM ban_entries"), 0);
}

TEST_F(LinkSyncDumpTest, TransferTotalsNeedALinkSyncRow) {
  LinkSyncDump dump;
  dump.transfer_counts = {{testing::test_id(1), 40, 50}};
  ASSERT_TRUE(apply(std::move(dump)));
  EXPECT_EQ(testing::text(db, "SELECT downloads || '/' || uploads FROM user_link_sync WHERE "
                              "user_id = " +
                                  blob_literal(testing::test_id(1))),
            "40/50");

  db.add_account(3, "erin", true, /*link_sync=*/false);
  const std::string before = snapshot();
  // erin has no link-sync row to hold totals, and alice has one but is given a negative count.
  // Both end in the same error kind.
  for (const LinkTransferCount& bad : {LinkTransferCount{testing::test_id(3), 1, 1},
                                       LinkTransferCount{testing::test_id(1), -1, 0}}) {
    LinkSyncDump failing;
    // Valid sections go along so that a partial write would show: carol would be added and the
    // accounts not named would become absent.
    failing.users = {sync_user("carol")};
    failing.bans = std::vector<LinkBanRow>{};
    failing.transfer_counts = {bad};
    auto applied = apply(std::move(failing));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, AccountErrorKind::InvalidStoredAccount);
    EXPECT_EQ(snapshot(), before) << "nothing of the dump is stored";
  }
}

TEST_F(LinkSyncDumpTest, AFailedDumpStoresNothing) {
  struct FailureCase {
    const char* name;
    std::function<void(LinkSyncDump&)> shape;
    std::function<LinkSyncDeadline()> deadline;
    AccountErrorKind kind;
  };
  // Two account rows and one ban give these readings: 1 at the start, 2 and 3 while preparing
  // carol and dave, 4 before the lock, 5 for the ban, 6 and 7 for the accounts, 8 at the commit.
  // Passing at 6 thus stops the dump after its ban, and passing at 8 after its last row.
  const auto two_users = [](LinkSyncDump& dump) {
    dump.users = {sync_user("carol"), sync_user("dave")};
    dump.bans = std::vector<LinkBanRow>{sync_ban("eve", std::nullopt)};
  };
  // Readings: 1 at the start, one per row while preparing (2), 1 before the lock, then
  // one per ban row (1) and one per account row.
  const std::vector<FailureCase> cases = {
      {"the deadline passes in the account phase", two_users, [] { return deadline_passing_at(6); },
       AccountErrorKind::SyncDeadlineExceeded},
      {"the deadline passes at the commit", two_users, [] { return deadline_passing_at(8); },
       AccountErrorKind::SyncDeadlineExceeded},
      {"the deadline passes while preparing", two_users, [] { return deadline_passing_at(3); },
       AccountErrorKind::SyncDeadlineExceeded},
      {"a credential that is not in link form",
       [](LinkSyncDump& dump) {
         dump.users = {sync_user("carol"), sync_user("dave")};
         // A row not in link form ends the whole dump, unlike the row with a control byte above,
         // which is dropped while the rest is applied.
         dump.users->back().password_link_encoded = false;
       },
       far_deadline, AccountErrorKind::InvalidAccountInput},
      {"a counter beyond the signed range",
       [](LinkSyncDump& dump) {
         dump.users = {sync_user("carol")};
         dump.users->back().downloads = 1ULL << 63;
       },
       far_deadline, AccountErrorKind::InvalidAccountInput},
  };
  // Taken once for the whole loop, since each case has to leave the shared database as it found
  // it.
  const std::string before = snapshot();
  const std::uint64_t clock_before = db.database().auth_revision_clock()->value();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSyncDump dump;
    c.shape(dump);
    auto applied = apply(std::move(dump), c.deadline());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, c.kind);
    EXPECT_EQ(snapshot(), before);
  }
  // The dumps stopped at readings 6 and 8 are the two that got past the lock, so each moves the
  // clock by 2 although its rows are not kept. The other three fail while preparing and leave it
  // alone.
  EXPECT_EQ(db.database().auth_revision_clock()->value(), clock_before + 4)
      << "the two dumps that reached the write phase held the clock once each";
}

TEST_F(LinkSyncDumpTest, HelpersPrepareTheSameRowsAsOneThread) {
  std::vector<LinkRegisteredUserRow> users;
  for (int i = 0; i < 12; ++i) {
    // Twelve rows over nine names: i % 9 gives user0 to user8, then user0 to user2 again, which
    // makes three repeats.
    users.push_back(sync_user("user" + std::to_string(i % 9)));
  }
  users[4].password.clear(); // invalid: names it in the discard line
  auto cipher = get_or_create_application_secret(db.database()).value();

  std::vector<std::thread> threads;
  std::atomic<int> posted{0};
  // Each job runs on a thread of its own, and returning true reports the job as taken. The vector
  // and the counter are captured by reference, so they have to outlive the call.
  LinkSyncWorkers workers{3, [&](std::move_only_function<void()> job) {
                            ++posted;
                            threads.emplace_back(std::move(job));
                            return true;
                          }};
  testing::CapturedLines parallel_lines;
  auto parallel = prepare_link_sync_users(cipher, users, false, far_deadline(), workers);
  // Joined before an assertion can leave the test, because destroying a std::thread that is still
  // joinable ends the program.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(posted, 3);
  const std::vector<std::string> seen_in_parallel = parallel_lines.lines;
  // Emptied so that the same capture then holds the lines of the serial run alone.
  parallel_lines.lines.clear();
  auto serial = prepare_link_sync_users(cipher, users, false, far_deadline());
  ASSERT_TRUE(parallel && serial);
  EXPECT_EQ(seen_in_parallel, parallel_lines.lines);
  // 12 rows less 3 repeats and 1 invalid row leave 8.
  ASSERT_EQ(parallel->rows.size(), 8U);
  for (std::size_t i = 0; i < parallel->rows.size(); ++i) {
    // Compared by index, so helpers must not change the order of the rows either.
    EXPECT_EQ(parallel->rows[i].key, serial->rows[i].key);
  }
  EXPECT_EQ(parallel->protected_keys, serial->protected_keys);
  // The key of an invalid row is handed on so that applying the dump does not mark its account
  // absent.
  EXPECT_EQ(parallel->protected_keys, std::vector<std::string>{"user4"});
  EXPECT_EQ(seen_in_parallel,
            (std::vector<std::string>{
                "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8026 action=invalid-row count=1 "
                "names=user4\n",
                "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8026 action=duplicate-row count=3\n"}));

  // A row that ends the dump ends it with helpers too.
  users[2].password_link_encoded = false;
  // Row 11 is a later, valid row for user2, but it does not rescue row 2: the dump still fails.
  // The finished threads are removed because joining one a second time throws.
  threads.clear();
  auto failed = prepare_link_sync_users(cipher, users, false, far_deadline(), workers);
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AccountErrorKind::InvalidAccountInput);
}

} // namespace
} // namespace kestrum
