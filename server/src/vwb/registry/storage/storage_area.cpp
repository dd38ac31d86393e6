/*
 * Keeps fragments as files in one folder and holds disk space for them with a reserve file, whose
 * length stands for the capacity not yet used. A write first shortens the reserve by the
 * fragment's rounded size, then streams bytes into a part file while hashing them, and finally
 * renames that file to a seed file named after the hash. When a write fails, the part file is
 * removed and the reserve grows back. The order of calls is begin, any number of appends, then
 * finish or abort. Errors are system codes or codes of a small category of their own, and both map
 * to short words for the log.
 */
#include "vwb/registry/storage/storage_area.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/decimal_length.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/hex_digits.hpp"

namespace kestrum {

namespace {

constexpr std::uint64_t kAreaMax = std::numeric_limits<std::uint64_t>::max();

class StorageCategory final : public std::error_category {
public:
  [[nodiscard]] const char* name() const noexcept override { return "vwb-storage"; }
  [[nodiscard]] std::string message(int code) const override {
    switch (static_cast<VwbStorageErrc>(code)) {
    case VwbStorageErrc::area_full:
      return "the reserved server storage is used up";
    case VwbStorageErrc::short_file:
      return "unexpected end of file";
    case VwbStorageErrc::write_zero:
      return "failed to write the whole buffer";
    case VwbStorageErrc::no_root:
      return "no bytes were written";
    }
    return "server storage error";
  }
};

// Call this right after the failing call, since a later call may overwrite errno.
std::error_code errno_code() noexcept { return {errno, std::system_category()}; }

// Stops at the maximum instead of wrapping, so a huge sum cannot turn into a small size.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kAreaMax - b ? kAreaMax : a + b;
}

// Closes `fd` on every path out of a scope.
class StorageFd {
public:
  explicit StorageFd(int fd) noexcept : fd_(fd) {}
  // A copy would close the same descriptor number twice, possibly after it was reused for another
  // file.
  StorageFd(const StorageFd&) = delete;
  StorageFd& operator=(const StorageFd&) = delete;
  ~StorageFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

private:
  int fd_;
};

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
// keeps the descriptor out of executed programs. The mode matters just for calls that pass
// O_CREAT.
std::expected<int, std::error_code> open_storage_file(const std::filesystem::path& path, int flags,
                                              mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(errno_code());
  }
  return fd;
}

std::expected<std::uint64_t, std::error_code> storage_file_length(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) {
    return std::unexpected(errno_code());
  }
  return static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
}

// Lengths beyond off_t cannot be set; they are refused as too large.
std::expected<off_t, std::error_code> file_offset(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return static_cast<off_t>(length);
}

// Sets the reserve's length, really allocating the bytes when it grows.
std::expected<void, std::error_code> set_reserve_length(int fd, std::uint64_t current,
                                                        std::uint64_t target) {
  const auto length = file_offset(target);
  if (!length) {
    return std::unexpected(length.error());
  }
  if (target > current) {
    // posix_fallocate returns its error instead of setting errno. Growing with ftruncate would
    // usually leave a hole that holds no disk space, and the reserve would then reserve nothing.
    const int failed = ::posix_fallocate(fd, 0, *length);
    if (failed != 0) {
      // A failed allocation may leave the file longer; put it back as it was.
      (void)::ftruncate(fd, static_cast<off_t>(current));
      return std::unexpected(std::error_code(failed, std::system_category()));
    }
    return {};
  }
  if (::ftruncate(fd, *length) != 0) {
    return std::unexpected(errno_code());
  }
  return {};
}

// True for empty text as well, so callers check the length themselves.
bool lower_hex_name(std::string_view text) noexcept {
  return std::ranges::all_of(text, encoding::is_lower_hex_digit);
}

void log_storage_degraded(std::string_view stage, std::error_code error) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", stage)
      .field("error_id", vwb_storage_error_id(error))
      .field("error", error.message())
      .emit();
}

