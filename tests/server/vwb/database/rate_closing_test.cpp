// Closing device rates at open, and what the exchange reads of the main database: the
// last-alive time, the time constant and users' online rates.

#include "vwb/database/rate_closing.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/support/captured_lines.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/database/main_database_rates.hpp"

namespace kestrum::testing::rate_closing_test {
namespace {

constexpr std::int64_t kLastAlive = 1'000'000;

struct DeviceState {
  double rate = 0;
  std::int64_t online = 0;
  std::int64_t settled = 0;
};

// The casts follow the order of the selected columns, and `.value()` throws when a column has
// another type or is NULL, so a broken row ends the test instead of reading as zeros.
DeviceState device_state(Connection& connection, std::int64_t id) {
  auto statement = connection.prepare(
      "SELECT online_rate, rate_online, rate_updated_at FROM backup_devices WHERE id = ?1");
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->bind_all(id).has_value());
  EXPECT_TRUE(statement->step_row().has_value());
  return {statement->read_double(0).value(), statement->read_int64(1).value(),
          statement->read_int64(2).value()};
}

// Each case gives device 1 a rate of 0.5 and a settled time, closes the rates at `now`, and checks
// the rate, the online flag and the new settled time. In the first case the device settled at
// 999000, the server was last alive at 1000000 and now is 1010000: 1000 seconds count as online,
// and the 10000 after them count neither way, though the settled time still moves to now.
TEST(VwbRateClosing, DevicesStayInTheirStateUntilTheServerWasLastAlive) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> last_alive;
    std::int64_t settled;
    std::int64_t now;
    std::int64_t online;
    double rate_after;
    std::int64_t settled_after;
  };
  // The rate closes in on its target by exp(-elapsed / time constant), here 1000 seconds against 7
  // days, which is 604800 seconds. From 0.5 that gives about 0.50083 when online, and about
  // 0.49917 when offline and falling towards 0.
  const double towards_one = 1 - 0.5 * std::exp(-1000.0 / 604800.0);
  // Without a last-alive time no span can be counted, so the rate stays at 0.5 while the settled
  // time moves on. When the clock went back, the settled time of 1000500 is later than now and is
  // kept, so that no span is counted twice. A last-alive time after now is cut to now: 1000000 -
  // 999000 leaves 1000 seconds, not 6000.
  const Case cases[] = {
      {"online until last alive", kLastAlive, kLastAlive - 1000, kLastAlive + 10000, 1, towards_one,
       kLastAlive + 10000},
      {"no metric bucket", std::nullopt, kLastAlive - 1000, kLastAlive + 10000, 1, 0.5,
       kLastAlive + 10000},
      {"offline moves towards 0", kLastAlive, kLastAlive - 1000, kLastAlive + 10000, 0,
       0.5 * std::exp(-1000.0 / 604800.0), kLastAlive + 10000},
      {"clock moved back", kLastAlive, kLastAlive + 500, kLastAlive + 100, 1, 0.5,
       kLastAlive + 500},
      {"last alive after now", kLastAlive + 5000, kLastAlive - 1000, kLastAlive, 1,
       1 - 0.5 * std::exp(-1000.0 / 604800.0), kLastAlive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    VwbConnection registry = testing::opened_registry(dir.path());
    Connection& connection = registry.raw();
    testing::seed_two_owners(connection);
    run_sql(connection, "UPDATE backup_devices SET online_rate = 0.5, rate_online = " +
                            std::to_string(c.online) +
                            ", rate_updated_at = " + std::to_string(c.settled) + " WHERE id = 1");
    const auto closed = close_device_rates(connection, c.now, c.last_alive, 7);
    ASSERT_TRUE(closed.has_value());
    // The result counts the devices that were online before the close, so it is 1 or 0 following
    // the flag set on device 1; an offline device is settled too but not counted.
    EXPECT_EQ(*closed, static_cast<std::uint64_t>(c.online));
    const DeviceState after = device_state(connection, 1);
    EXPECT_NEAR(after.rate, c.rate_after, 1e-12);
    EXPECT_EQ(after.online, 0);
    EXPECT_EQ(after.settled, c.settled_after);
  }
}

