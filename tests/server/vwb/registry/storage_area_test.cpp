// The server's storage folder on disk: the reserve file against capacity, clusters and
// free space, writes that take from and give back to the reserve, ranged reads, and the
// scan that only sees its own lower-case file names.

#include "vwb/registry/storage/storage_area.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/support/captured_lines.hpp"
#include "server/vwb/backup_keys.hpp"
#include "vwb/registry/server_storage_directory.hpp"
#include "support/xkp_root.hpp"

namespace kestrum::vwb_storage_area_test {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::key16_of;

// Checks the storage folder's functions against a real scratch directory, by what a call returns
// and by which files and lengths it leaves behind. The reserve file is the state they share:
// refresh() sizes it, RelayWrite::begin takes whole clusters out of it, and finish or abort
// settles whether those clusters come back. A write therefore needs a refresh before it. Free
// space and cluster size come from a probe passed in, so a full disk can be played without filling
// one. Reading, scanning and removing do not need the reserve, and their tests put the files in
// place directly.
constexpr std::uint64_t kCluster = 4096;

StorageDiskProbe probe_of(std::uint64_t free_bytes, std::uint64_t cluster = kCluster) {
  return [=](const fs::path&) -> std::expected<DiskSpace, std::error_code> {
    return DiskSpace{free_bytes, cluster};
  };
}

std::uint64_t length_of(const fs::path& path) { return fs::file_size(path); }

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

BackupKey32 root_of(const std::string& bytes) { return *test_xkp::xkp_root_of(bytes); }

// gtest builds a new fixture for each test, so each starts with an empty folder and no reserve
// file. Within one test the folder stays, and successive refresh() calls resize the same file.
class StorageAreaTest : public ::testing::Test {
protected:
  fs::path folder() const { return dir_.path(); }
  fs::path reserve() const { return reserve_file_path(folder()); }
  ReserveOutcome refresh(std::uint64_t capacity, std::vector<std::uint64_t> kept = {},
                         std::uint64_t in_progress = 0, std::uint64_t free_bytes = 1ULL << 40) {
    return refresh_reserve_file(folder(), capacity, kept, in_progress, probe_of(free_bytes));
  }

