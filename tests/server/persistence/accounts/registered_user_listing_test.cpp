#include "persistence/accounts/registered_user_listing.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/accounts/online_rate.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::testing {
namespace {

// Accounts 1 to 5: alice, alicia, alison (one shared prefix), bob, Bobby; and a
// deregistered "alien".
class RegisteredUserListingTest : public ::testing::Test {
protected:
  RegisteredUserListingTest() {
    const char* names[] = {"alice", "alicia", "alison", "bob", "Bobby"};
    unsigned char n = 1;
    for (const char* name : names) {
      db.add_account(n++, name);
    }
    db.add_account(9, "alien", /*present=*/false);
  }

  std::vector<std::string> names(const RegisteredUserPage& page) {
    std::vector<std::string> out;
    for (const RegisteredUserPageRow& row : page.rows) {
      out.push_back(row.username);
    }
    return out;
  }

  RegisteredUserPage list(RegisteredUserListRequest request) {
    auto page = list_registered_users(db.database(), request);
    if (!page) {
      ADD_FAILURE() << error_debug(page.error());
      return {};
    }
    return std::move(*page);
  }

  void set_column(unsigned char n, const std::string& assignment) {
    db.exec(fmt::format("UPDATE user_link_sync SET {} WHERE user_id = {}", assignment,
                        blob_literal(test_id(n))));
  }

  AccountDatabase db;
};

TEST_F(RegisteredUserListingTest, KeysetPagesContinueRightAfterTheirLastRow) {
  RegisteredUserListRequest request;
  request.page_size = 1;
  request.search = "  ALI ";
  std::vector<std::string> seen;
  for (int page_number = 0; page_number < 4; ++page_number) {
    const RegisteredUserPage page = list(request);
    EXPECT_EQ(page.total, 3U); // the deregistered alien is never counted
    EXPECT_TRUE(page.revision_token.starts_with("users:")) << page.revision_token;
    ASSERT_LE(page.rows.size(), 2U); // one row and the one that tells more follow
    if (page.rows.empty()) {
      break;
    }
    seen.push_back(page.rows[0].username);
    request.cursor = page.rows[0].cursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"alice", "alicia", "alison"}));

  // A cursor holding only the key and a NUL starts at the first row of that key.
  request.cursor = std::string("alicia") + '\0';
  request.page_size = 0;
  EXPECT_EQ(names(list(request)), (std::vector<std::string>{"alicia", "alison"}));
}

TEST_F(RegisteredUserListingTest, OffsetCursorsAndPageSizes) {
  RegisteredUserListRequest request;
  request.direction = ListingDirection::Ascending;
  request.sort_key = "username";
  request.page_size = 3;
  const std::vector<std::string> first = names(list(request));
  EXPECT_EQ(first, (std::vector<std::string>{"alice", "alicia", "alison", "bob"}));
  for (const char* nothing_skipped : {"-5", "0", "+0"}) {
    request.cursor = nothing_skipped;
    EXPECT_EQ(names(list(request)), first) << nothing_skipped;
  }
  request.cursor = "+3";
  EXPECT_EQ(names(list(request)), (std::vector<std::string>{"bob", "Bobby"}));
  const RegisteredUserPage skipped = list(request);
  ASSERT_EQ(skipped.rows.size(), 2U);
  EXPECT_EQ(skipped.rows[0].cursor, "4"); // its position in the whole result
  request.cursor.reset();
  request.page_size = 0;
  const RegisteredUserPage everyone = list(request);
  EXPECT_EQ(everyone.rows.size(), 5U);
  EXPECT_EQ(everyone.total, 5U); // without a search too, the deregistered alien is not counted
}

TEST_F(RegisteredUserListingTest, RequestsTheListingCannotServeAreRefused) {
  struct Case {
    const char* what;
    ListingDirection direction;
    const char* sort_key;
    std::optional<std::string> cursor;
  };
  const Case cases[] = {
      {"an upper-case sort key", ListingDirection::Ascending, "IP", std::nullopt},
      {"an unknown sort key", ListingDirection::Descending, "name", std::nullopt},
      {"an offset that is not a number", ListingDirection::Ascending, "level", "1x"},
      {"a sign alone", ListingDirection::Ascending, "level", "-"},
      {"a keyset cursor without NUL", ListingDirection::Unsorted, "", "alice"},
  };
  for (const Case& c : cases) {
    RegisteredUserListRequest request;
    request.direction = c.direction;
    request.sort_key = c.sort_key;
    request.cursor = c.cursor;
    const auto page = list_registered_users(db.database(), request);
    ASSERT_FALSE(page) << c.what;
    EXPECT_EQ(page.error().kind, AccountStoreError::Kind::InvalidSchema) << c.what;
  }
}

TEST_F(RegisteredUserListingTest, VisitsNeverMadeSortFirstAscendingAndLastDescending) {
  set_column(2, "last_seen = 0");
  set_column(4, "last_seen = 5000");
  set_column(5, "last_seen = 3000");
  RegisteredUserListRequest request;
  request.sort_key = "visit";
  request.direction = ListingDirection::Ascending;
  EXPECT_EQ(names(list(request)),
            (std::vector<std::string>{"alicia", "alice", "alison", "Bobby", "bob"}));
  request.direction = ListingDirection::Descending;
  EXPECT_EQ(names(list(request)),
            (std::vector<std::string>{"bob", "Bobby", "alice", "alison", "alicia"}));
}

