/*
 * Checks the ban store against a real database: inserting, finding, matching, changing and
 * deleting bans, and counting attempts. The single-operation tests put bans in through insert_ban,
 * call one operation, then compare its result with the rows and, for inserts and updates, with a
 * revision counter. Others compare whole paths: several writers must store a ban in one form, and
 * the reader of stored bans must agree with the one that works on a snapshot for linked servers.
 * Rows that insert_ban would refuse or normalise are written or altered with plain SQL.
 */
#include "persistence/access/ban_store.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/access/ban_matching.hpp"
#include "persistence/access/ban_times.hpp"
#include "persistence/import/vantrel_selection_apply.hpp"
#include "persistence/links/link_sync_dump.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/persistence/link_sync_dump_steps.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;
using namespace std::chrono_literals;

// A valid ban without an expiry, which tests change before they insert it. The ban time is given
// twice, as a number and as text, and the two must agree: 100 seconds is 00:01:40.
NewBan new_ban(unsigned char n, std::optional<std::string> user,
               std::optional<std::string> address) {
  return NewBan{
      .id = test_id(n),
      .username = std::move(user),
      .ip_address = std::move(address),
      .admin = "op",
      .reason = "spam",
      .banned_at = 100,
      .banned_at_utc = "1970-01-01T00:01:40Z",
  };
}

// A failed ASSERT leaves only this helper, not the test that called it, so the test goes on and
// may report further failures.
void add(AccountDatabase& db, const NewBan& ban) {
  const auto added = insert_ban(db.database(), ban);
  ASSERT_TRUE(added.has_value()) << error_debug(added.error());
}

// A counter kept in the database for the scope of bans. Tests read it before and after a call to
// see whether the call counted as a change.
std::int64_t bans_revision(AccountDatabase& db) {
  return number(db, "SELECT revision FROM admin_read_revisions WHERE scope = 'bans'");
}

// The stored columns of a ban, as one text, to compare whole rows in tables.
std::string stored_ban(AccountDatabase& db, unsigned char n) {
  // quote() turns NULL into the word NULL; without it, one NULL column would make the whole joined
  // text NULL. It also shows the difference between NULL, an empty text and 0. Because of the
  // inner join, a ban that lacks its link-sync row reads as "(none)".
  Statement row = db.prepare(fmt::format(
      "SELECT quote(username) || ' ' || quote(ip_address) || ' ' || banned_at_utc || ' ' || "
      "quote(expires_at_utc) || ' ' || reason || ' ' || admin || ' ' || banned_at || ' ' || "
      "quote(expires_at) || ' ' || last_attempt || ' ' || quote(using_value) || ' ' || tries "
      "FROM ban_entries JOIN ban_link_sync ON ban_id = id WHERE id = {}",
      blob_literal(test_id(n))));
  if (!row.step().value_or(false)) {
    return "(none)";
  }
  return row.read_text(0).value_or("(unreadable)");
}

// Each row gives the whole stored ban, so a column that changes by mistake is noticed. An absent
// or empty mask is stored as "*", an empty admin as "?" and an empty reason as n/a. Without an
// expiry the text column is NULL and the numeric one is 0; an expiry of 500 seconds is stored as
// 00:08:20 and 500.
TEST(BanStore, InsertBanStoresNormalisedMasksAndDefaults) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> address;
    std::string admin;
    std::string reason;
    std::optional<std::int64_t> expires_at;
    std::string stored;
  };
  const std::vector<Case> cases{
      {" Alice ", std::nullopt, "op", "spam", std::nullopt,
       "'alice' '*' 1970-01-01T00:01:40Z NULL spam op 100 0 0 '' 0"},
      {std::nullopt, " 2001:DB8:0:0::1/32 ", "", "", 500,
       "'*' '2001:db8::/32' 1970-01-01T00:01:40Z '1970-01-01T00:08:20Z' n/a ? 100 500 0 '' 0"},
      {"Bob", "10.0.*", "op", "spam", std::nullopt,
       "'bob' '10.0.*' 1970-01-01T00:01:40Z NULL spam op 100 0 0 '' 0"},
      {"", "10.0.0.0/8", "op", "spam", std::nullopt,
       "'*' '10.0.0.0/8' 1970-01-01T00:01:40Z NULL spam op 100 0 0 '' 0"},
      {"\u00C9LODIE", "*.*.*.*", "\u00C9douard", "spam", std::nullopt,
       "'\u00E9lodie' '*' 1970-01-01T00:01:40Z NULL spam \u00C9douard 100 0 0 '' 0"},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    const std::int64_t revision = bans_revision(db);
    NewBan ban = new_ban(1, c.user, c.address);
    ban.admin = c.admin;
    ban.reason = c.reason;
    ban.expires_at = c.expires_at;
    if (c.expires_at) {
      // The text form is made from the number, so the two expiry columns describe the same second.
      ban.expires_at_utc = format_utc_timestamp(*c.expires_at).value();
    }
    add(db, ban);
    EXPECT_EQ(stored_ban(db, 1), c.stored) << c.user.value_or("-");
    // An insert must raise the revision, or a reader that compares revisions would take its old
    // list of bans as current.
    EXPECT_GT(bans_revision(db), revision);
  }
}