// Flushes the folder itself, because a rename changes the folder's entries and fsync on the file
// does not cover those.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  auto fd = open_storage_file(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  const StorageFd guard(*fd);
  if (::fsync(guard.get()) != 0) {
    return std::unexpected(errno_code());
  }
  return {};
}

} // namespace

const std::error_category& vwb_storage_category() noexcept {
  // Categories compare by address, so every code has to refer to this one instance.
  static const StorageCategory category;
  return category;
}

std::error_code make_error_code(VwbStorageErrc code) noexcept {
  return {static_cast<int>(code), vwb_storage_category()};
}

std::string_view vwb_storage_error_id(std::error_code error) noexcept {
  if (error.category() == vwb_storage_category()) {
    switch (static_cast<VwbStorageErrc>(error.value())) {
    case VwbStorageErrc::area_full:
      return "area-full";
    case VwbStorageErrc::short_file:
      return "short-file";
    // Codes without a word of their own, such as write_zero and no_root, end up here.
    default:
      return "io-error";
    }
  }
  if (error == std::errc::no_such_file_or_directory) {
    return "directory-missing";
  }
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "permission-denied";
  }
  if (error == std::errc::not_a_directory) {
    return "not-directory";
  }
  if (error == std::errc::read_only_file_system) {
    return "read-only";
  }
  // The quota error has no std::errc value, so it is compared as a raw system code.
  if (error == std::errc::no_space_on_device ||
      error == std::error_code(EDQUOT, std::system_category())) {
    return "disk-full";
  }
  return "io-error";
}

std::filesystem::path reserve_file_path(const std::filesystem::path& folder) {
  return folder / kReserveFileName;
}

// The name comes from the content hash, so fragments with equal bytes share one file. Part files
// are named by the placement key instead, as their hash is not known until the end.
std::filesystem::path seed_file_path(const std::filesystem::path& folder, const BackupKey32& root) {
  return folder / (hex_encode(key_bytes(root)) + ".seed");
}

std::filesystem::path part_file_path(const std::filesystem::path& folder, const BackupKey16& key) {
  return folder / (hex_encode(key_bytes(key)) + ".part");
}

// Lists regular files whose names are exactly 64 hex digits plus ".seed" or 32 plus ".part";
// everything else, the reserve file included unless it is named that way, is passed over.
std::expected<StorageFolderScan, std::error_code>
scan_storage_folder(const std::filesystem::path& folder) {
  auto fd = open_storage_file(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // On success the listing owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* listing = ::fdopendir(*fd);
  if (listing == nullptr) {
    const std::error_code error = errno_code();
    ::close(*fd);
    return std::unexpected(error);
  }
  StorageFolderScan scan;
  for (;;) {
    // readdir returns null both at the end and on an error; errno tells them apart only if it was
    // cleared first.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      const int failed = errno;
      ::closedir(listing);
      if (failed != 0) {
        return std::unexpected(std::error_code(failed, std::system_category()));
      }
      return scan;
    }
    const std::string_view name(entry->d_name);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
      continue;
    }
    const std::string_view stem = name.substr(0, dot);
    const std::string_view extension = name.substr(dot + 1);
    const bool seed = extension == "seed" && stem.size() == 64;
    const bool part = extension == "part" && stem.size() == 32;
    if ((!seed && !part) || !lower_hex_name(stem)) {
      continue;
    }
    struct stat status{};
    // Links are not followed, so a symbolic link fails the regular-file test below whatever it
    // points to.
    if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue; // gone since the listing
    }
    if (!S_ISREG(status.st_mode)) {
      continue;
    }
    if (seed) {
      // The dereference relies on the length and digit checks above. A modification time before
      // 1970 counts as 0.
      scan.seeds.push_back({*parse_key_hex<32>(stem),
                            static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0)),
                            std::max<std::int64_t>(status.st_mtim.tv_sec, 0)});
    } else {
      scan.parts.push_back(*parse_key_hex<16>(stem));
    }
  }
}

