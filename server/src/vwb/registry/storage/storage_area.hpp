#pragma once

// The server's own backup storage on disk: one folder holding
//   "kestrum-backup-reserve.bin"   the reserve file: its length is the part of the
//                                  capacity neither used by kept fragments nor promised to
//                                  writes in progress; its bytes are never read
//   <64 hex digits>.seed           a kept fragment, named by its Merkle root
//   <32 hex digits>.part           a fragment being written, named by its relay key
// and nothing else is touched. Names are made only from the hex of roots and keys
// (lower case); files are opened with O_NOFOLLOW, and the scan looks at entries with
// lstat, so a link placed in the folder is never followed.
//
// The reserve keeps the promised capacity really set aside: it grows with
// posix_fallocate (a plain length change would leave a sparse file that holds nothing)
// and shrinks with ftruncate. A write takes its bytes from the reserve when it begins
// and gives them back when it is abandoned; a finished write is flushed (fsync), moved
// to its seed name in one rename, and the folder is flushed too.
//
// Every function here is blocking file I/O; the registry calls them under its lock, which
// serialises all access to the folder. Failures are std::error_code values: the system's
// errors, or those of vwb_storage_category (area full, short file, a write that took
// nothing, data that hashes to nothing). vwb_storage_error_id turns either into a word.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/disk_space.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "vwb/records/backup_key_columns.hpp"

namespace kestrum {

enum class VwbStorageErrc {
  area_full = 1, // "the reserved server storage is used up"
  short_file,    // unexpected end of file
  write_zero,    // a write that took no byte
  no_root,       // a finished write without a single byte
};

[[nodiscard]] const std::error_category& vwb_storage_category() noexcept;
[[nodiscard]] std::error_code make_error_code(VwbStorageErrc code) noexcept;

// The word of a storage I/O failure: "area-full", "directory-missing",
// "permission-denied", "not-directory", "read-only", "disk-full", "short-file", or
// "io-error" for anything else.
[[nodiscard]] std::string_view vwb_storage_error_id(std::error_code error) noexcept;

inline constexpr std::string_view kReserveFileName = "kestrum-backup-reserve.bin";

[[nodiscard]] std::filesystem::path reserve_file_path(const std::filesystem::path& folder);
[[nodiscard]] std::filesystem::path seed_file_path(const std::filesystem::path& folder,
                                                   const BackupKey32& root);
[[nodiscard]] std::filesystem::path part_file_path(const std::filesystem::path& folder,
                                                   const BackupKey16& key);

struct StorageSeed {
  BackupKey32 root{};
  std::uint64_t length = 0;
  std::int64_t modified_at = 0; // Unix seconds of the last write; 0 before 1970
  friend bool operator==(const StorageSeed&, const StorageSeed&) = default;
};

// What the folder holds, in listing order. Only regular files whose names are exactly
// the lower-case forms above count; directories, links and everything else are left out.
struct StorageFolderScan {
  std::vector<StorageSeed> seeds;
  std::vector<BackupKey16> parts;
};

[[nodiscard]] std::expected<StorageFolderScan, std::error_code>
scan_storage_folder(const std::filesystem::path& folder);

// `size` rounded up to whole clusters (cluster 0 counts as 1), saturating at 2^64 - 1.
[[nodiscard]] std::uint64_t round_up_to_cluster(std::uint64_t size, std::uint64_t cluster) noexcept;

struct ReserveReady {
  std::uint64_t used = 0;    // kept fragments, each rounded up to whole clusters
  std::uint64_t area = 0;    // capacity - used, not below 0
  std::uint64_t cluster = 1; // at least 1
  friend bool operator==(const ReserveReady&, const ReserveReady&) = default;
};
struct ReserveFailed {
  std::string error_id;
  // Writes in progress + used + the reserve's length + free bytes (saturating), when
  // the failure came after the disk figures were known.
  std::optional<std::uint64_t> total;
  friend bool operator==(const ReserveFailed&, const ReserveFailed&) = default;
};
using ReserveOutcome = std::variant<ReserveReady, ReserveFailed>;

using StorageDiskProbe =
    std::function<std::expected<DiskSpace, std::error_code>(const std::filesystem::path&)>;

// Brings the reserve file (created when missing) to capacity - used - in_progress, not
// below 0. Growing needs the difference in whole clusters free on the disk, else
// "disk-full" with the file as it was; shrinking needs nothing.
[[nodiscard]] ReserveOutcome refresh_reserve_file(const std::filesystem::path& folder,
                                                  std::uint64_t capacity,
                                                  std::span<const std::uint64_t> kept_sizes,
                                                  std::uint64_t in_progress,
                                                  const StorageDiskProbe& disk_space);

// Gives `bytes` back to the existing reserve file. A failure writes
// "KESTRUM_VWB_BACKUP_DEGRADED stage=server-storage-reserve error_id=<word> error=<text>".
void grow_reserve_file(const std::filesystem::path& folder, std::uint64_t bytes);
// Deletes one file; a missing file is no failure, any other writes
// "KESTRUM_VWB_BACKUP_DEGRADED stage=server-storage-remove error_id=<word> error=<text>".
void remove_storage_file(const std::filesystem::path& path);

// One fragment being written into its part file. Move-only; owns the open file. A write
// dropped without finish or abort closes its file and leaves the part file and the
// reserve as they are (the next reserve refresh tidies both).
class RelayWrite {
public:
  // Takes the expected size rounded up to clusters from the reserve (missing or too short:
  // area full) and creates the part file of `key`, truncating an older one.
  [[nodiscard]] static std::expected<RelayWrite, std::error_code>
  begin(const std::filesystem::path& folder, const BackupKey16& key, std::uint64_t expected_size,
        std::uint64_t cluster);

