#include "persistence/access/ban_lists.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

void add(AccountDatabase& db, unsigned char n, std::optional<std::string> user,
         std::optional<std::string> address, std::int64_t banned_at = 100,
         std::optional<std::int64_t> expires_at = std::nullopt) {
  NewBan ban{
      .id = test_id(n),
      .username = std::move(user),
      .ip_address = std::move(address),
      .admin = "op",
      .reason = "spam",
      .banned_at = banned_at,
      .banned_at_utc = format_utc_timestamp(banned_at).value(),
      .expires_at = expires_at,
  };
  if (expires_at && *expires_at != 0) {
    ban.expires_at_utc = format_utc_timestamp(*expires_at).value();
  }
  const auto added = insert_ban(db.database(), ban);
  ASSERT_TRUE(added.has_value()) << error_debug(added.error());
}

template <class T>
std::optional<AccountStoreError> error_of(const std::expected<T, AccountStoreError>& result) {
  if (result) {
    return std::nullopt;
  }
  return result.error();
}

std::vector<std::string> ids(const std::vector<BanRecord>& bans) {
  std::vector<std::string> out;
  for (const BanRecord& ban : bans) {
    out.push_back(ban.id);
  }
  return out;
}

std::vector<std::string> test_ids(std::initializer_list<unsigned char> numbers) {
  std::vector<std::string> out;
  for (const unsigned char n : numbers) {
    out.push_back(test_id(n));
  }
  return out;
}

TEST(BanLists, ExpiryBoundaries) {
  struct Case {
    std::int64_t now;
    std::vector<std::string> active;
    bool alice_banned;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases{
      // A ban that expires this very second is still in force.
      {500, test_ids({1, 2, 3}), true, {}},
      {501, test_ids({2, 3}), false, test_ids({1})},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    add(db, 1, "alice", std::nullopt, 100, 500);
    add(db, 2, "bob", std::nullopt);           // no expiry stored
    add(db, 3, "carol", std::nullopt, 100, 0); // expiry 0: never
    const auto active = list_active_bans(db.database(), c.now);
    ASSERT_TRUE(active.has_value()) << error_debug(active.error());
    EXPECT_EQ(ids(*active), c.active) << c.now;
    const auto match = match_active_ban(db.database(), "alice", "10.9.9.9", c.now);
    EXPECT_EQ(match.value().has_value(), c.alice_banned) << c.now;
    EXPECT_EQ(list_bans_page(db.database(), std::nullopt, 10, c.now).value().total,
              static_cast<std::int64_t>(c.active.size()))
        << c.now;

    const auto removed = remove_expired_bans(db.database(), c.now);
    ASSERT_TRUE(removed.has_value()) << error_debug(removed.error());
    EXPECT_EQ(ids(*removed), c.removed) << c.now;
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries"),
              static_cast<std::int64_t>(c.active.size()));
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_link_sync"),
              static_cast<std::int64_t>(c.active.size()));
  }
}

TEST(BanLists, RemoveExpiredBansInBannedAtOrderOrNotAtAll) {
  AccountDatabase db;
  add(db, 5, "e", std::nullopt, 20, 30);
  add(db, 4, "d", std::nullopt, 10, 30);
  add(db, 3, "c", std::nullopt, 10, 30);
  add(db, 1, "a", std::nullopt, 1, 0);
  // A broken ban among the expired ones stops the run before anything is deleted.
  db.exec(fmt::format("UPDATE ban_link_sync SET tries = -1 WHERE ban_id = {}",
                      blob_literal(test_id(4))));
  const auto refused = remove_expired_bans(db.database(), 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountErrorKind::InvalidSchema);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries"), 4);

  db.exec("UPDATE ban_link_sync SET tries = 0");
  const auto removed = remove_expired_bans(db.database(), 100);
  ASSERT_TRUE(removed.has_value()) << error_debug(removed.error());
  EXPECT_EQ(ids(*removed), test_ids({3, 4, 5}));
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries"), 1);
}

// Two logins that both find the same expired bans: only one of them removes (and so
// announces) them. Here the other party removes them while holding the write lock; the
// call waits for the lock and then finds nothing left to remove.
TEST(BanLists, BansRemovedMeanwhileAreNotAnsweredTwice) {
  AccountDatabase db;
  add(db, 1, "a", std::nullopt, 10, 30);
  db.exec("BEGIN IMMEDIATE");
  db.exec(fmt::format("DELETE FROM ban_entries WHERE id = {}", blob_literal(test_id(1))));
  std::optional<std::expected<std::vector<BanRecord>, AccountStoreError>> removed;
  std::thread other([&] { removed.emplace(remove_expired_bans(db.database(), 100)); });
  // Give the call time to read the (still committed) ban before the deletion commits;
  // whichever comes first, the answer must be the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  db.exec("COMMIT");
  other.join();
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(removed->has_value()) << error_debug(removed->error());
  EXPECT_TRUE((*removed)->empty());
}