// With a cluster of 4096, 5000 leaves a rest of 904 and becomes 8192, while 8192 stays as it is. A
// cluster of 0 is treated as 1, which avoids a division by zero.
std::uint64_t round_up_to_cluster(std::uint64_t size, std::uint64_t cluster) noexcept {
  cluster = std::max<std::uint64_t>(cluster, 1);
  const std::uint64_t rest = size % cluster;
  return rest == 0 ? size : add_capped(size, cluster - rest);
}

// Computes the reserve from scratch, so repeated calls with the same input settle on the same
// length. With capacity 100000, cluster 4096 and kept sizes 5000 and 4096, used is 8192 + 4096 =
// 12288 and area is 87712; with 8192 bytes in progress the target is 79520.
ReserveOutcome refresh_reserve_file(const std::filesystem::path& folder, std::uint64_t capacity,
                                    std::span<const std::uint64_t> kept_sizes,
                                    std::uint64_t in_progress, const StorageDiskProbe& disk_space) {
  const auto space = disk_space(folder);
  if (!space) {
    return ReserveFailed{std::string(vwb_storage_error_id(space.error())), std::nullopt};
  }
  const std::uint64_t cluster = std::max<std::uint64_t>(space->allocation_unit_bytes, 1);
  std::uint64_t used = 0;
  for (const std::uint64_t size : kept_sizes) {
    used = add_capped(used, round_up_to_cluster(size, cluster));
  }
  // Both subtractions stop at 0, so a capacity lowered below what is already kept gives an empty
  // reserve.
  const std::uint64_t area = used > capacity ? 0 : capacity - used;
  const std::uint64_t target = in_progress > area ? 0 : area - in_progress;

  // Opened without O_TRUNC, since the present length is needed to work out the change.
  auto fd = open_storage_file(reserve_file_path(folder), O_WRONLY | O_CREAT, 0600);
  if (!fd) {
    return ReserveFailed{std::string(vwb_storage_error_id(fd.error())), std::nullopt};
  }
  const StorageFd guard(*fd);
  const auto current = storage_file_length(guard.get());
  if (!current) {
    return ReserveFailed{std::string(vwb_storage_error_id(current.error())), std::nullopt};
  }
  // What the storage could take up altogether: running writes, kept files, the present reserve and
  // free disk space. Failures from here on report it.
  const std::uint64_t total = add_capped(
      add_capped(add_capped(in_progress, used), *current), space->available_bytes);
  if (*current < target) {
    // The disk hands out whole clusters, so the difference is taken between rounded lengths:
    // growing from 5000 to 10000 at 4096 needs 12288 - 8192 = 4096 bytes. It cannot go negative,
    // as the target is the larger length here.
    const std::uint64_t needed =
        round_up_to_cluster(target, cluster) - round_up_to_cluster(*current, cluster);
    if (space->available_bytes < needed) {
      return ReserveFailed{"disk-full", total};
    }
  }
  if (*current != target) {
    if (auto set = set_reserve_length(guard.get(), *current, target); !set) {
      return ReserveFailed{std::string(vwb_storage_error_id(set.error())), total};
    }
  }
  // The area still includes the bytes in progress; those are taken off the file's length alone.
  return ReserveReady{used, area, cluster};
}

// Gives bytes back after a failed write. Without O_CREAT, a missing reserve file is not created
// again, and problems are logged because the callers are already handling another error.
void grow_reserve_file(const std::filesystem::path& folder, std::uint64_t bytes) {
  auto fd = open_storage_file(reserve_file_path(folder), O_WRONLY);
  if (!fd) {
    log_storage_degraded("server-storage-reserve", fd.error());
    return;
  }
  const StorageFd guard(*fd);
  const auto current = storage_file_length(guard.get());
  if (!current) {
    log_storage_degraded("server-storage-reserve", current.error());
    return;
  }
  if (auto set = set_reserve_length(guard.get(), *current, add_capped(*current, bytes)); !set) {
    log_storage_degraded("server-storage-reserve", set.error());
  }
}

void remove_storage_file(const std::filesystem::path& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_storage_degraded("server-storage-remove", errno_code());
  }
}