// Refusals fall into two kinds: input that cannot be stored, and a mask pair that exists already.
// Duplicates are judged on the normalised pair, so ALICE collides with the stored alice.
TEST(BanStore, InsertBanRefusals) {
  struct Case {
    const char* name;
    NewBan ban;
    AccountErrorKind error;
  };
  // Starts from a ban that would be accepted and applies the given change, so the refusal comes
  // from that change alone.
  auto with = [](auto change) {
    NewBan ban = new_ban(2, "mallory", std::nullopt);
    change(ban);
    return ban;
  };
  const std::vector<Case> cases{
      {"control character in admin", with([](NewBan& b) { b.admin = "op\n"; }),
       AccountErrorKind::InvalidAccountInput},
      {"C1 control in admin", with([](NewBan& b) { b.admin = "op\u0085"; }),
       AccountErrorKind::InvalidAccountInput},
      {"DEL in admin", with([](NewBan& b) { b.admin = "op\x7f"; }),
       AccountErrorKind::InvalidAccountInput},
      {"admin not UTF-8", with([](NewBan& b) { b.admin = "op\xff"; }),
       AccountErrorKind::InvalidAccountInput},
      {"short id", with([](NewBan& b) { b.id.pop_back(); }), AccountErrorKind::InvalidAccountInput},
      {"no side", with([](NewBan& b) { b.username.reset(); }),
       AccountErrorKind::InvalidAccountInput},
      {"both sides name nothing", with([](NewBan& b) {
         // Blank text and *.*.* both normalise to "*", so this ban would name neither a user nor
         // an address. It is refused just like one with no sides at all.
         b.username = " ";
         b.ip_address = "*.*.*";
       }),
       AccountErrorKind::InvalidAccountInput},
      {"negative banned-at", with([](NewBan& b) { b.banned_at = -1; }),
       AccountErrorKind::InvalidAccountInput},
      {"negative expiry", with([](NewBan& b) { b.expires_at = -1; }),
       AccountErrorKind::InvalidAccountInput},
      {"same pair in other case", with([](NewBan& b) { b.username = "ALICE"; }),
       AccountErrorKind::BanAlreadyExists},
      {"same pair, both sides", with([](NewBan& b) {
         // 2001:DB8::0:1 is another spelling of 2001:db8::1, the address of ban 3, and "*" is the
         // same as no user.
         b.username = "*";
         b.ip_address = "2001:DB8::0:1";
       }),
       AccountErrorKind::BanAlreadyExists},
      // The duplicate is found before the times are looked at.
      {"duplicate with bad time", with([](NewBan& b) {
         b.username = "alice";
         b.banned_at = -1;
       }),
       AccountErrorKind::BanAlreadyExists},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    add(db, new_ban(1, "alice", std::nullopt));
    add(db, new_ban(3, std::nullopt, "2001:db8::1"));
    const auto added = insert_ban(db.database(), c.ban);
    ASSERT_FALSE(added.has_value()) << c.name;
    EXPECT_EQ(added.error().kind, c.error) << c.name;
    // Both tables must still hold just the two bans added above. A refused insert may not leave a
    // ban without its link-sync row, or the reverse.
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries"), 2) << c.name;
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_link_sync"), 2) << c.name;
  }
}

