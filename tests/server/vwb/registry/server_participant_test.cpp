// The server's own storage participant over a real registry file and a storage folder
// with an injected disk probe: joining, capacity changes, folder problems and their
// notices, reconciliation of fragment rows with seed files, and switching off.

#include "vwb/registry/storage/server_participant.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/registry/storage/storage_area.hpp"
#include "vwb/registry/vwb_registry.hpp"
#include "support/xkp_root.hpp"

namespace kestrum::testing::vwb_server_participant_test {
namespace {

namespace fs = std::filesystem;

// The full size of the reserve file while no fragment is stored. One stored fragment of up to a
// 4096-byte cluster brings it down to 995'904.
constexpr std::uint64_t kCapacity = 1'000'000;

// Gives a file's modification time in whole seconds since the system clock's epoch, the scale of
// call_.now. The file clock may have another epoch, so the time is converted before it is counted.
std::int64_t mtime_of(const fs::path& path) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch())
      .count();
}

// The registry works on the file in data_ and keeps its seeds and reserve in storage_, while
// connection_ looks at the same registry file from outside. Tests change call_.settings and then
// call step() or a storage method, since a setting takes effect only when the participant runs.
class ServerParticipantTest : public ::testing::Test {
protected:
  ServerParticipantTest() : connection_(testing::opened_registry(data_.path())) {
    call_.settings.enabled = true;
    call_.settings.server_storage_enabled = true;
    call_.settings.server_storage_bytes = kCapacity;
    call_.settings.server_storage_directory = folder().string();
    call_.registry_path = data_.path() / "vwb-backup.sqlite";
    // A fixed time. The stray seed test replaces it with times taken from a real file.
    call_.now = 2'000'000'000;
    call_.link_outbox = std::make_shared<NoLinkOutbox>();
    // Reports 2^40 bytes and 4096-byte clusters whatever the real disk holds, so the results do
    // not depend on the machine.
    call_.disk_probe = [](const fs::path&) -> std::expected<DiskSpace, std::error_code> {
      return DiskSpace{1ULL << 40, 4096};
    };
    // The console session has to be installed before the first step() for the participant to join
    // under it.
    registry_.install_console_session(kConsole);
  }

  fs::path folder() const { return storage_.path(); }
  fs::path reserve() const { return reserve_file_path(folder()); }

  // Any client request runs the participant first; one from a session without a
  // record changes nothing else.
  void step() {
    // The session has no record, so the request's own answer does not matter and is dropped.
    VwbSessionIdentity stranger;
    stranger.session = session_of(9);
    (void)registry_.handle_client_request(
        call_, stranger, protocol::Frame{9377, protocol::SharedBytes::freeze(std::string())});
  }
  // The name is derived from the server key, whose row exists only once the participant has run.
  // Call it after a step().
  std::string console_user() {
    return "!console-" + testing::text_of(connection_.raw(),
                                           "SELECT lower(hex(server_key)) FROM backup_server_storage");
  }
  std::int64_t count(const std::string& sql) { return testing::count_of(connection_.raw(), sql); }
  std::int64_t console_device_bytes() {
    return count("SELECT provided_bytes FROM backup_devices d JOIN backup_owners o ON o.id = d.owner_id "
                 "WHERE o.username_key LIKE '!console-%'");
  }
  // Needs both layers: the outer one says that the query worked, the inner one that the session
  // has totals. A failed query therefore also reads as not joined.
  bool console_joined() {
    auto totals = registry_.usage_totals(connection_, kConsole);
    return totals.has_value() && totals->has_value();
  }
  // One fragment of another owner's object kept on the console's device.
  void place_fragment(const std::string& bytes) {
    // Writes the rows and the seed file behind the registry's back. The console's device must
    // exist already, because the last INSERT selects it and would add no row without it. Call it
    // once per test: a second call would add bob again.
    const std::string root = hex_encode(key_bytes(*test_xkp::xkp_root_of(bytes)));
    testing::run_sql(connection_.raw(),
                     "INSERT INTO backup_owners (username_key, owner_key, last_seen_at, created_at) "
                     "VALUES ('bob', zeroblob(32), 1, 1)");
    testing::run_sql(connection_.raw(),
                     "INSERT INTO backup_objects (owner_id, object_key, kind, pc_id, size_bytes, "
                     "required_count, created_at) SELECT id, zeroblob(16), 'private', zeroblob(16), "
                     "100, 0, 1 FROM backup_owners WHERE username_key = 'bob'");
    // The row records the real length of the bytes, which reconciliation compares with the seed
    // file. The 100 bytes of the object play no part in that.
    testing::run_sql(connection_.raw(),
                     "INSERT INTO backup_fragments (object_id, fragment_index, device_id, size_bytes, "
                     "merkle_root, created_at, earned_bytes) SELECT o.id, 0, d.id, " +
                         std::to_string(bytes.size()) + ", X'" + root +
                         "', 1, 0 FROM backup_objects o, backup_devices d JOIN backup_owners w ON "
                         "w.id = d.owner_id WHERE w.username_key LIKE '!console-%'");
    std::ofstream(folder() / (root + ".seed"), std::ios::binary) << bytes;
  }