RelayWrite::RelayWrite(std::filesystem::path folder, std::filesystem::path part, int fd,
                       std::uint64_t reserved)
    : folder_(std::move(folder)), part_(std::move(part)), fd_(fd), reserved_(reserved) {}

// The source keeps no descriptor and no reserved bytes, so the same file is not closed twice and
// the same space is not given back twice.
RelayWrite::RelayWrite(RelayWrite&& other) noexcept
    : folder_(std::move(other.folder_)), part_(std::move(other.part_)),
      fd_(std::exchange(other.fd_, -1)), hasher_(std::move(other.hasher_)),
      written_(other.written_), reserved_(std::exchange(other.reserved_, 0)) {}

RelayWrite& RelayWrite::operator=(RelayWrite&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak.
    close_file();
    folder_ = std::move(other.folder_);
    part_ = std::move(other.part_);
    fd_ = std::exchange(other.fd_, -1);
    hasher_ = std::move(other.hasher_);
    written_ = other.written_;
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

// Closes the descriptor but leaves the part file and the reserve alone; a write gives its space
// back by ending through finish or abort.
RelayWrite::~RelayWrite() { close_file(); }

void RelayWrite::close_file() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// The order matters: the disk frees the blocks of an unlinked file once its last descriptor is
// closed, and the reserve needs those blocks to grow again. Setting reserved_ to 0 keeps a second
// call from returning the bytes twice.
void RelayWrite::discard() noexcept {
  close_file();
  remove_storage_file(part_);
  grow_reserve_file(folder_, reserved_);
  reserved_ = 0;
}

// Moves space from the reserve to the new write. An expected size of 5000 at cluster 4096 takes
// 8192 bytes, so a reserve of 20000 shrinks to 11808 before the part file is created. No reserve
// file at all is reported as a full area.
std::expected<RelayWrite, std::error_code> RelayWrite::begin(const std::filesystem::path& folder,
                                                             const BackupKey16& key,
                                                             std::uint64_t expected_size,
                                                             std::uint64_t cluster) {
  const std::uint64_t reserved = round_up_to_cluster(expected_size, cluster);
  {
    auto fd = open_storage_file(reserve_file_path(folder), O_WRONLY);
    if (!fd) {
      if (fd.error() == std::errc::no_such_file_or_directory) {
        return std::unexpected(make_error_code(VwbStorageErrc::area_full));
      }
      return std::unexpected(fd.error());
    }
    const StorageFd guard(*fd);
    const auto current = storage_file_length(guard.get());
    if (!current) {
      return std::unexpected(current.error());
    }
    // Also keeps the subtraction below from wrapping.
    if (*current < reserved) {
      return std::unexpected(make_error_code(VwbStorageErrc::area_full));
    }
    if (auto set = set_reserve_length(guard.get(), *current, *current - reserved); !set) {
      return std::unexpected(set.error());
    }
  }
  std::filesystem::path part = part_file_path(folder, key);
  // O_TRUNC drops whatever an earlier attempt with the same key left behind.
  auto fd = open_storage_file(part, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) {
    grow_reserve_file(folder, reserved);
    return std::unexpected(fd.error());
  }
  return RelayWrite(folder, std::move(part), *fd, reserved);
}

// The hash and the count move on after the whole chunk is written. After an error the file may
// hold part of the chunk that the hash does not know, so the write must be aborted, not continued.
std::expected<void, std::error_code> RelayWrite::append(std::string_view chunk) {
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const ssize_t took = ::write(fd_, rest.data(), rest.size());
    if (took < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_code());
    }
    if (took == 0) {
      return std::unexpected(make_error_code(VwbStorageErrc::write_zero));
    }
    // write may take fewer bytes than offered; the loop carries on with the remainder.
    rest.remove_prefix(static_cast<std::size_t>(took));
  }
  hasher_.update(chunk);
  written_ = add_capped(written_, chunk.size());
  return {};
}

