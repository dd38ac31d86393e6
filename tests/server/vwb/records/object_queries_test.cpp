// Read-only queries over objects and fragments, and device online rates.

#include "vwb/records/object_queries.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/records/device_rates.hpp"

namespace kestrum::testing::object_queries_test {
namespace {

// Checks listings, sums and online rates read from the registry, and the device writes that move
// those rates. This first test opens a registry without seeding it, to show that totals over no
// rows come out as zeros; the rest use the seeded fixture below. Rate tests set the device columns
// with SQL and pass the current time in, so the expected decay can be computed exactly.
TEST(VwbObjectQueries, AnEmptyRegistryTotalsZero) {
  testing::ScratchDir dir;
  VwbConnection registry = testing::opened_registry(dir.path());
  EXPECT_EQ(vwb_records::usage_totals(registry).value(), (vwb_records::UsageTotals{0, 0, 0}));
}

class VwbObjectQueriesSeeded : public ::testing::Test {
protected:
  void SetUp() override { testing::seed_two_owners(registry_.raw()); }

  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
};

TEST_F(VwbObjectQueriesSeeded, PagesObjectsAfterAKey) {
  // The seeded object is removed because it would appear in alice's listing too. The new keys are
  // inserted as 3, 1, 2, so a listing in insertion order would fail.
  run_sql(registry_.raw(),
          "DELETE FROM backup_objects; INSERT INTO backup_objects (owner_id, object_key, "
          "kind, pc_id, size_bytes, required_count, created_at) VALUES "
          "(1, x'" +
              repeated_hex("03", 16) +
              "', 'private', zeroblob(16), 1, 0, 1), "
              "(1, x'" +
              repeated_hex("01", 16) +
              "', 'private', zeroblob(16), 1, 0, 1), "
              "(1, x'" +
              repeated_hex("02", 16) + "', 'private', zeroblob(16), 1, 0, 1)");
  // Reduces a page to its object keys. The after key is exclusive, and no key means the listing
  // starts at the beginning.
  auto keys = [&](std::optional<BackupKey16> after, std::uint64_t limit) {
    std::vector<BackupKey16> listed;
    const auto objects = vwb_records::list_objects(registry_, 1, after, limit).value();
    for (const auto& object : objects) {
      listed.push_back(object.object_key);
    }
    return listed;
  };
  EXPECT_EQ(keys(std::nullopt, 2), (std::vector<BackupKey16>{key16_of(1), key16_of(2)}));
  EXPECT_EQ(keys(key16_of(2), 2), (std::vector<BackupKey16>{key16_of(3)}));
  // The largest unsigned limit does not fit a signed SQLite integer, yet it must still return the
  // whole list.
  EXPECT_EQ(keys(std::nullopt, ~std::uint64_t{0}).size(), 3U);
}

TEST_F(VwbObjectQueriesSeeded, FragmentRatesAreBroughtToTheGivenTime) {
  // Bob's device went offline with rate 0.5 five days before now; the window is 5 days.
  const std::int64_t now = 10 * 86400;
  struct Case {
    const char* device;
    // Expected rate at now, not the stored one.
    double rate;
  };
  // In the first case 864000 - 432000 is 432000 seconds, one full window of 5 days, so 0.5 falls
  // to 0.5 / e, about 0.184. A rate of zero stays zero. The last case was updated after now, so no
  // time has passed and the rate is taken as stored.
  const Case cases[] = {
      {"online_rate = 0.5, rate_online = 0, rate_updated_at = 432000", 0.5 * std::exp(-1.0)},
      {"online_rate = 0.0, rate_online = 0, rate_updated_at = 0", 0.0},
      {"online_rate = 0.5, rate_online = 1, rate_updated_at = 9000000", 0.5},
  };
  // Absent fragments still get a rate here and are flagged, whereas present_fragments leaves them
  // out.
  run_sql(registry_.raw(), "UPDATE backup_fragments SET absent_at = 5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    run_sql(registry_.raw(),
            std::string("UPDATE backup_devices SET ") + c.device + " WHERE id = 2");
    const auto rates = vwb_records::fragment_rates(registry_, 1, now, 5).value();
    ASSERT_EQ(rates.size(), 1U);
    EXPECT_NEAR(rates[0].online_rate, c.rate, 1e-12);
    EXPECT_TRUE(rates[0].absent);
    // The key is that of the device's owner, bob, not of alice, who owns the object.
    EXPECT_EQ(rates[0].owner_key, key32_of(0xba));
  }
  EXPECT_TRUE(vwb_records::present_fragments(registry_, 1).value().empty())
      << "absent ones left out";
}

TEST_F(VwbObjectQueriesSeeded, BytesAndRootsByOwnerAndDevice) {
  // A second fragment of alice's object sits on alice's own device.
  run_sql(registry_.raw(),
          "INSERT INTO backup_fragments (object_id, fragment_index, device_id, size_bytes, "
          "merkle_root, created_at, earned_bytes) VALUES (1, 4, 1, 70, x'" +
              repeated_hex("98", 32) + "', 1, 0)");
  // Only the 100 bytes on bob's device count; the 70 on alice's own device do not.
  EXPECT_EQ(vwb_records::bytes_on_other_owners(registry_, 1, key16_of(0xcd)).value(), 100U);
  EXPECT_EQ(vwb_records::fragment_owner_counts(registry_, 1).value(),
            (std::unordered_map<std::int64_t, std::uint64_t>{{1, 1}, {2, 1}}));
  // Root 99 is asked for twice and 01 is not on the device: the answer repeats the first and drops
  // the second.
  const BackupKey32 asked[] = {key32_of(0x99), key32_of(0x01), key32_of(0x99)};
  EXPECT_EQ(vwb_records::roots_on_device(registry_, 2, asked).value(),
            (std::vector<BackupKey32>{key32_of(0x99), key32_of(0x99)}));
  EXPECT_EQ(vwb_records::pc_fragment_roots(registry_, 2, key16_of(0xdc)).value(),
            (std::vector<BackupKey32>{key32_of(0x99)}));
  EXPECT_EQ(vwb_records::device_stored_bytes(registry_, 2).value(), 100);
  // The last two totals span both devices: 100 + 70 = 170 bytes in 2 fragments.
  EXPECT_EQ(vwb_records::usage_totals(registry_).value(), (vwb_records::UsageTotals{2000, 170, 2}));
  EXPECT_EQ(vwb_records::pc_objects(registry_, 1, key16_of(0xcd)).value(),
            (std::vector<vwb_records::PcObject>{{300, std::nullopt, true}}));
}

TEST_F(VwbObjectQueriesSeeded, DeviceRatesMoveWithTheirRecordedState) {
  struct Case {
    const char* name;
    // State recorded before the update; the update itself then switches to the opposite.
    bool online;
    std::int64_t updated;
    double rate;
    // Expected rate_updated_at after the update, and storage_seen_at with it.
    std::int64_t settled;
  };
  const std::int64_t now = 200000;
  // The elapsed day counts under the old state. With a window of 1 day, an online device rises to
  // 1 - 0.5 / e, about 0.816, and an offline one falls to about 0.184. If the recorded time lies
  // ahead of now, the rate stays at 0.5 and the time is not moved back, but the online flag still
  // changes.
  const Case cases[] = {
      {"online for a period-day", true, now - 86400, 1 - 0.5 * std::exp(-1.0), now},
      {"offline for a period-day", false, now - 86400, 0.5 * std::exp(-1.0), now},
      {"clock set back", true, now + 50, 0.5, now + 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_sql(registry_.raw(), "UPDATE backup_devices SET online_rate = 0.5, rate_online = " +
                                 std::to_string(c.online ? 1 : 0) + ", rate_updated_at = " +
                                 std::to_string(c.updated) + " WHERE id = 2");
    // The update works from this record, so it is read after the columns are set.
    const auto device = vwb_records::find_device(registry_, 2, key16_of(0xdc)).value().value();
    write_and_check(registry_, now, [&](RecordTransaction& tx) {
      ASSERT_TRUE(vwb_records::update_device_rate(tx, device, !c.online, 1).has_value());
    });
    const auto after = vwb_records::find_device(registry_, 2, key16_of(0xdc)).value().value();
    EXPECT_NEAR(after.online_rate, c.rate, 1e-12);
    EXPECT_EQ(after.rate_online, !c.online);
    EXPECT_EQ(after.rate_updated_at, c.settled);
    EXPECT_EQ(count_of(registry_.raw(), "SELECT storage_seen_at FROM backup_devices WHERE id = 2"),
              c.settled);
  }
  // Bob's device is online now, alice's has none for that PC: one is marked offline.
  run_sql(registry_.raw(), "UPDATE backup_devices SET rate_online = 1 WHERE id = 2");
  const std::pair<std::int64_t, BackupKey16> pairs[] = {{2, key16_of(0xdc)}, {1, key16_of(0xdc)}};
  // The last case left the device's rate time at now + 50, so now + 100 lets time run forward
  // again.
  write_and_check(registry_, now + 100, [&](RecordTransaction& tx) {
    EXPECT_EQ(vwb_records::mark_devices_offline(tx, pairs, 1).value(), 1U);
    // The device is already offline, so the same pairs change nothing and count 0.
    EXPECT_EQ(vwb_records::mark_devices_offline(tx, pairs, 1).value(), 0U);
  });
}

} // namespace
} // namespace kestrum::testing::object_queries_test