  const SessionHandle kConsole = session_of(0xC0);
  // The folders are declared before connection_ and registry_: connection_ is opened from data_'s
  // path, and members are destroyed in reverse, so both are closed before the folders go.
  testing::ScratchDir data_;
  testing::ScratchDir storage_;
  VwbConnection connection_;
  VwbRegistryContext call_;
  VwbRegistry registry_;
};

// Checks everything the first run leaves behind: the reserve file, the owner and device rows, the
// session's record and the status cell.
TEST_F(ServerParticipantTest, TheFirstRequestJoinsTheConsoleOwnerAndReservesTheCapacity) {
  EXPECT_FALSE(fs::exists(reserve()));
  step();
  EXPECT_EQ(fs::file_size(reserve()), kCapacity);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_owners WHERE username_key = '" + console_user() + "'"), 1);
  // One server key gives the whole identity: its hex digits form the user name, and the key
  // written twice forms the owner key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_owners o, backup_server_storage s WHERE "
                  "o.username_key = '!console-' || lower(hex(s.server_key)) AND "
                  "hex(o.owner_key) = hex(s.server_key) || hex(s.server_key)"),
            1);
  // The same key is the device's id. The device counts as online all the time, with a rate of 1.0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_devices d, backup_server_storage s WHERE "
                  "d.pc_id = s.server_key AND d.online_rate = 1.0 AND d.rate_online = 1"),
            1);
  EXPECT_EQ(console_device_bytes(), static_cast<std::int64_t>(kCapacity));
  EXPECT_TRUE(console_joined());
  const ServerStorageStatusCell cell = registry_.status_cell();
  EXPECT_TRUE(cell.present);
  EXPECT_EQ(cell.additional_reserved_bytes, kCapacity);
  EXPECT_EQ(cell.error_id, std::nullopt);

  // A second console is refused and the first one stays.
  testing::CapturedLines captured;
  registry_.install_console_session(session_of(0xC1));
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"KESTRUM_VWB_BACKUP_DEGRADED stage=console error_id=installed-twice\n"}));
  EXPECT_TRUE(console_joined());
}

TEST_F(ServerParticipantTest, ARaisedCapacityResizesTheReserveAndTheDevice) {
  step();
  // The new value is picked up by the next step(): the reserve grows to 3'000'000 bytes and the
  // existing device row is updated rather than a second one added.
  call_.settings.server_storage_bytes = 3 * kCapacity;
  step();
  EXPECT_EQ(fs::file_size(reserve()), 3 * kCapacity);
  EXPECT_EQ(console_device_bytes(), static_cast<std::int64_t>(3 * kCapacity));
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_devices"), 1) << "the same device row";
}