// Consumes the write. A value is not yet success: on a root mismatch the part file is discarded
// and the actual hash is returned, so the caller has to compare it with the expected one.
std::expected<BackupKey32, std::error_code> RelayWrite::finish(const BackupKey32& expected_root) && {
  const std::optional<protocol::XkpHash> root = hasher_.finish();
  if (!root) {
    discard();
    return std::unexpected(make_error_code(VwbStorageErrc::no_root));
  }
  if (*root != expected_root) {
    discard();
    return *root;
  }
  // The bytes must reach the disk before the rename; otherwise a crash could leave a seed name on
  // incomplete content.
  if (::fsync(fd_) != 0) {
    const std::error_code error = errno_code();
    discard();
    return std::unexpected(error);
  }
  close_file();
  // A seed file already there under this root is replaced in one step.
  if (::rename(part_.c_str(), seed_file_path(folder_, *root).c_str()) != 0) {
    const std::error_code error = errno_code();
    discard();
    return std::unexpected(error);
  }
  // The fragment is in place and its bytes are on disk; a folder that cannot be flushed
  // only leaves the new name less durable, which the next reconciliation would notice.
  if (auto synced = sync_folder(folder_); !synced) {
    log_storage_degraded("server-storage-sync", synced.error());
  }
  // The space now belongs to the seed file and must not go back to the reserve.
  reserved_ = 0;
  return *root;
}

void RelayWrite::abort() && { discard(); }

std::expected<std::vector<std::string>, std::error_code>
read_seed_payloads(const std::filesystem::path& folder, const BackupKey32& root,
                   std::uint64_t start, std::uint64_t end, const BackupKey16& key,
                   std::uint64_t budget, std::string_view prefix) {
  auto fd = open_storage_file(seed_file_path(folder, root), O_RDONLY);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  const StorageFd guard(*fd);
  const auto length = storage_file_length(guard.get());
  if (!length) {
    return std::unexpected(length.error());
  }
  // The second test keeps the subtraction below from wrapping. An empty range passes and yields no
  // payloads.
  if (*length < end || end < start) {
    return std::unexpected(make_error_code(VwbStorageErrc::short_file));
  }
  const std::uint64_t total = end - start;
  // Room for 32 key digits, the offset and the total, and three spaces; an offset is below the
  // total and so never has more digits. For a total of 1000 that is 32 + 8 + 3 = 43, and a budget
  // of 100 leaves 57 data bytes per payload. A budget too small for the head still sends one byte
  // at a time.
  const std::uint64_t estimate = 32 + 2 * decimal_length(total) + 3;
  const std::uint64_t piece = budget > estimate ? budget - estimate : 1;
  const std::string key_hex = hex_encode(key_bytes(key));
  const std::string total_text = std::to_string(total);

  std::vector<std::string> payloads;
  // The cap of 65536 entries limits the memory taken up front when many tiny pieces are needed;
  // the vector can still grow past it.
  payloads.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total / piece + 1, 1U << 16)));
  for (std::uint64_t offset = 0; offset < total;) {
    const std::uint64_t size = std::min(piece, total - offset);
    std::string payload;
    payload.reserve(prefix.size() + estimate + size);
    payload.append(prefix).append(key_hex).append(" ").append(std::to_string(offset));
    payload.append(" ").append(total_text).append(" ");
    const std::size_t head = payload.size();
    payload.resize(head + size);
    std::uint64_t filled = 0;
    while (filled < size) {
      const auto at = file_offset(start + offset + filled);
      if (!at) {
        return std::unexpected(at.error());
      }
      const ssize_t got = ::pread(guard.get(), payload.data() + head + filled, size - filled, *at);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(errno_code());
      }
      // The file ended before the length measured above, so it was shortened in the meantime.
      if (got == 0) {
        return std::unexpected(make_error_code(VwbStorageErrc::short_file));
      }
      filled += static_cast<std::uint64_t>(got);
    }
    payloads.push_back(std::move(payload));
    offset += size;
  }
  return payloads;
}

} // namespace kestrum