// A rate of 1 that moves towards 1 would stay 1 even if the row were closed, so it is the online
// flag, still 1, and the settled time, still 5, that show the row was passed over. The count of 0
// says the same.
TEST(VwbRateClosing, TheServersOwnParticipantKeepsItsRate) {
  testing::ScratchDir dir;
  VwbConnection registry = testing::opened_registry(dir.path());
  Connection& connection = registry.raw();
  run_sql(
      connection,
      "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at) "
      "VALUES (1, '!console-00', zeroblob(32), 1, 1);"
      "INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, online_rate, rate_online, "
      "rate_updated_at, storage_seen_at, created_at) VALUES (1, 1, zeroblob(16), 0, 1, 1, 5, 5, "
      "5)");
  EXPECT_EQ(close_device_rates(connection, 100, 50, 7).value(), 0U);
  const DeviceState after = device_state(connection, 1);
  EXPECT_EQ(after.rate, 1.0);
  EXPECT_EQ(after.online, 1);
  EXPECT_EQ(after.settled, 5);
}

// A main database with only the tables the exchange reads.
void make_main_database(const std::filesystem::path& path, const std::string& rows) {
  auto connection = Connection::open(path, 0x6).value(); // read-write, create
  run_sql(connection,
          "CREATE TABLE metric_buckets (bucket_start_utc INTEGER, bucket_width_seconds INTEGER);"
          "CREATE TABLE app_settings (section TEXT, json_value TEXT);"
          "CREATE TABLE users (id BLOB, username_key TEXT);"
          "CREATE TABLE user_online_rates (user_id BLOB, online_rate REAL, rate_online INTEGER, "
          "rate_updated_at INTEGER);" +
              rows);
}

TEST(VwbMainDatabaseRates, ReadsTheLastAliveTimeAndTheTimeConstant) {
  testing::ScratchDir dir;
  const auto main = dir.path() / "main.sqlite";
  make_main_database(
      main, "INSERT INTO metric_buckets VALUES (600, 60), (1200, 60), (86400, 3600);"
            "INSERT INTO app_settings VALUES ('user_online_rate', '{\"timeConstantDays\":3}');");
  // The last-alive time is the end of the latest 60-second bucket: 1200 + 60 = 1260. The bucket of
  // 3600 seconds ends later, at 90000, but is left out. The 3 is the timeConstantDays of the
  // settings row.
  EXPECT_EQ(read_rate_closing_inputs(main), (VwbRateClosingInputs{1260, 3}));
  EXPECT_EQ(online_rate_days(main), 3U);

  testing::CapturedLines captured;
  // A main database that cannot be opened does not fail these reads: the last-alive time is left
  // empty and the time constant falls back to 7 days. Three values are missing over the two calls,
  // yet two lines are logged, one for each stage.
  EXPECT_EQ(read_rate_closing_inputs(dir.path() / "none.sqlite"),
            (VwbRateClosingInputs{std::nullopt, 7}));
  EXPECT_EQ(online_rate_days(dir.path() / "none.sqlite"), 7U);
  ASSERT_EQ(captured.lines.size(), 2U);
  EXPECT_EQ(captured.lines[0], "KESTRUM_VWB_BACKUP_DEGRADED stage=last-alive error_id=sqlite "
                               "error=unable to open database file (code 14)\n");
  EXPECT_EQ(captured.lines[1], "KESTRUM_VWB_BACKUP_DEGRADED stage=time-constant error_id=sqlite "
                               "error=unable to open database file (code 14)\n");
}

TEST(VwbMainDatabaseRates, UsersRatesAreBroughtToNow) {
  testing::ScratchDir dir;
  const auto main = dir.path() / "main.sqlite";
  make_main_database(main, "INSERT INTO users VALUES (x'01', 'alice'), (x'02', 'bob');"
                           "INSERT INTO user_online_rates VALUES (x'01', 0.5, 1, 1000);");
  const std::vector<std::string> keys{"alice", "bob", "carol"};
  // Now is one time constant after alice's last update, as the settings table is empty and 7 days
  // apply. She was online, so her 0.5 becomes 1 - 0.5 / e, about 0.816, worked out for the answer
  // from the stored rate.
  const auto rates = read_user_online_rates(main, keys, 1000 + 7 * 86400);
  ASSERT_TRUE(rates.has_value()) << rates.error();
  ASSERT_EQ(rates->size(), 3U);
  EXPECT_NEAR(rates->at("alice"), 1 - 0.5 * std::exp(-1.0), 1e-12);
  // A user without a rate row and a name that is no user both get 0 and not a missing entry, so a
  // caller finds every name it asked for.
  EXPECT_EQ(rates->at("bob"), 0.0);
  EXPECT_EQ(rates->at("carol"), 0.0);
  // Unlike the time constant, the rates have no fallback: a main database that cannot be opened is
  // an error, so it cannot be mistaken for users who were never online.
  EXPECT_FALSE(read_user_online_rates(dir.path() / "none.sqlite", keys, 0).has_value());
}

} // namespace
} // namespace kestrum::testing::rate_closing_test