// Follows one problem through its whole course: it appears, lasts, is solved and comes back. The
// log line and the notice belong to the change, not to each run.
TEST_F(ServerParticipantTest, AMissingFolderIsLoggedAndNoticedOncePerProblem) {
  const fs::path missing = folder() / "not-there";
  call_.settings.server_storage_directory = missing.string();
  {
    // Three runs with the same problem give a single line. The braces end this capture before the
    // later one starts.
    testing::CapturedLines captured;
    step();
    step();
    step();
    EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                  "KESTRUM_VWB_BACKUP_SERVER_STORAGE stage=folder error_id=directory-missing\n"}));
  }
  // Taking the events empties the list, so the check after the folder is created sees only newer
  // ones.
  EXPECT_EQ(registry_.take_server_storage_events(), (std::vector<std::string>{"directory-missing"}));
  EXPECT_EQ(registry_.status_cell().error_id, "directory-missing");
  EXPECT_TRUE(console_joined()) << "joined as unavailable";
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_devices"), 0) << "no device while unavailable";

  // Creating the folder is enough: the next run clears the error, adds the device and queues no
  // event.
  fs::create_directory(missing);
  step();
  EXPECT_TRUE(registry_.take_server_storage_events().empty());
  EXPECT_EQ(registry_.status_cell().error_id, std::nullopt);
  EXPECT_EQ(console_device_bytes(), static_cast<std::int64_t>(kCapacity));

  // The run in between was free of errors, so the same word is logged and noticed again.
  fs::remove_all(missing);
  testing::CapturedLines again;
  step();
  EXPECT_EQ(again.lines, (std::vector<std::string>{
                             "KESTRUM_VWB_BACKUP_SERVER_STORAGE stage=folder error_id=directory-missing\n"}))
      << "the same problem later is a new one";
  EXPECT_EQ(registry_.take_server_storage_events(), (std::vector<std::string>{"directory-missing"}));
}

// A fragment counts as present only while its seed file exists with the recorded length.
// Reconciliation marks the row absent or present again and never removes it.
TEST_F(ServerParticipantTest, ReconciliationFollowsTheSeedFilesOfTheConsolesFragments) {
  step();
  const std::string bytes = "fragment bytes";
  place_fragment(bytes);
  const fs::path seed = seed_file_path(folder(), *test_xkp::xkp_root_of(bytes));
  const std::string absent = "SELECT COUNT(*) FROM backup_fragments WHERE absent_at IS NOT NULL";

  struct Case {
    const char* name;
    std::optional<std::string> on_disk; // none: no seed file
    std::int64_t absent;
  };
  // The order matters: "put back" follows two absent cases and so shows that absent_at is cleared
  // again. "another length" is 15 bytes against the 14 recorded.
  const Case cases[] = {
      {"present", bytes, 0},
      {"removed by hand", std::nullopt, 1},
      {"another length", bytes + "x", 1},
      {"put back", bytes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a seed. Removing a file that is not there is no error, so this also
    // works after "removed by hand".
    fs::remove(seed);
    if (c.on_disk) {
      std::ofstream(seed, std::ios::binary) << *c.on_disk;
    }
    ASSERT_TRUE(registry_.reconcile_server_storage(call_).has_value());
    EXPECT_EQ(count(absent), c.absent);
  }
  EXPECT_TRUE(fs::exists(seed)) << "a known seed is never deleted";
  // The 14-byte seed takes a whole cluster, and the reserve gives up that much: 1'000'000 - 4096 =
  // 995'904. Seeds and reserve together stay within the capacity.
  EXPECT_EQ(fs::file_size(reserve()), kCapacity - 4096) << "the kept fragment's cluster";
}

// A seed file that no fragment row names is kept until it reaches kStraySeedAgeSeconds. A ".part"
// file gets no such delay.
TEST_F(ServerParticipantTest, AStraySeedIsKeptForHalfAnHour) {
  step();
  const fs::path stray = folder() / (std::string(64, 'f') + ".seed");
  std::ofstream(stray, std::ios::binary) << "nobody's";
  // Age is the distance from the file's modification time to call_.now, so both times below are
  // built on the real file time.
  const std::int64_t written = mtime_of(stray);
  const fs::path part = folder() / (std::string(32, 'e') + ".part");
  std::ofstream(part, std::ios::binary) << "left by a stopped process";

  call_.now = written + kStraySeedAgeSeconds - 1;
  ASSERT_TRUE(registry_.reconcile_server_storage(call_).has_value());
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(part)) << "no write of its key is in progress";
  // At exactly the age limit the file is removed, while one second earlier it was kept.
  call_.now = written + kStraySeedAgeSeconds;
  ASSERT_TRUE(registry_.reconcile_server_storage(call_).has_value());
  EXPECT_FALSE(fs::exists(stray));
}

