// The owner pass over a real registry file: a pass with nothing to do, uploads still
// being sent against orphaned ones, due clears with and without a successor, and a
// failing pass that leaves the session table as it was.

#include "vwb/registry/owner_pass.hpp"
#include "vwb/registry/owner_proof_request.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry/seeded_registry_test.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum::testing::vwb_owner_pass_test {
namespace {

constexpr std::int64_t kNow = 1'000'000;

class OwnerPassTest : public SeededRegistryTest {
protected:
  OwnerPassTest() : SeededRegistryTest(kNow) {
    // Both owners were seen now: nothing of theirs is stale.
    run_sql(raw(), "UPDATE backup_owners SET last_seen_at = " + std::to_string(kNow));
    run_sql(raw(), "UPDATE backup_devices SET storage_seen_at = " + std::to_string(kNow));
    run_sql(raw(), "UPDATE backup_share_holders SET pc_seen_at = " + std::to_string(kNow));
  }
  Connection& raw() { return seeded_.registry.raw(); }
  // Alice (owner 1) online on pc cd.. through `session`.
  void bind_alice(const SessionHandle& session) {
    testing::bind_serving_session(state_.table, session, 1, key16_of(0xcd)).offered = 1000;
    state_.table.online_owners.insert(1);
    state_.table.holder_presence.insert({1, key16_of(0xcd)});
  }
  void upload(std::uint8_t key) {
    run_sql(raw(), "INSERT INTO backup_catalog_uploads (upload_key, owner_id, pc_id, revision, "
                   "sequence, chunk, received_at) VALUES (x'" +
                       testing::repeated_hex(hex_encode(std::string(1, static_cast<char>(key))), 16) +
                       "', 1, x'cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd', 1, 0, x'00', 1)");
  }
};

TEST_F(OwnerPassTest, NothingToDoCountsNothingAndTheServiceLogsNothing) {
  const auto counts = sweep_registry(state_, call_);
  ASSERT_TRUE(counts.has_value());
  ASSERT_TRUE(counts->has_value());
  EXPECT_EQ(**counts, VwbSweepCounts{});
  testing::CapturedLines captured;
  report_owner_pass(counts);
  EXPECT_TRUE(captured.lines.empty());

  call_.registry_path.reset();
  const auto closed = sweep_registry(state_, call_);
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value()) << "no registry database: nothing";
}

TEST_F(OwnerPassTest, AnUploadStillBeingSentStaysAnOrphanedOneGoes) {
  upload(0x01);
  upload(0x02);
  state_.catalog_uploads[session_of(1)].upload_key = key16_of(0x01);
  const auto counts = sweep_registry(state_, call_);
  ASSERT_TRUE(counts.has_value() && counts->has_value());
  EXPECT_EQ((*counts)->uploads, 1U);
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_catalog_uploads WHERE upload_key = x'" +
                   testing::repeated_hex("01", 16) + "'"),
            1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_catalog_uploads"), 1);
}

TEST_F(OwnerPassTest, ADueClearUnbindsTheOwnersSessionsOnlyWhenThereIsASuccessor) {
  struct Case {
    const char* name;
    bool successor;
    std::uint64_t cleared;
  };
  const Case cases[] = {{"no other owner of alice", false, 0}, {"a newer owner of alice", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeededRegistry seeded;
    call_.registry_path = seeded.dir.path() / "vwb-backup.sqlite";
    Connection& db = seeded.registry.raw();
    run_sql(db, "UPDATE backup_owners SET last_seen_at = " + std::to_string(kNow));
    run_sql(db, "UPDATE backup_devices SET storage_seen_at = " + std::to_string(kNow));
    run_sql(db, "UPDATE backup_owners SET clear_due_at = " + std::to_string(kNow - 1) + " WHERE id = 1");
    if (c.successor) {
      run_sql(db, "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at) "
                  "VALUES (3, 'alice', zeroblob(32), " + std::to_string(kNow) + ", 1)");
    }
    state_ = VwbRegistryTables{};
    bind_alice(session_of(1));
    const auto counts = sweep_registry(state_, call_);
    ASSERT_TRUE(counts.has_value() && counts->has_value()) << (counts ? "" : counts.error());
    EXPECT_EQ((*counts)->cleared, c.cleared);
    const VwbSessionRecord& record = state_.table.records.at(session_of(1));
    if (c.successor) {
      EXPECT_EQ(record.owner, std::nullopt) << "unbound";
      EXPECT_EQ(count_of(db, "SELECT COUNT(*) FROM backup_owners WHERE id = 1"), 0);
      EXPECT_FALSE(state_.table.holder_presence.contains({1, key16_of(0xcd)}));
    } else {
      EXPECT_EQ(record.owner, 1);
      EXPECT_EQ(count_of(db, "SELECT COUNT(*) FROM backup_owners WHERE id = 1 AND clear_due_at IS NOT NULL"), 1)
          << "stays due";
    }
  }
}

TEST_F(OwnerPassTest, AFailingPassLeavesTheSessionTableAsItWas) {
  run_sql(raw(), "UPDATE backup_owners SET clear_due_at = " + std::to_string(kNow - 1) + " WHERE id = 1");
  run_sql(raw(), "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at) "
                 "VALUES (3, 'alice', zeroblob(32), " + std::to_string(kNow) + ", 1)");
  run_sql(raw(), "CREATE TRIGGER refuse_delete BEFORE DELETE ON backup_owners "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  bind_alice(session_of(1));
  const auto failed = sweep_registry(state_, call_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("refused"), std::string::npos) << failed.error();
  EXPECT_EQ(state_.table.records.at(session_of(1)).owner, 1);
  EXPECT_TRUE(state_.table.device_index.contains({1, key16_of(0xcd)}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_owners WHERE clear_due_at IS NOT NULL"), 1);
}

TEST_F(OwnerPassTest, RebindingMovesDevicesAndPresenceToTheSuccessor) {
  bind_alice(session_of(1));
  VwbSessionRecord& other = state_.table.records[session_of(2)];
  other.owner = 1;
  other.device = key16_of(0xee);
  const auto not_ee = rebind_sessions_to_owner(state_.table, std::vector<std::int64_t>{1}, 5, key16_of(0xee));
  EXPECT_EQ(not_ee, (std::vector<SessionHandle>{session_of(1)}));
  EXPECT_EQ(state_.table.records.at(session_of(2)).owner, 1) << "on another PC";
  EXPECT_TRUE(state_.table.device_index.contains({5, key16_of(0xcd)}));
  EXPECT_FALSE(state_.table.device_index.contains({1, key16_of(0xcd)}));
  EXPECT_TRUE(state_.table.holder_presence.contains({5, key16_of(0xcd)}));
}

} // namespace
} // namespace kestrum::testing::vwb_owner_pass_test