  RelayWrite(RelayWrite&& other) noexcept;
  RelayWrite& operator=(RelayWrite&& other) noexcept;
  RelayWrite(const RelayWrite&) = delete;
  RelayWrite& operator=(const RelayWrite&) = delete;
  ~RelayWrite();

  [[nodiscard]] std::expected<void, std::error_code> append(std::string_view chunk);
  // The root the written bytes hash to. When it is `expected_root` the fragment is kept as
  // its seed file and the reserved bytes belong to it; otherwise (or on a failure) the
  // part file goes and the reserved bytes return to the reserve.
  [[nodiscard]] std::expected<BackupKey32, std::error_code> finish(const BackupKey32& expected_root) &&;
  // Deletes the part file and returns the reserved bytes.
  void abort() &&;

  [[nodiscard]] std::uint64_t written() const noexcept { return written_; }
  [[nodiscard]] std::uint64_t reserved() const noexcept { return reserved_; }

private:
  RelayWrite(std::filesystem::path folder, std::filesystem::path part, int fd,
             std::uint64_t reserved);
  void close_file() noexcept;
  void discard() noexcept; // close, delete the part file, give the reserve back

  std::filesystem::path folder_;
  std::filesystem::path part_;
  int fd_ = -1;
  protocol::XkpTreeHasher hasher_;
  std::uint64_t written_ = 0;
  std::uint64_t reserved_ = 0;
};

// Reads [start, end) of the kept fragment `root` (start below end) and cuts it into
// payloads "<prefix><key hex> <offset> <total> <bytes>", the bytes read from the file
// straight into each payload: <offset> counts from start, <total> is end - start, and a
// payload's bytes are at most `budget` less the header estimate 32 + 2 x digits(total)
// + 3 (at least 1). A missing seed file is "directory-missing"; a file shorter than end,
// or one that ends while being read, is "short-file".
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code>
read_seed_payloads(const std::filesystem::path& folder, const BackupKey32& root,
                   std::uint64_t start, std::uint64_t end, const BackupKey16& key,
                   std::uint64_t budget, std::string_view prefix = {});

} // namespace kestrum

template <>
struct std::is_error_code_enum<kestrum::VwbStorageErrc> : std::true_type {};