// The target is split and normalised as in a ban command, and both masks must then equal the
// stored pair. "Alice" means alice with any address, so it finds ban 1 and not ban 3, which also
// names 10.0.*. A target that names nothing finds no ban instead of an error.
TEST(BanStore, FindBanByTarget) {
  AccountDatabase db;
  add(db, new_ban(1, "alice", std::nullopt));
  add(db, new_ban(2, std::nullopt, "10.0.0.1"));
  add(db, new_ban(3, "alice", "10.0.*"));
  add(db, new_ban(4, std::nullopt, "2001:db8::/32"));
  add(db, new_ban(5, std::nullopt, "10.0.0.0/8"));
  struct Case {
    std::string target;
    std::optional<unsigned char> found;
  };
  const std::vector<Case> cases{
      {"Alice", 1},
      {"alice!", 1},
      {" ALICE!*.* ", 1},
      {"10.0.0.1", 2},
      {"!10.0.0.1", 2},
      {"*!10.0.0.1", 2},
      {"Alice!10.0.*", 3},
      {"2001:DB8:0:0::1/32", 4},
      {"10.0.0.0/8", 5},
      {"10.0.0.2", std::nullopt}, // a ban is found by its masks, not by matching
      {"bob", std::nullopt},
      {" *.*.* ", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_ban(db.database(), c.target);
    ASSERT_TRUE(found.has_value()) << c.target << ": " << error_debug(found.error());
    // There are two layers: the outer one tells whether the read worked, the inner one whether a
    // ban was found.
    ASSERT_EQ(found->has_value(), c.found.has_value()) << c.target;
    if (c.found) {
      EXPECT_EQ((*found)->id, test_id(*c.found)) << c.target;
    }
  }
  const auto found = find_ban(db.database(), "alice");
  const BanRecord expected{test_id(1), "alice", "*", "op", 100, 0, 0, "", 0, "spam"};
  EXPECT_EQ(found.value(), expected);
}

TEST(BanStore, MatchActiveBan) {
  AccountDatabase db;
  add(db, new_ban(1, "alice", std::nullopt));
  add(db, new_ban(2, std::nullopt, "10.0.0.1"));
  add(db, new_ban(3, "carol", "192.168.5.5"));
  add(db, new_ban(4, std::nullopt, "10.1.0.0/16"));
  add(db, new_ban(5, std::nullopt, "172.16.0.5-172.16.0.9"));
  add(db, new_ban(6, std::nullopt, "2001:DB8:0:0::1/32"));
  add(db, new_ban(7, "spam*", std::nullopt));
  add(db, new_ban(8, std::nullopt, "10.2.*"));
  struct Case {
    std::string user;
    std::string address;
    std::optional<unsigned char> ban;
  };
  const std::vector<Case> cases{
      {"ALICE", "8.8.8.8", 1},
      {"bob", "10.0.0.1", 2},
      {"carol", "8.8.8.8", 3}, // a ban with both masks matches on either
      {"dave", "192.168.5.5", 3},
      // An IPv4 network bans the addresses inside it.
      {"dave", "10.1.200.3", 4},
      {"dave", "10.3.0.1", std::nullopt},
      {"dave", "172.16.0.7", 5},
      {"dave", "172.16.0.10", std::nullopt},
      {"dave", "2001:db8:ffff::5", 6},
      {"dave", "2001:db9::5", std::nullopt},
      {"SpamBot", "8.8.8.8", 7},
      {"dave", "10.2.3.4", 8},
      {"*", "*", std::nullopt},
      {"dave", "::ffff:10.0.0.1", std::nullopt},
      {"alice", "10.0.0.1", 1}, // the first match in row order
  };
  for (const Case& c : cases) {
    const auto match = match_active_ban(db.database(), c.user, c.address, 1000);
    ASSERT_TRUE(match.has_value()) << error_debug(match.error());
    ASSERT_EQ(match->has_value(), c.ban.has_value()) << c.user << " from " << c.address;
    if (c.ban) {
      EXPECT_EQ((*match)->id, test_id(*c.ban)) << c.user << " from " << c.address;
    }
  }
  // The login check must give the same ban as the match above for the same user and address.
  const auto login = find_stored_ban_for_login(db.database(), "Alice", "8.8.8.8", 1000);
  EXPECT_EQ(login.value()->id, test_id(1));
}

// A ban is checked for bad values only once it is about to be returned. With tries at -1, ban 1
// fails the call while it is in force. With expiry 5 it has ended long before 1000, so it is
// passed over unchecked and ban 2 matches by address.
TEST(BanStore, MatchActiveBanChecksOnlyTheBanItReturns) {
  struct Case {
    const char* name;
    std::string tries;      // of ban 1, which names alice
    std::string expires_at; // of ban 1
    std::optional<unsigned char> ban;
    std::optional<AccountErrorKind> error;
  };
  const std::vector<Case> cases{
      {"valid", "0", "0", 1, std::nullopt},
      {"broken and matching", "-1", "0", std::nullopt, AccountErrorKind::InvalidSchema},
      {"broken and expired", "-1", "5", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    add(db, new_ban(1, "alice", std::nullopt));
    add(db, new_ban(2, std::nullopt, "10.0.0.1"));
    db.exec(fmt::format("UPDATE ban_link_sync SET tries = {}, expires_at = {} WHERE ban_id = {}",
                        c.tries, c.expires_at, blob_literal(test_id(1))));
    // A broken ban that does not match is never looked at.
    db.exec("INSERT INTO ban_entries (id, username, banned_at_utc, reason) VALUES (X'01', "
            "'zed', 'x', 'r')");
    db.exec("INSERT INTO ban_link_sync (ban_id, banned_at) VALUES (X'01', -5)");
    const auto match = match_active_ban(db.database(), "alice", "10.0.0.1", 1000);
    if (c.error) {
      ASSERT_FALSE(match.has_value()) << c.name;
      EXPECT_EQ(match.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(match.has_value()) << c.name << ": " << error_debug(match.error());
      EXPECT_EQ(match->value().id, test_id(*c.ban)) << c.name;
    }
  }
}

// One ban of each side kind, as the operator typed it: a user name without an address,
// and an address pattern without a user. Neither expires.
struct OneSidedBan {
  std::optional<std::string> user;
  std::optional<std::string> address;
  std::string stored; // username, ip_address, expires_at_utc, expires_at as stored
};
const std::vector<OneSidedBan> kOneSidedBans{
    {"Alice", std::nullopt, "'alice' '*' NULL 0"},
    {std::nullopt, "10.0.0.*", "'*' '10.0.0.*' NULL 0"},
};

// The one ban of `db` as kOneSidedBans states it.
std::string stored_form(AccountDatabase& db) {
  Statement row = db.prepare(
      "SELECT quote(username) || ' ' || quote(ip_address) || ' ' || quote(expires_at_utc) || ' ' "
      "|| quote(expires_at) FROM ban_entries JOIN ban_link_sync ON ban_id = id");
  // A failed read counts as no row here, so it shows up as a mismatch in the comparison.
  if (!row.step().value_or(false)) {
    return "(none)";
  }
  return row.read_text(0).value_or("(unreadable)");
}

// The side without a mask stays absent instead of being set to "*", so turning it into the stored
// form is left to the writer under test.
LinkBanRow link_ban(const OneSidedBan& ban, std::int64_t expires_at) {
  return LinkBanRow{.admin = "op",
                    .reason = "spam",
                    .user_mask = ban.user,
                    .address_mask = ban.address,
                    .banned_at = 100,
                    .expires_at = expires_at};
}

// Every way a ban reaches the store, given the ban and its expiry (0: never); the
// writer's refusal, when it refuses. A linked server's dump drops a row it cannot store
// (and says so) instead of failing.
struct BanWriter {
  const char* name;
  std::function<std::expected<void, AccountStoreError>(AccountDatabase&, const OneSidedBan&,
                                                       std::int64_t)>
      write;
};

// An expiry of 0 is left out of the new ban, which is how insert_ban is told that the ban never
// ends. If a negative time has no text form, an empty text is passed on, so that the refusal still
// comes from insert_ban.
std::expected<void, AccountStoreError> write_new_ban(AccountDatabase& db, const OneSidedBan& ban,
                                                     std::int64_t expires_at) {
  NewBan made = new_ban(1, ban.user, ban.address);
  if (expires_at != 0) {
    made.expires_at = expires_at;
    made.expires_at_utc = format_utc_timestamp(expires_at).value_or("");
  }
  return insert_ban(db.database(), made);
}

const std::vector<BanWriter> kBanWriters{
    {"a ban command", write_new_ban},
    {"a ban command, changed to never expire",
     [](AccountDatabase& db, const OneSidedBan& ban, std::int64_t expires_at) {
       // The ban starts with a real expiry of 5000, so that the update to 0 has something to
       // change and must clear both expiry columns.
       if (auto added = write_new_ban(db, ban, 5000); !added) {
         return added;
       }
       // The target is put together from the masks as "Alice!" or "!10.0.0.*". The empty last
       // argument leaves the reason alone.
       auto updated = update_ban(db.database(), ban.user.value_or("") + "!" +
                                                    ban.address.value_or(""), expires_at, {});
       // The changed ban is dropped and only success or the error is kept, so that all writers
       // have the same return type.
       return updated ? std::expected<void, AccountStoreError>()
                      : std::unexpected(std::move(updated.error()));
     }},
    {"the import",
     [](AccountDatabase& db, const OneSidedBan& ban, std::int64_t expires_at) {
       const std::vector<LinkBanRow> rows{link_ban(ban, expires_at)};
       auto inserted = insert_imported_bans(db.database(), rows);
       return inserted ? std::expected<void, AccountStoreError>()
                       : std::unexpected(std::move(inserted.error()));
     }},
    {"the selected import",
     [](AccountDatabase& db, const OneSidedBan& ban, std::int64_t expires_at) {
       const std::vector<LinkBanRow> rows{link_ban(ban, expires_at)};
       auto written = write_selected_bans(db.connection(), rows, {});
       // This writer has an error type of its own, so the store error inside it is taken out for
       // the comparison.
       return written ? std::expected<void, AccountStoreError>()
                      : std::unexpected(std::move(written.error().store));
     }},
    {"a linked server's dump",
     [](AccountDatabase& db, const OneSidedBan& ban, std::int64_t expires_at) {
       LinkSyncDump dump;
       dump.bans = std::vector<LinkBanRow>{link_ban(ban, expires_at)};
       // The deadline lies an hour ahead, so that it cannot pass while the test runs.
       return testing::store_link_sync_dump(db.database(), std::move(dump),
                                   LinkSyncDeadline{std::chrono::steady_clock::now() + 1h});
     }},
};

// Runs each writer with each kind of ban, first with an expiry of 0 and then with -1. The stored
// text must be the same whichever writer ran, or a later comparison of masks would treat the same
// ban as two.
TEST(BanStore, EveryWriterStoresANamelessSideAndANeverEndingBanInOneForm) {
  for (const BanWriter& writer : kBanWriters) {
    for (const OneSidedBan& ban : kOneSidedBans) {
      SCOPED_TRACE(std::string(writer.name) + ", " + ban.stored);
      AccountDatabase db;
      const auto written = writer.write(db, ban, 0);
      ASSERT_TRUE(written.has_value()) << error_debug(written.error());
      EXPECT_EQ(stored_form(db), ban.stored);

      // A negative expiry is refused, or dropped from a dump: no such ban is stored.
      AccountDatabase refused;
      std::vector<std::string> lines;
      // The sink writes into lines, so it is declared after it and is destroyed first.
      const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
      const auto negative = writer.write(refused, ban, -1);
      // Success with a negative expiry is accepted only together with the line that reports one
      // dropped row. A writer that accepted the ban in silence would fail here.
      if (negative) {
        EXPECT_EQ(lines, (std::vector<std::string>{"KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8024 "
                                                   "action=invalid-row count=1\n"}));
      } else {
        EXPECT_EQ(negative.error().kind, AccountErrorKind::InvalidAccountInput);
      }
      // Only negative expiries are counted, not rows. The writer that adds first and updates later
      // still leaves its ban with expiry 5000 after the update is refused.
      EXPECT_EQ(number(refused, "SELECT COUNT(*) FROM ban_link_sync WHERE expires_at < 0"), 0);
    }
  }
}

// The two forms a stored database may hold for a side that names nothing and a ban that
// never expires: NULL (written by earlier imports) and "*" with 0 (every writer now).
TEST(BanStore, BothReadersReadBothStoredFormsAlike) {
  struct Form {
    const char* name;
    const char* nothing; // a side that names nothing
    const char* never;   // an expiry that never comes
  };
  const Form forms[] = {{"NULL", "NULL", "NULL"}, {"'*' and 0", "'*'", "0"}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    AccountDatabase db;
    // Plain SQL is needed here, since insert_ban would turn NULL into the newer form. The side
    // that names nothing and the expiry are pasted in without quotes, so NULL stays a real NULL.
    const auto store = [&](unsigned char n, const std::string& user, const std::string& address) {
      db.exec(fmt::format("INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, "
                          "reason) VALUES ({}, {}, {}, '1970-01-01T00:01:40Z', 'spam')",
                          blob_literal(test_id(n)), user, address));
      db.exec(fmt::format("INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at) "
                          "VALUES ({}, 'op', 100, {})",
                          blob_literal(test_id(n)), form.never));
    };
    store(1, "'alice'", form.nothing);
    store(2, form.nothing, "'10.0.0.*'");
    // This list is what the second reader works on, so one set of rows feeds both readers.
    const auto for_link = list_active_bans_for_link(db.database(), 100, 1000);
    ASSERT_TRUE(for_link.has_value()) << error_debug(for_link.error());
    struct Login {
      const char* user;
      const char* address;
      std::optional<unsigned char> ban;
    };
    // The last two logins must match nothing: neither a NULL side nor a "*" side may turn a ban on
    // one name or network into a ban on everybody.
    const Login logins[] = {{"ALICE", "8.8.8.8", 1},
                            {"bob", "10.0.0.7", 2},
                            {"bob", "8.8.8.8", std::nullopt},
                            {"*", "*", std::nullopt}};
    for (const Login& login : logins) {
      SCOPED_TRACE(std::string(login.user) + " from " + login.address);
      const auto stored = match_active_ban(db.database(), login.user, login.address, 1000);
      ASSERT_TRUE(stored.has_value()) << error_debug(stored.error());
      const std::optional<LinkBanRow> snapshot =
          find_matching_ban(for_link->rows, login.user, login.address, 1000);
      ASSERT_EQ(stored->has_value(), login.ban.has_value());
      ASSERT_EQ(snapshot.has_value(), login.ban.has_value());
      if (login.ban) {
        EXPECT_EQ((*stored)->id, test_id(*login.ban));
        // What operators and linked servers are shown is one form, whichever reader.
        EXPECT_EQ(applied_ban_row(**stored), *snapshot);
        EXPECT_EQ(snapshot->expires_at, 0);
        EXPECT_EQ(snapshot->user_mask, login.ban == 1 ? "alice" : "*");
        EXPECT_EQ(snapshot->address_mask, login.ban == 1 ? "*" : "10.0.0.*");
      }
    }
  }
}

// A ban with a negative expiry is one no writer stores (a damaged row, or a peer's):
// both readers skip it with one line each time it would have applied, and the check goes
// on to the next ban; the login is never failed by it.
TEST(BanStore, BothReadersSkipANegativeExpiryWithALine) {
  AccountDatabase db;
  add(db, new_ban(1, "alice", std::nullopt));
  add(db, new_ban(2, std::nullopt, "10.0.0.1"));
  // insert_ban refuses a negative expiry, so the ban is stored as a good one and changed
  // afterwards.
  db.exec(fmt::format("UPDATE ban_link_sync SET expires_at = -5 WHERE ban_id = {}",
                      blob_literal(test_id(1))));
  // The same two bans as in the database, in the same order. Their unused masks are left absent,
  // yet the logged line must show "*" for them, as it does for the stored ban.
  const std::vector<LinkBanRow> snapshot{
      LinkBanRow{.admin = "op", .user_mask = "alice", .banned_at = 100, .expires_at = -5},
      LinkBanRow{.admin = "op", .address_mask = "10.0.0.1", .banned_at = 100}};
  const std::string skipped =
      "KESTRUM_BAN_SKIPPED negative-expiry user_mask=alice address_mask=* expires_at=-5\n";
  struct Login {
    const char* address;
    std::optional<unsigned char> ban;
  };
  for (const Login login : {Login{"10.0.0.1", 2}, Login{"8.8.8.8", std::nullopt}}) {
    SCOPED_TRACE(login.address);
    std::vector<std::string> lines;
    const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
    const auto stored = match_active_ban(db.database(), "alice", login.address, 1000);
    ASSERT_TRUE(stored.has_value()) << error_debug(stored.error());
    EXPECT_EQ(stored->has_value() ? std::optional((*stored)->id) : std::nullopt,
              login.ban ? std::optional(test_id(*login.ban)) : std::nullopt);
    const std::optional<LinkBanRow> found =
        find_matching_ban(snapshot, "alice", login.address, 1000);
    EXPECT_EQ(found.has_value(), login.ban.has_value());
    // Two equal lines are expected, one from each reader, so neither may stay silent or word it
    // differently.
    EXPECT_EQ(lines, (std::vector<std::string>{skipped, skipped}));
  }
  // A user the damaged ban does not name hears nothing of it.
  std::vector<std::string> lines;
  const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  const auto bob = match_active_ban(db.database(), "bob", "8.8.8.8", 1000);
  EXPECT_TRUE(bob.has_value() && !bob->has_value());
  EXPECT_EQ(find_matching_ban(snapshot, "bob", "8.8.8.8", 1000), std::nullopt);
  EXPECT_TRUE(lines.empty());
}

// An expiry of 0 means never, and an absent or empty reason keeps the old one. The update gives no
// value when nothing differs or no ban has that pair; neither is an error. Otherwise it returns
// the changed ban with a flag for each part that changed. After each case the whole row is
// compared, so a refused or empty update must leave it untouched.
TEST(BanStore, UpdateBan) {
  struct Case {
    const char* name;
    std::string target;
    std::int64_t expiry;
    std::optional<std::string> reason;
    std::optional<BanUpdate> update; // the expected outcome when no error
    std::optional<AccountErrorKind> error;
    std::string stored; // ban 1 afterwards
  };
  const BanRecord ban{test_id(1), "alice", "*", "op", 100, 0, 0, "", 0, "spam"};
  const std::string unchanged = "'alice' '*' 1970-01-01T00:01:40Z NULL spam op 100 0 0 '' 0";
  // Builds the expected outcome from the stored ban, with a new expiry and reason and the two
  // flags.
  auto changed = [&ban](std::int64_t expiry, std::string reason, bool expiry_changed,
                        bool reason_changed) {
    BanRecord record = ban;
    record.expires_at = expiry;
    record.reason = std::move(reason);
    return BanUpdate{record, expiry_changed, reason_changed};
  };
  // An expiry of 1000 must appear in both columns, as 1000 and as 00:16:40. The value 253402300800
  // is the first second of the year 10000, one past the last time that a four-digit year can hold.
  const std::vector<Case> cases{
      {"nothing new", "alice", 0, std::nullopt, std::nullopt, std::nullopt, unchanged},
      {"empty reason", "alice", 0, "", std::nullopt, std::nullopt, unchanged},
      {"same reason", "alice", 0, "spam", std::nullopt, std::nullopt, unchanged},
      {"no such ban", "bob", 1000, "x", std::nullopt, std::nullopt, unchanged},
      {"new expiry", "ALICE!", 1000, "", changed(1000, "spam", true, false), std::nullopt,
       "'alice' '*' 1970-01-01T00:01:40Z '1970-01-01T00:16:40Z' spam op 100 1000 0 '' 0"},
      {"new reason", "alice", 0, "flood", changed(0, "flood", false, true), std::nullopt,
       "'alice' '*' 1970-01-01T00:01:40Z NULL flood op 100 0 0 '' 0"},
      {"both", "alice", 1000, "flood", changed(1000, "flood", true, true), std::nullopt,
       "'alice' '*' 1970-01-01T00:01:40Z '1970-01-01T00:16:40Z' flood op 100 1000 0 '' 0"},
      {"negative expiry", "alice", -5, std::nullopt, std::nullopt,
       AccountErrorKind::InvalidAccountInput, unchanged},
      {"expiry beyond 9999", "alice", 253402300800, std::nullopt, std::nullopt,
       AccountErrorKind::InvalidAccountInput, unchanged},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    add(db, new_ban(1, "alice", std::nullopt));
    const std::int64_t revision = bans_revision(db);
    const auto updated = update_ban(db.database(), c.target, c.expiry, c.reason);
    if (c.error) {
      ASSERT_FALSE(updated.has_value()) << c.name;
      EXPECT_EQ(updated.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(updated.has_value()) << c.name << ": " << error_debug(updated.error());
      EXPECT_EQ(*updated, c.update) << c.name;
    }
    EXPECT_EQ(stored_ban(db, 1), c.stored) << c.name;
    // The revision may move only when the update returned a change, so a call that changed nothing
    // does not make readers load the bans again.
    EXPECT_EQ(bans_revision(db) != revision, c.update.has_value()) << c.name;
  }
}

// Ban 2 has the same user but also an address, so it is another pair and must survive. The rows
// removed are returned in the order they were stored.
TEST(BanStore, DeleteBanRemovesEveryBanWithThePair) {
  AccountDatabase db;
  add(db, new_ban(1, "alice", std::nullopt));
  add(db, new_ban(2, "alice", "10.0.0.1"));
  // A row written before masks were normalised, in capitals: still the same pair.
  db.exec(fmt::format("INSERT INTO ban_entries (id, username, banned_at_utc, reason) VALUES ({}, "
                      "'ALICE', 'x', 'old')",
                      blob_literal(test_id(3))));
  db.exec(fmt::format("INSERT INTO ban_link_sync (ban_id, admin, banned_at) VALUES ({}, 'op', 5)",
                      blob_literal(test_id(3))));

  const auto none = delete_ban(db.database(), "bob");
  ASSERT_TRUE(none.has_value()) << error_debug(none.error());
  // A pair without a ban gives an empty list, not an error.
  EXPECT_TRUE(none->empty());

  const auto deleted = delete_ban(db.database(), " Alice ");
  ASSERT_TRUE(deleted.has_value()) << error_debug(deleted.error());
  ASSERT_EQ(deleted->size(), 2u);
  EXPECT_EQ((*deleted)[0].id, test_id(1));
  EXPECT_EQ((*deleted)[1].id, test_id(3));
  // The stored mask is normalised only for the comparison. The returned record holds the text as
  // it was in the row.
  EXPECT_EQ((*deleted)[1].user_mask, "ALICE");
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries"), 1);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_link_sync"), 1); // cascaded
}

TEST(BanStore, RecordBanAttempt) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> address;
    std::string using_value;
  };
  const std::vector<Case> cases{
      {std::nullopt, "10.0.0.1", "'bob'"}, // an address ban records who came
      {"bob", std::nullopt, "'10.0.0.2'"}, // a name ban records from where
      {"bob", "10.0.0.3", "'bob'"},        // both: the name
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    add(db, new_ban(1, c.user, c.address));
    ASSERT_TRUE(record_ban_attempt(db.database(), test_id(1), "bob", "10.0.0.2", 500));
    // A second attempt must add to the count and replace the time: two tries, last at 700.
    ASSERT_TRUE(record_ban_attempt(db.database(), test_id(1), "bob", "10.0.0.2", 700));
    EXPECT_EQ(number(db, "SELECT tries FROM ban_link_sync"), 2);
    EXPECT_EQ(number(db, "SELECT last_attempt FROM ban_link_sync"), 700);
    // The comparison is done in SQL, which gives 1 when the stored text equals the expected
    // literal.
    EXPECT_EQ(number(db, fmt::format("SELECT using_value = {} FROM ban_link_sync", c.using_value)),
              1);
  }

  AccountDatabase db;
  add(db, new_ban(1, "bob", std::nullopt));
  const auto missing = record_ban_attempt(db.database(), test_id(9), "bob", "10.0.0.2", 500);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AccountErrorKind::Storage);
  // An unknown id is reported as a storage error that says no row was there, so a caller can tell
  // it from a failing database.
  EXPECT_TRUE(is_no_rows(missing.error().storage));
  const auto negative = record_ban_attempt(db.database(), test_id(1), "bob", "10.0.0.2", -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind, AccountErrorKind::InvalidAccountInput);
  // Neither failed call may have counted an attempt on the ban that does exist.
  EXPECT_EQ(number(db, "SELECT tries FROM ban_link_sync"), 0);
}

} // namespace
} // namespace kestrum::testing
