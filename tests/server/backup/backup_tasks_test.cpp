// One tick of each periodic backup task, with the events and lines it reports, and the
// registry snapshots they write.

#include "backup/backup_tasks.hpp"
#include "core/utc_millis.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "backup/backup_listing.hpp"
#include "backup/vwb_snapshot.hpp"
#include "server/backup/backup_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "vwb/database/backup_database.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RecordedEvents {
  std::vector<std::string> keys;
  OperationEventRecorder recorder() {
    return [this](OperationEventKind kind) {
      keys.push_back(std::string(operation_event_key(kind)) + " " +
                     build_operation_event(kind).fields.to_json_text());
      return true;
    };
  }
};

// A registry file at schema version `version` (7 is the one snapshots take).
void make_registry(const fs::path& path, int version) {
  auto connection = open_backup_connection(VwbBackupDatabase(path));
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->exec("CREATE TABLE owners (id INTEGER PRIMARY KEY, name TEXT); "
                               "PRAGMA user_version = " + std::to_string(version)));
}

class BackupTaskTest : public ::testing::Test {
protected:
  testing::BackupDataRoot data_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  RecordedEvents events_;
};

TEST_F(BackupTaskTest, AnHourlyTickBacksUpEvenWhenTheCheckpointIsBlocked) {
  data_.add_account(1, "alice");
  // A reader in the middle of a transaction keeps the log from being truncated.
  ASSERT_TRUE(data_.db().connection().exec("BEGIN; SELECT count(*) FROM users"));
  testing::CapturedLines lines;
  testing::run_coro(io_, [&] {
    return run_hourly_backup_tick(&pool_, data_.state(), events_.recorder());
  });
  ASSERT_TRUE(data_.db().connection().exec("COMMIT"));
  ASSERT_GE(lines.lines.size(), 1u);
  EXPECT_TRUE(lines.lines[0].starts_with("KESTRUM_MAIN_CHECKPOINT_INCOMPLETE stage=periodic log="))
      << lines.lines[0];
  ASSERT_EQ(events_.keys.size(), 2u);
  EXPECT_TRUE(events_.keys[0].starts_with("system.database_checkpoint_incomplete"));
  EXPECT_EQ(events_.keys[1], R"(system.database_backup {"outcome":"created"})");

  testing::run_coro(io_, [&] {
    return run_hourly_backup_tick(&pool_, data_.state(), events_.recorder());
  });
  EXPECT_EQ(events_.keys.back(), R"(system.database_backup {"outcome":"unchanged"})");
}

TEST_F(BackupTaskTest, AFailedHourlyBackupIsReportedAndTheTaskGoesOn) {
  BackupRestoreState state = data_.state();
  state.database = Database::without_migration(data_.root() / "gone" / "main.sqlite");
  testing::CapturedLines lines;
  testing::run_coro(io_, [&] { return run_hourly_backup_tick(&pool_, state, events_.recorder()); });
  ASSERT_EQ(lines.lines.size(), 2u);
  EXPECT_TRUE(lines.lines[0].starts_with("KESTRUM_MAIN_CHECKPOINT_DEGRADED stage=periodic error="));
  EXPECT_EQ(lines.lines[1], "KESTRUM_MAIN_BACKUP_DEGRADED error=backup persistence failed\n");
  EXPECT_EQ(events_.keys.back(), R"(system.database_backup {"outcome":"failed"})");
}

// A snapshot source over a registry file in a scratch folder, with a settable clock.
struct FakeRegistry {
  testing::ScratchDir dir;
  fs::path registry = dir.file("vwb-backup.sqlite");
  fs::path snapshots = dir.file("backups");
  bool enabled = true;
  bool open = true;
  // The snapshot names come from the wall clock, so the task's clock starts there too.
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::uint32_t interval_hours = 24;
  std::uint32_t generations = 3;
  int sweeps = 0;

  VwbSnapshotSource source() {
    VwbSnapshotSource s;
    s.is_enabled = [this] { return enabled; };
    s.registry_path = [this]() -> std::optional<fs::path> {
      return open ? std::optional(registry) : std::nullopt;
    };
    s.interval_hours = [this] { return interval_hours; };
    s.generations = [this] { return generations; };
    s.snapshot_directory = [this] { return snapshots; };
    s.sweep = [this] { ++sweeps; };
    s.now = [this] { return now; };
    return s;
  }
};

TEST_F(BackupTaskTest, SnapshotsAreTakenWhenDueAndLearnedFromTheFolder) {
  FakeRegistry fake;
  make_registry(fake.registry, 7);
  const auto tick = [&](std::optional<std::int64_t> newest) {
    return testing::run_coro(io_, [&] {
      return run_vwb_snapshot_tick(&pool_, fake.source(), events_.recorder(), newest);
    });
  };
  // None in the folder: due at once.
  std::optional<std::int64_t> newest = tick(std::nullopt);
  EXPECT_EQ(newest, fake.now);
  EXPECT_EQ(fake.sweeps, 1);
  EXPECT_EQ(events_.keys.back(), R"(system.vwb_backup_snapshot {"outcome":"created"})");
  ASSERT_EQ(list_vwb_snapshots(fake.snapshots).value().size(), 1u);

  // Not due within the interval, also after a restart that learns the time from the folder.
  fake.now += 23 * 3600;
  EXPECT_EQ(tick(newest), newest);
  EXPECT_EQ(tick(std::nullopt), list_vwb_snapshots(fake.snapshots).value().front().created_at_unix);
  EXPECT_EQ(events_.keys.size(), 1u);

  // Due once the interval has passed. The earlier snapshot is cleared first: the wall
  // clock may still be in its second, and a taken name fails the attempt.
  fake.now += 3600;
  fs::remove_all(fake.snapshots);
  newest = tick(newest);
  EXPECT_EQ(newest, fake.now);
  EXPECT_EQ(events_.keys.back(), R"(system.vwb_backup_snapshot {"outcome":"created"})");
  EXPECT_EQ(list_vwb_snapshots(fake.snapshots).value().size(), 1u);

  // A failed attempt also waits a full interval.
  fake.now += 24 * 3600;
  ASSERT_TRUE(open_backup_connection(VwbBackupDatabase(fake.registry))
                  ->exec("PRAGMA user_version = 6"));
  newest = tick(newest);
  EXPECT_EQ(newest, fake.now);
  EXPECT_EQ(events_.keys.back(), R"(system.vwb_backup_snapshot {"outcome":"failed"})");
  fake.now += 3600;
  EXPECT_EQ(tick(newest), newest);

  // Off and closed: no sweep, no snapshot.
  fake.enabled = false;
  fake.open = false;
  fake.now += 48 * 3600;
  EXPECT_EQ(tick(newest), newest);
  EXPECT_EQ(fake.sweeps, 6);
}