TEST_F(RegisteredUserListingTest, OffsetPagesOfEverySortWalkOneOrderWithTiesByName) {
  // Two pairs of equal values and one distinct value per column: ties fall back to the name.
  set_column(1, "uploads = 7, downloads = 1, last_seen = 40, last_ipv4 = 2");
  set_column(2, "uploads = 7, downloads = 1, last_seen = 40, last_ipv4 = 2");
  set_column(4, "uploads = 1, downloads = 9, last_seen = 10, last_ipv4 = 1");
  set_column(5, "uploads = 1, downloads = 9, last_seen = 10, last_ipv4 = 1");
  for (const char* key :
       {"ip", "rate", "level", "visit", "points", "uploads", "username", "downloads"}) {
    for (const ListingDirection direction :
         {ListingDirection::Ascending, ListingDirection::Descending}) {
      RegisteredUserListRequest request;
      request.sort_key = key;
      request.direction = direction;
      const std::vector<std::string> whole = names(list(request));
      ASSERT_EQ(whole.size(), 5U) << key;
      // Pages of two at every offset are windows onto the same order.
      request.page_size = 2;
      for (std::size_t offset = 0; offset < whole.size(); ++offset) {
        request.cursor = std::to_string(offset);
        std::vector<std::string> page = names(list(request));
        const std::size_t expected = std::min<std::size_t>(3, whole.size() - offset);
        ASSERT_EQ(page.size(), expected) << key << " at " << offset;
        EXPECT_TRUE(std::equal(page.begin(), page.end(), whole.begin() + offset))
            << key << " at " << offset;
      }
      // Every account has level 1: the name order decides in both directions.
      if (std::string_view(key) == "level") {
        EXPECT_EQ(whole, (std::vector<std::string>{"alice", "alicia", "alison", "bob", "Bobby"}));
      }
    }
  }
  RegisteredUserListRequest uploads;
  uploads.sort_key = "uploads";
  uploads.direction = ListingDirection::Descending;
  EXPECT_EQ(names(list(uploads)),
            (std::vector<std::string>{"alice", "alicia", "alison", "bob", "Bobby"}));
  uploads.direction = ListingDirection::Ascending;
  EXPECT_EQ(names(list(uploads)),
            (std::vector<std::string>{"bob", "Bobby", "alison", "alice", "alicia"}));
}

TEST(OnlineRate, TheStoredRateMovesTowardsTheCurrentState) {
  constexpr std::int64_t kRateDay = 86400;
  struct Case {
    const char* what;
    double rate;
    std::int64_t online;
    std::int64_t updated_at;
    double expected;
  };
  const double decay = std::exp(-1.0);
  const Case cases[] = {
      {"online for one window", 0.0, 1, 0, 1.0 - decay},
      {"offline for one window", 1.0, 0, 0, decay},
      {"already at its target", 1.0, 1, 0, 1.0},
      {"updated in the future", 0.5, 1, 10 * kRateDay, 0.5},
      {"long ago", 0.5, 0, std::numeric_limits<std::int64_t>::min(), 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(project_stored_online_rate(c.rate, c.online, c.updated_at, 7 * kRateDay, 7), c.expected,
                1e-12)
        << c.what;
  }
}

TEST_F(RegisteredUserListingTest, RatesComeFromTheSqlFunctionWithTheStoredWindow) {
  const std::int64_t now = std::time(nullptr);
  // alice has been online for a day at rate 0; bob offline for a day at rate 1.
  db.exec(fmt::format("INSERT INTO user_online_rates VALUES ({}, 0.0, 1, {}), ({}, 1.0, 0, {})",
                      blob_literal(test_id(1)), now - 86400, blob_literal(test_id(4)),
                      now - 86400));
  db.exec("INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
          "VALUES ('user_online_rate', 1, '{\"timeConstantDays\":1}', '2026-01-01T00:00:00.000Z', "
          "'test')");
  RegisteredUserListRequest request;
  request.sort_key = "rate";
  request.direction = ListingDirection::Descending;
  const RegisteredUserPage page = list(request);
  ASSERT_EQ(page.rows.size(), 5U);
  EXPECT_EQ(page.rows[0].username, "alice");
  EXPECT_EQ(page.rows[1].username, "bob");
  ASSERT_TRUE(page.rows[0].online_rate && page.rows[1].online_rate);
  EXPECT_NEAR(*page.rows[0].online_rate, 1.0 - std::exp(-1.0), 1e-3);
  EXPECT_NEAR(*page.rows[1].online_rate, std::exp(-1.0), 1e-3);
  EXPECT_FALSE(page.rows[2].online_rate); // no rate row: NULL, sorted last

  // An unusable window is reported once and the default of seven days applies.
  db.exec("UPDATE app_settings SET json_value = '{\"timeConstantDays\":0}' WHERE section = "
          "'user_online_rate'");
  testing::CapturedLines lines;
  const RegisteredUserPage fallback = list(request);
  EXPECT_EQ(lines.lines, (std::vector<std::string>{
                               "KESTRUM_ONLINE_RATE_SETTINGS_DEGRADED error_id=invalid-document\n"}));
  // Over seven days bob has lost less than alice has gained: bob comes first now.
  ASSERT_EQ(names(fallback)[0], "bob");
  ASSERT_TRUE(fallback.rows[0].online_rate && fallback.rows[1].online_rate);
  EXPECT_NEAR(*fallback.rows[0].online_rate, std::exp(-1.0 / 7), 1e-3);
  EXPECT_NEAR(*fallback.rows[1].online_rate, 1.0 - std::exp(-1.0 / 7), 1e-3);
}

} // namespace
} // namespace kestrum::testing