TEST(BanLists, ListActiveBansForLinkCutsAtTheLimit) {
  AccountDatabase db;
  db.exec("INSERT INTO ban_entries (id, username, banned_at_utc, reason) WITH RECURSIVE c(n) AS "
          "(SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100) SELECT randomblob(16), 'u' || "
          "n, 'x', 'r' FROM c");
  db.exec("INSERT INTO ban_link_sync (ban_id, admin, banned_at) SELECT id, 'op', 1 FROM "
          "ban_entries");
  add(db, 1, "expired", std::nullopt, 1, 2); // not sent, so not counted

  const auto all = list_active_bans_for_link(db.database(), 100, 10);
  ASSERT_TRUE(all.has_value()) << error_debug(all.error());
  EXPECT_EQ(all->rows.size(), 100u);
  EXPECT_FALSE(all->cut);
  const auto over = list_active_bans_for_link(db.database(), 99, 10);
  ASSERT_TRUE(over.has_value()) << error_debug(over.error());
  EXPECT_EQ(over->rows.size(), 99u);
  EXPECT_EQ(over->rows.front().user_mask, std::optional<std::string>("u1")) << "the first bans in row order are kept";
  EXPECT_TRUE(over->cut);
}

TEST(BanLists, ListActiveBansForLinkRows) {
  struct Case {
    const char* name;
    std::string sync; // ban_link_sync values after ban_id
    std::optional<LinkBanRow> row;
  };
  const std::vector<Case> cases{
      {"complete", "'op', 100, 900, 150, 'bob', 2",
       LinkBanRow{"op", "bob", "flood", std::nullopt, "10.0.0.1", 100, 900, 150, 2}},
      {"no expiry", "'op', 100, NULL, 0, '', 0",
       LinkBanRow{"op", "", "flood", std::nullopt, "10.0.0.1", 100, 0, 0, 0}},
      {"no admin", "NULL, 100, NULL, 0, '', 0", std::nullopt},
      {"no banned-at", "'op', NULL, NULL, 0, '', 0", std::nullopt},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    db.exec(fmt::format("INSERT INTO ban_entries (id, ip_address, banned_at_utc, reason) VALUES "
                        "({}, '10.0.0.1', 'x', 'flood')",
                        blob_literal(test_id(1))));
    db.exec(fmt::format("INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at, "
                        "last_attempt, using_value, tries) VALUES ({}, {})",
                        blob_literal(test_id(1)), c.sync));
    const auto rows = list_active_bans_for_link(db.database(), 10, 500);
    if (c.row) {
      ASSERT_TRUE(rows.has_value()) << c.name << ": " << error_debug(rows.error());
      EXPECT_EQ(rows->rows, std::vector<LinkBanRow>{*c.row}) << c.name;
    } else {
      ASSERT_FALSE(rows.has_value()) << c.name;
      EXPECT_EQ(rows.error().kind, AccountErrorKind::InvalidSchema) << c.name;
    }
  }
}

TEST(BanLists, ListBansPage) {
  AccountDatabase db;
  add(db, 2, std::nullopt, "10.0.0.2");
  add(db, 1, "alice", std::nullopt, 100, 9000);
  add(db, 3, "expired", std::nullopt, 100, 200);
  add(db, 5, "eve", std::nullopt);
  add(db, 4, "dave", std::nullopt);
  const std::string tag = fmt::format(
      "bans:{}", number(db, "SELECT revision FROM admin_read_revisions WHERE scope = 'bans'"));
  auto hex = [](unsigned char n) { return fmt::format("5A{}{:02X}", std::string(28, '0'), n); };

  const auto first = list_bans_page(db.database(), std::nullopt, 2, 1000);
  ASSERT_TRUE(first.has_value()) << error_debug(first.error());
  EXPECT_EQ(first->total, 4);
  EXPECT_EQ(first->revision_tag, tag);
  ASSERT_EQ(first->rows.size(), 3u); // one beyond the limit: another page follows
  const BanPageRow alice{
      hex(1), test_id(1), "alice", "*", "1970-01-01T00:01:40Z", "1970-01-01T02:30:00Z", "spam"};
  EXPECT_EQ(first->rows[0], alice);
  EXPECT_EQ(first->rows[1].hex_id, hex(2));
  EXPECT_EQ(first->rows[2].hex_id, hex(4));

  const auto second = list_bans_page(db.database(), hex(2), 2, 1000);
  ASSERT_TRUE(second.has_value()) << error_debug(second.error());
  ASSERT_EQ(second->rows.size(), 2u);
  EXPECT_EQ(second->rows[0].hex_id, hex(4));
  EXPECT_EQ(second->rows[1].hex_id, hex(5));

  db.exec("INSERT INTO ban_entries (id, username, banned_at_utc, reason) VALUES (X'FF', 'x', 'x', "
          "'r')");
  const auto broken = list_bans_page(db.database(), std::nullopt, 10, 1000);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, AccountErrorKind::InvalidSchema);
}