TEST_F(BackupTaskTest, ARegistryAtAnotherVersionLeavesNoSnapshot) {
  FakeRegistry fake;
  make_registry(fake.registry, 6);
  testing::CapturedLines lines;
  (void)testing::run_coro(io_, [&] {
    return run_vwb_snapshot_tick(&pool_, fake.source(), events_.recorder(), std::nullopt);
  });
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0], "KESTRUM_VWB_BACKUP_SNAPSHOT_DEGRADED error=backup input is invalid\n");
  EXPECT_EQ(events_.keys.back(), R"(system.vwb_backup_snapshot {"outcome":"failed"})");
  EXPECT_TRUE(testing::folder_names(fake.snapshots).empty());
}

// A registry at version 7 and the folder its snapshots go to.
class VwbSnapshot : public ::testing::Test {
protected:
  VwbSnapshot() { make_registry(registry, 7); }

  testing::ScratchDir dir;
  const fs::path registry = dir.file("vwb-backup.sqlite");
  const fs::path folder = dir.file("snapshots");
};

TEST_F(VwbSnapshot, RetentionKeepsTheNewestByCount) {
  fs::create_directories(folder);
  // Four earlier snapshots of other contents, one second apart.
  for (int i = 0; i < 4; ++i) {
    VwbSnapshotManifest old;
    old.schema_version = 7;
    old.created_at_unix = 1'700'000'000 + i;
    old.created_at = "2023-11-14T22:13:2" + std::to_string(i) + "Z";
    old.source_app_version = "1.3.20";
    old.sha256 = std::string(64, static_cast<char>('a' + i));
    old.database_file = "vwb-backup-2023111422132" + std::to_string(i) + "Z.sqlite";
    testing::write_text(folder / old.database_file, "old");
    testing::write_text(folder / (old.database_file + ".json"), old.to_json_text());
  }
  ASSERT_EQ(write_vwb_backup_snapshot(registry, folder, 3), true);
  const auto kept = list_vwb_snapshots(folder).value();
  ASSERT_EQ(kept.size(), 3u);
  std::set<std::string> names;
  for (const auto& snapshot : kept) {
    names.insert(snapshot.database_file);
  }
  EXPECT_TRUE(names.contains("vwb-backup-20231114221323Z.sqlite"));
  EXPECT_TRUE(names.contains("vwb-backup-20231114221322Z.sqlite"));
  EXPECT_EQ(testing::folder_names(folder).size(), 6u);
}

TEST_F(VwbSnapshot, AnUnchangedRegistryIsNotKeptTwice) {
  ASSERT_EQ(write_vwb_backup_snapshot(registry, folder, 3), true);
  // The first snapshot moved an hour back, so the next one has a name of its own.
  VwbSnapshotManifest earlier = list_vwb_snapshots(folder).value().front();
  const fs::path first_copy = folder / earlier.database_file;
  fs::remove(folder / (earlier.database_file + ".json"));
  earlier.created_at_unix -= 3600;
  earlier.created_at = utc_seconds_text(earlier.created_at_unix);
  earlier.database_file = "vwb-backup-earlier.sqlite";
  fs::rename(first_copy, folder / earlier.database_file);
  testing::write_text(folder / (earlier.database_file + ".json"), earlier.to_json_text());

  EXPECT_EQ(write_vwb_backup_snapshot(registry, folder, 3), false);
  EXPECT_EQ(list_vwb_snapshots(folder).value(), std::vector<VwbSnapshotManifest>{earlier});

  ASSERT_TRUE(open_backup_connection(VwbBackupDatabase(registry))
                  ->exec("INSERT INTO owners (name) VALUES ('changed')"));
  EXPECT_EQ(write_vwb_backup_snapshot(registry, folder, 3), true);
  EXPECT_EQ(list_vwb_snapshots(folder).value().size(), 2u);
}

TEST_F(VwbSnapshot, AnExistingFileOfTheNameIsLeftAlone) {
  ASSERT_EQ(write_vwb_backup_snapshot(registry, folder, 3), true);
  const auto first = list_vwb_snapshots(folder).value().front();
  // Within the same second the name is taken; a second later the bytes repeat.
  const auto again = write_vwb_backup_snapshot(registry, folder, 3);
  if (again) {
    EXPECT_FALSE(*again);
  } else {
    EXPECT_EQ(again.error().kind, MainBackupError::Kind::Invalid);
  }
  EXPECT_EQ(list_vwb_snapshots(folder).value(), std::vector<VwbSnapshotManifest>{first});
}

} // namespace
} // namespace kestrum