// Switching off gives the reserved space back and ends the session's record, but stored fragments
// stay, so switching on again can continue with them.
TEST_F(ServerParticipantTest, SwitchingOffRemovesTheReserveAndTheRecordButKeepsSeedsAndRows) {
  step();
  const std::string bytes = "kept";
  place_fragment(bytes);
  call_.settings.server_storage_enabled = false;
  step();
  EXPECT_FALSE(fs::exists(reserve()));
  EXPECT_FALSE(console_joined());
  EXPECT_TRUE(fs::exists(seed_file_path(folder(), *test_xkp::xkp_root_of(bytes))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_devices"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_fragments"), 1);
  EXPECT_FALSE(registry_.status_cell().present);

  call_.settings.server_storage_enabled = true;
  step();
  EXPECT_TRUE(console_joined());
  // The seed is counted again without a call to reconcile: even its 4 bytes take one cluster of
  // 4096 from the reserve.
  EXPECT_EQ(fs::file_size(reserve()), kCapacity - 4096);
}

// Calls run_server_storage directly because it returns the refusal, which step() would hide.
TEST_F(ServerParticipantTest, AReservationRefusalCarriesItsWordAndTheKnownTotal) {
  // A disk of 40960 bytes, far below the configured 1'000'000.
  call_.disk_probe = [](const fs::path&) -> std::expected<DiskSpace, std::error_code> {
    return DiskSpace{4096 * 10, 4096};
  };
  testing::CapturedLines captured;
  const auto refused = registry_.run_server_storage(call_);
  ASSERT_FALSE(refused.has_value());
  // The refusal carries the disk's total along with the word. The status cell shows the same
  // number as its maximum.
  EXPECT_EQ(refused.error(), (VwbStorageRefusal{"disk-full", 40960}));
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"KESTRUM_VWB_BACKUP_SERVER_STORAGE stage=reserve error_id=disk-full\n"}));
  EXPECT_EQ(registry_.status_cell().max_bytes, 40960U);
  EXPECT_EQ(registry_.take_server_storage_events(), (std::vector<std::string>{"disk-full"}));

  // A capacity equal to the whole disk is still accepted, so the limit itself is allowed.
  call_.settings.server_storage_bytes = 40960;
  EXPECT_TRUE(registry_.run_server_storage(call_).has_value());
  EXPECT_EQ(fs::file_size(reserve()), 40960U);

  // Asked for more than fits while an area is reserved: refused, and the area stays.
  const VwbBackupSettings reserved = call_.settings;
  // 122'880 bytes against a disk of 40960. Unlike the first refusal, an area exists here, so the
  // status cell keeps showing it without an error.
  call_.settings.server_storage_bytes = 4096 * 30;
  EXPECT_FALSE(registry_.run_server_storage(call_).has_value());
  EXPECT_TRUE(registry_.status_cell().present);
  EXPECT_EQ(registry_.status_cell().error_id, std::nullopt);
  EXPECT_EQ(fs::file_size(reserve()), 40960U);
  // Puts the accepted capacity back, so that the missing folder is the only reason for the refusal
  // below.
  call_.settings = reserved;

  call_.settings.server_storage_directory = (folder() / "gone").string();
  // A missing folder is refused without a total, unlike the full disk above.
  EXPECT_EQ(registry_.run_server_storage(call_),
            (std::expected<void, VwbStorageRefusal>(std::unexpected(VwbStorageRefusal{"directory-missing", std::nullopt}))));
}

} // namespace
} // namespace kestrum::testing::vwb_server_participant_test