TEST(BanLists, InsertImportedBans) {
  AccountDatabase db;
  add(db, 1, "alice", std::nullopt);
  const std::vector<LinkBanRow> imported{
      {.admin = "op", .user_mask = "Alice", .banned_at = 5},               // stored already
      {.admin = "op", .address_mask = " 2001:DB8::1/32 ", .banned_at = 5}, // normalised
      {.admin = "",
       .using_value = "10.0.0.9",
       .reason = "",
       .user_mask = "bob",
       .address_mask = "10.0.0.1",
       .banned_at = 100,
       .expires_at = 0,
       .last_attempt = 50,
       .tries = 3},
      {.admin = "op", .user_mask = "BOB", .address_mask = "10.0.0.1", .banned_at = 5}, // repeated
  };
  const auto inserted = insert_imported_bans(db.database(), imported);
  ASSERT_TRUE(inserted.has_value()) << error_debug(inserted.error());
  EXPECT_EQ(*inserted, 2u);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries"), 3);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries WHERE username = '*' AND ip_address = "
                      "'2001:db8::/32' AND banned_at_utc = '1970-01-01T00:00:05Z'"),
            1);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries JOIN ban_link_sync ON ban_id = id WHERE "
                      "username = 'bob' AND ip_address = '10.0.0.1' AND expires_at_utc IS NULL "
                      "AND reason = 'n/a' AND admin = '?' AND banned_at = 100 AND expires_at = 0 "
                      "AND last_attempt = 50 AND using_value = '10.0.0.9' AND tries = 3"),
            1);
  // New ids are version-4 UUIDs.
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries WHERE length(id) = 16 AND "
                      "substr(hex(id), 13, 1) = '4' AND substr(hex(id), 17, 1) IN ('8', '9', "
                      "'A', 'B')"),
            2);
}

TEST(BanLists, InsertImportedBansRefusesTheWholeBatch) {
  struct Case {
    const char* name;
    LinkBanRow bad;
  };
  const std::vector<Case> cases{
      {"negative banned-at", {.user_mask = "x", .banned_at = -1}},
      {"expiry beyond 9999", {.user_mask = "x", .expires_at = 253402300800}},
      {"negative tries", {.user_mask = "x", .tries = -1}},
      {"negative attempt", {.user_mask = "x", .last_attempt = -1}},
      {"names nothing", {.user_mask = " * ", .address_mask = "*.*"}},
      {"no masks", {}},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    const std::vector<LinkBanRow> batch{{.admin = "op", .user_mask = "good"}, c.bad};
    const auto inserted = insert_imported_bans(db.database(), batch);
    ASSERT_FALSE(inserted.has_value()) << c.name;
    EXPECT_EQ(inserted.error().kind, AccountErrorKind::InvalidAccountInput) << c.name;
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries"), 0) << c.name;
  }
}

TEST(BanLists, NegativeNowIsRefused) {
  AccountDatabase db;
  const Database& d = db.database();
  const std::vector<std::pair<const char*, std::function<std::optional<AccountStoreError>()>>>
      calls{
          {"list_active_bans", [&] { return error_of(list_active_bans(d, -1)); }},
          {"remove_expired_bans", [&] { return error_of(remove_expired_bans(d, -1)); }},
          {"list_active_bans_for_link",
           [&] { return error_of(list_active_bans_for_link(d, 5, -1)); }},
          {"list_bans_page", [&] { return error_of(list_bans_page(d, std::nullopt, 5, -1)); }},
      };
  for (const auto& [name, call] : calls) {
    const std::optional<AccountStoreError> error = call();
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->kind, AccountErrorKind::InvalidAccountInput) << name;
  }
}

TEST(BanLists, BanSyncRecordTarget) {
  struct Case {
    LinkBanRow row;
    std::string target;
  };
  const std::vector<Case> cases{
      {{.user_mask = "Alice"}, "alice!*"},
      {{.address_mask = "2001:DB8::1/32"}, "*!2001:db8::/32"},
      {{.user_mask = "", .address_mask = " 10.0.* "}, "*!10.0.*"},
      {{}, "*!*"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ban_sync_record_target(c.row), c.target);
  }
}

} // namespace
} // namespace kestrum::testing
