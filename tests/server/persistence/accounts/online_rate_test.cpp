#include "persistence/accounts/online_rate.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;
using testing::CapturedLines;

void store_online_rate_section(AccountDatabase& db, std::string_view text) {
  Statement statement = db.prepare(
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
      "('user_online_rate', 1, ?1, '2020-01-01T00:00:00.000Z', 'test')");
  ASSERT_TRUE(statement.bind_all(text).has_value());
  ASSERT_TRUE(statement.run().has_value());
}

constexpr std::string_view kOnlineRateDegraded =
    "KESTRUM_ONLINE_RATE_SETTINGS_DEGRADED error_id=invalid-document\n";

struct OnlineRateWindowCase {
  std::string name;
  std::optional<std::string> stored; // none: no row
  std::uint32_t days;
  bool degraded;
};

TEST(OnlineRateSettings, ReadsTheWindowOrFallsBackToSevenDays) {
  const std::vector<OnlineRateWindowCase> cases{
      {"no row", std::nullopt, 7, false},
      {"empty object", "{}", 7, false},
      {"null", R"({"timeConstantDays":null})", 7, false},
      {"set", R"({"timeConstantDays":30})", 30, false},
      {"largest", R"({"timeConstantDays":4294967295})", 4294967295U, false},
      {"foreign key skipped", R"({"timeConstantDays":3,"note":{"x":[1]}})", 3, false},
      {"one-element array", "[2]", 2, false},
      {"zero", R"({"timeConstantDays":0})", 7, true},
      {"negative", R"({"timeConstantDays":-1})", 7, true},
      {"past u32", R"({"timeConstantDays":4294967296})", 7, true},
      {"fraction", R"({"timeConstantDays":1.5})", 7, true},
      {"empty array", "[]", 7, true},
      {"repeated key", R"({"timeConstantDays":1,"timeConstantDays":2})", 7, true},
      {"not JSON", "{", 7, true},
  };
  for (const OnlineRateWindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDatabase db;
    if (c.stored) {
      store_online_rate_section(db, *c.stored);
    }
    CapturedLines captured;
    EXPECT_EQ(load_online_rate_settings(db.connection()), c.days);
    EXPECT_EQ(captured.lines, c.degraded
                                  ? std::vector<std::string>{std::string(kOnlineRateDegraded)}
                                  : std::vector<std::string>{});
  }
}

TEST(OnlineRateSettings, SqlFunctionChecksEveryArgumentBeforeANull) {
  AccountDatabase db;
  ASSERT_TRUE(register_online_rate_function(db.connection(), 86400, 1));
  const auto single = [&db](const std::string& arguments) -> std::string {
    auto statement = db.connection().prepare("SELECT kestrum_online_rate(" + arguments + ")");
    if (!statement) {
      return "prepare failed";
    }
    auto row = statement->step();
    if (!row) {
      return "error";
    }
    auto value = statement->read_optional_double(0);
    return value && *value ? std::to_string(**value) : "NULL";
  };
  EXPECT_EQ(single("0.5, 1, 0"), std::to_string(0.5 * std::exp(-1.0) + (1.0 - std::exp(-1.0))));
  EXPECT_EQ(single("0.2, 0, 90000"), std::to_string(0.2));
  EXPECT_EQ(single("NULL, 1, 0"), "NULL");
  EXPECT_EQ(single("NULL, NULL, NULL"), "NULL");
  EXPECT_EQ(single("1, NULL, 5"), "NULL");
  EXPECT_EQ(single("NULL, 1, 'x'"), "error");
  EXPECT_EQ(single("NULL, 1.0, 5"), "error");
  EXPECT_EQ(single("x'00', NULL, 5"), "error");
}

} // namespace
} // namespace kestrum