  testing::ScratchDir dir_;
};

// Kept lengths are rounded up to clusters one by one before they are summed: {8192, 4097} counts
// 8192 + 8192 = 16,384 and leaves 983,616 of 1,000,000.
TEST_F(StorageAreaTest, TheReserveTakesWhatKeptFragmentsAndWritesLeaveOfTheCapacity) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::vector<std::uint64_t> kept;
    std::uint64_t in_progress;
    // In order: the kept bytes in whole clusters, the area they leave of the capacity, and the
    // probe's cluster size.
    ReserveReady ready;
    // Can be less than the area, because writes in progress come off the file alone and unrounded:
    // 1,000,000 - 10,000 = 990,000. Both subtractions stop at 0; 5904 - 9000 would wrap around in
    // unsigned arithmetic.
    std::uint64_t length;
  };
  const Case cases[] = {
      {"empty area", 1'000'000, {}, 0, {0, 1'000'000, kCluster}, 1'000'000},
      {"one byte counts a cluster", 1'000'000, {1}, 0, {4096, 995'904, kCluster}, 995'904},
      {"whole clusters stay", 1'000'000, {8192, 4097}, 0, {16384, 983'616, kCluster}, 983'616},
      {"writes in progress", 1'000'000, {}, 10'000, {0, 1'000'000, kCluster}, 990'000},
      {"over capacity is area 0", 10'000, {8192, 8192}, 0, {16384, 0, kCluster}, 0},
      {"writes beyond the area", 10'000, {4096}, 9'000, {4096, 5904, kCluster}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReserveOutcome outcome = refresh(c.capacity, c.kept, c.in_progress);
    ASSERT_TRUE(std::holds_alternative<ReserveReady>(outcome));
    EXPECT_EQ(std::get<ReserveReady>(outcome), c.ready);
    EXPECT_EQ(length_of(reserve()), c.length);
  }
}

TEST_F(StorageAreaTest, TheReserveHoldsRealBlocksAndGrowingNeedsTheFreeSpace) {
  ASSERT_TRUE(std::holds_alternative<ReserveReady>(refresh(1'000'000)));
  struct stat status{};
  ASSERT_EQ(::stat(reserve().c_str(), &status), 0);
  // st_blocks counts units of 512 bytes whatever the cluster size. A sparse file would show the
  // full length with few blocks, and the space would not really be held for later writes.
  EXPECT_GE(static_cast<std::uint64_t>(status.st_blocks) * 512, 1'000'000U) << "not sparse";

  // Growing to 2,000,000 needs 2,002,944 - 1,003,520 bytes free, counted in whole clusters.
  const std::uint64_t needed = 2'002'944 - 1'003'520;
  const ReserveOutcome short_of_space = refresh(2'000'000, {}, 0, needed - 1);
  // The second field is the length that could have been reached: the present 1,000,000 plus the
  // 999,423 bytes free.
  EXPECT_EQ(short_of_space,
            ReserveOutcome(ReserveFailed{"disk-full", 1'000'000 + needed - 1}));
  EXPECT_EQ(length_of(reserve()), 1'000'000U) << "left as it was";
  EXPECT_TRUE(std::holds_alternative<ReserveReady>(refresh(2'000'000, {}, 0, needed)));
  EXPECT_EQ(length_of(reserve()), 2'000'000U);

  const ReserveOutcome shrunk = refresh(10, {}, 0, 0);
  EXPECT_TRUE(std::holds_alternative<ReserveReady>(shrunk)) << "shrinking needs no space";
  EXPECT_EQ(length_of(reserve()), 10U);

  const auto failing = [](const fs::path&) -> std::expected<DiskSpace, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  };
  // Growing from 10 to 100 bytes stays inside one cluster, yet a failing probe still ends the
  // refresh. The outcome carries the error's word and no byte count.
  EXPECT_EQ(refresh_reserve_file(folder(), 100, {}, 0, failing),
            ReserveOutcome(ReserveFailed{"permission-denied", std::nullopt}));
  EXPECT_EQ(refresh_reserve_file(folder() / "gone", 100, {}, 0, probe_of(1000)),
            ReserveOutcome(ReserveFailed{"directory-missing", std::nullopt}));
}

TEST_F(StorageAreaTest, AWriteTakesItsClustersFromTheReserveAndKeepsOnlyTheExpectedRoot) {
  ASSERT_TRUE(std::holds_alternative<ReserveReady>(refresh(100'000)));
  const std::string bytes(20'000, 'x');
  const BackupKey32 root = root_of(bytes);

  auto write = RelayWrite::begin(folder(), key16_of(1), bytes.size(), kCluster);
  ASSERT_TRUE(write.has_value());
  // 20,000 bytes need five clusters, so the reserve falls to 79,520 before a byte is appended.
  EXPECT_EQ(write->reserved(), 20'480U);
  EXPECT_EQ(length_of(reserve()), 100'000U - 20'480U);
  ASSERT_TRUE(write->append(std::string_view(bytes).substr(0, 7000)).has_value());
  ASSERT_TRUE(write->append(std::string_view(bytes).substr(7000)).has_value());
  // finish is called on an rvalue and uses the write up, so `write` must not be touched
  // afterwards.
  const auto kept = std::move(*write).finish(root);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, root);
  EXPECT_TRUE(fs::exists(seed_file_path(folder(), root)));
  EXPECT_FALSE(fs::exists(part_file_path(folder(), key16_of(1))));
  EXPECT_EQ(length_of(reserve()), 100'000U - 20'480U) << "the clusters belong to the seed";

  // Bytes that hash to another root: nothing is kept and the reserve is whole again.
  auto wrong = RelayWrite::begin(folder(), key16_of(2), 3, kCluster);
  ASSERT_TRUE(wrong.has_value());
  ASSERT_TRUE(wrong->append("abc").has_value());
  // A mismatch is not an error: the result holds the root of the bytes received, and the caller
  // has to compare it with the expected one to know whether the seed was kept.
  const auto other = std::move(*wrong).finish(root);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, root_of("abc"));
  EXPECT_FALSE(fs::exists(seed_file_path(folder(), *other)));
  EXPECT_FALSE(fs::exists(part_file_path(folder(), key16_of(2))));
  EXPECT_EQ(length_of(reserve()), 100'000U - 20'480U);

  // An abort after the first chunk gives the reserve back.
  auto aborted = RelayWrite::begin(folder(), key16_of(3), 5000, kCluster);
  ASSERT_TRUE(aborted.has_value());
  ASSERT_TRUE(aborted->append("abc").has_value());
  // 5000 bytes need two clusters, so the reserve stands at 71,328 while the write is open. Without
  // this check the one after the abort would also pass if nothing had been taken.
  EXPECT_EQ(length_of(reserve()), 100'000U - 20'480U - 8192U);
  std::move(*aborted).abort();
  EXPECT_EQ(length_of(reserve()), 100'000U - 20'480U);
  EXPECT_FALSE(fs::exists(part_file_path(folder(), key16_of(3))));
}

TEST_F(StorageAreaTest, AWriteThatTheReserveCannotCoverIsAreaFullAndChangesNothing) {
  // No refresh has run here, so there is no reserve file; that is answered like a used-up reserve,
  // not like a missing file.
  auto missing = RelayWrite::begin(folder(), key16_of(1), 10, kCluster);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(vwb_storage_error_id(missing.error()), "area-full");
  EXPECT_EQ(missing.error().message(), "the reserved server storage is used up");
  EXPECT_FALSE(fs::exists(reserve())) << "never created by a write";

  ASSERT_TRUE(std::holds_alternative<ReserveReady>(refresh(8000)));
  // 4097 bytes are fewer than 8000, but they need two clusters, 8192 bytes, which is 192 more than
  // the reserve has.
  auto too_big = RelayWrite::begin(folder(), key16_of(1), 4097, kCluster);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(vwb_storage_error_id(too_big.error()), "area-full");
  EXPECT_EQ(length_of(reserve()), 8000U);
  EXPECT_FALSE(fs::exists(part_file_path(folder(), key16_of(1))));
}

TEST_F(StorageAreaTest, ReadsComeInBudgetSizedPiecesOrFailWithTheirWord) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) {
    bytes.push_back(static_cast<char>('a' + i % 26));
  }
  const BackupKey32 root = root_of(bytes);
  write_file(seed_file_path(folder(), root), bytes);
  const std::string key(32, '0');

  // The header estimate for a total of 30 is 32 + 2 x 2 + 3 = 39: budget 49 leaves 10.
  const auto pieces = read_seed_payloads(folder(), root, 10, 40, key16_of(0), 49);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(*pieces, (std::vector<std::string>{key + " 0 30 " + bytes.substr(10, 10),
                                               key + " 10 30 " + bytes.substr(20, 10),
                                               key + " 20 30 " + bytes.substr(30, 10)}));
  // The prefix goes ahead of the key. Without the minimum of one byte a piece, a budget this small
  // would never move the read forward.
  const auto prefixed = read_seed_payloads(folder(), root, 0, 100, key16_of(0), 10, "K 9365 ");
  ASSERT_TRUE(prefixed.has_value());
  EXPECT_EQ(prefixed->size(), 100U) << "a budget under the header still carries a byte each";
  EXPECT_EQ(prefixed->front(), "K 9365 " + key + " 0 100 a");

  struct Case {
    const char* name;
    BackupKey32 root;
    std::uint64_t start;
    std::uint64_t end;
    std::string_view word;
  };
  // The end is exclusive: 100 is still valid for this file and 101 is one byte too far. An absent
  // seed file gets the same word as an absent folder.
  const Case failures[] = {
      {"end beyond the file", root, 90, 101, "short-file"},
      {"no seed file", root_of("other"), 0, 1, "directory-missing"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    const auto read = read_seed_payloads(folder(), c.root, c.start, c.end, key16_of(0), 1000);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(vwb_storage_error_id(read.error()), c.word);
  }
}

// A seed name is 64 hex digits for a 32-byte root, a part name 32 digits for a 16-byte key. An
// empty part file still counts.
TEST_F(StorageAreaTest, TheScanSeesOnlyRegularFilesWithLowerCaseNames) {
  const std::string seed_hex(64, 'a');
  const std::string part_hex(32, 'b');
  write_file(folder() / (seed_hex + ".seed"), "12345");
  write_file(folder() / (part_hex + ".part"), "");
  write_file(folder() / (std::string(64, 'A') + ".seed"), "upper");
  write_file(folder() / (std::string(63, 'a') + ".seed"), "short name");
  write_file(folder() / (std::string(32, 'B') + ".part"), "");
  write_file(folder() / "kestrum-backup-reserve.bin", "");
  write_file(folder() / "notes.txt", "");
  // This name and the link's are well formed, so the file type alone rules them out. The link even
  // leads to a valid seed, which would be listed a second time if it were followed.
  fs::create_directory(folder() / (std::string(64, 'c') + ".seed"));
  fs::create_symlink(folder() / (seed_hex + ".seed"), folder() / (std::string(64, 'd') + ".seed"));

  const auto scan = scan_storage_folder(folder());
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->seeds.size(), 1U);
  EXPECT_EQ(scan->seeds[0].root, *parse_key_hex<32>(seed_hex));
  EXPECT_EQ(scan->seeds[0].length, 5U);
  EXPECT_GT(scan->seeds[0].modified_at, 0);
  EXPECT_EQ(scan->parts, (std::vector<BackupKey16>{*parse_key_hex<16>(part_hex)}));

  const auto missing = scan_storage_folder(folder() / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(vwb_storage_error_id(missing.error()), "directory-missing");
}

TEST_F(StorageAreaTest, LinksInTheFolderAreNeverFollowed) {
  const testing::ScratchDir outside;
  const fs::path target = outside.path() / "victim";
  write_file(target, "keep me");
  fs::create_symlink(target, reserve());
  const ReserveOutcome outcome = refresh(1000);
  ASSERT_TRUE(std::holds_alternative<ReserveFailed>(outcome));
  // Had the refresh followed the link, these 7 bytes would have become 1000.
  EXPECT_EQ(length_of(target), 7U) << "the link's target is untouched";

  // fs::remove deletes the link and not its target, which the second half still needs.
  fs::remove(reserve());
  ASSERT_TRUE(std::holds_alternative<ReserveReady>(refresh(100'000)));
  fs::create_symlink(target, part_file_path(folder(), key16_of(5)));
  EXPECT_FALSE(RelayWrite::begin(folder(), key16_of(5), 10, kCluster).has_value());
  EXPECT_EQ(length_of(target), 7U);
  // Ten bytes cost one cluster, so a failed begin that kept it would leave 95,904.
  EXPECT_EQ(length_of(reserve()), 100'000U) << "the reserve was given back";
}

TEST_F(StorageAreaTest, RemovingAMissingFileIsSilentOtherFailuresAreLogged) {
  testing::CapturedLines captured;
  remove_storage_file(folder() / "nothing-here");
  EXPECT_TRUE(captured.lines.empty());
  // A folder with an entry in it cannot be removed by a plain remove, whatever the user's rights,
  // which gives a failure other than a missing file.
  fs::create_directory(folder() / "full");
  write_file(folder() / "full" / "x", "");
  remove_storage_file(folder() / "full");
  ASSERT_EQ(captured.lines.size(), 1U);
  EXPECT_TRUE(captured.lines[0].starts_with(
      "KESTRUM_VWB_BACKUP_DEGRADED stage=server-storage-remove error_id=io-error error="))
      << captured.lines[0];
}

} // namespace
} // namespace kestrum::vwb_storage_area_test
