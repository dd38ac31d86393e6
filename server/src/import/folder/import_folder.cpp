/*
 * Opens a source folder once and serves listings and size-capped file reads through that one
 * directory descriptor. A listing turns the file names it recognises into keys, and a later
 * selective read walks that listing, picks entries by key and opens each under its listed
 * spelling. The two steps may use separate openings of the folder, so the sizes and file types
 * seen while listing are hints, and the read checks the open file again. The free functions at the
 * end each open the folder for one call and let the destructor close it. Failures come back as
 * values that carry a kind, a name and, for system failures, the errno.
 */
#include "import/folder/import_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

using FolderErrorKind = ImportFolderError::Kind;

// The position of each name must equal the value of its ImportFamily enumerator, because
// family_of_key casts the index: "bans" at index 2 becomes ImportFamily::Bans.
constexpr std::array<std::string_view, 5> kFamilies{"config", "users", "bans", "channels", "servers"};
constexpr std::string_view kMotdKey = "motd";
constexpr std::string_view kFolderMotdPrefix = "chmotd.";

// An error_number of 0 leaves `io` empty, which error_debug takes as no system error to print.
ImportFolderError folder_fault(FolderErrorKind kind, std::string_view name = {}, int error_number = 0) {
  ImportFolderError error;
  error.kind = kind;
  error.name = std::string(name);
  if (error_number != 0) {
    error.io = std::error_code(error_number, std::generic_category());
  }
  return error;
}

std::string_view folder_kind_debug(FolderErrorKind kind) noexcept {
  // Indexed by the numeric value of the kind, so a new or moved enumerator needs the same change
  // here.
  constexpr std::string_view names[] = {"SourcePathRejected", "SourceFolderMissing", "SourceNotAFolder",
                                        "SourceUnreadable",   "FileRejected",        "FileTooLarge",
                                        "FileUnreadable",     "DuplicateFile"};
  return names[static_cast<std::size_t>(kind)];
}

// Checks the text only and touches no disk. Whole components are compared, so "/srv/a..b" passes
// while "/srv/../b" is refused; an empty path fails because it is not absolute.
bool path_accepted(std::string_view path) {
  const std::filesystem::path folder(path);
  if (!folder.is_absolute()) {
    return false;
  }
  for (const auto& component : folder) {
    if (component == "..") {
      return false;
    }
  }
  return true;
}

// The comparison is exact, so callers pass a name already lower-cased by inventory_key.
std::optional<ImportFamily> family_of_key(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kFamilies.size(); ++i) {
    if (key == kFamilies[i]) {
      return static_cast<ImportFamily>(i);
    }
  }
  return std::nullopt;
}

} // namespace

std::string error_text(const ImportFolderError& error) {
  switch (error.kind) {
  case FolderErrorKind::SourcePathRejected:
    return "the Vantrel folder path is not accepted (an absolute path without '..' that is not a link)";
  case FolderErrorKind::SourceFolderMissing:
    return "the Vantrel folder does not exist";
  case FolderErrorKind::SourceNotAFolder:
    return "the Vantrel folder path is not a folder";
  case FolderErrorKind::SourceUnreadable:
    return "the Vantrel folder cannot be read";
  case FolderErrorKind::FileRejected:
    return fmt::format("Vantrel file {:?} is not a plain data file", error.name);
  case FolderErrorKind::FileTooLarge:
    return fmt::format("Vantrel file {:?} is larger than 32 MiB", error.name);
  case FolderErrorKind::FileUnreadable:
    return fmt::format("Vantrel file {:?} cannot be read", error.name);
  case FolderErrorKind::DuplicateFile:
    return fmt::format("the Vantrel folder holds two files for {:?}", error.name);
  }
  return "";
}

// The name and the system message appear only when set, for example: FileTooLarge { name: "users"
// }.
std::string error_debug(const ImportFolderError& error) {
  std::string out(folder_kind_debug(error.kind));
  if (!error.name.empty()) {
    out += fmt::format(" {{ name: {:?} }}", error.name);
  }
  if (error.io) {
    out += fmt::format(" ({:?})", error.io.message());
  }
  return out;
}

bool is_plain_file_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  if (name.find_first_of("/:\\") != std::string_view::npos) {
    return false;
  }
  // A NUL would cut the name short at the system call.
  if (name.find('\0') != std::string_view::npos) {
    return false;
  }
  return name.back() != ' ' && name.back() != '.';
}

std::optional<std::string> inventory_key(std::string_view file_name) {
  auto lower = encoding::ascii_lowercase(file_name);
  if (family_of_key(lower) || lower == kMotdKey) {
    return lower;
  }
  // The size test refuses a bare "chmotd." with no channel name. ASCII lower-casing keeps the
  // length, so the prefix length also cuts the original name: "CHMOTD.Lobby" gives the key
  // "chmotd.Lobby".
  if (lower.size() > kFolderMotdPrefix.size() && lower.starts_with(kFolderMotdPrefix)) {
    return std::string(kFolderMotdPrefix) + std::string(file_name.substr(kFolderMotdPrefix.size()));
  }
  return std::nullopt;
}

std::expected<ImportFolder, ImportFolderError> ImportFolder::open(std::string_view path) {
  if (!path_accepted(path)) {
    return std::unexpected(folder_fault(FolderErrorKind::SourcePathRejected));
  }
  const std::string text(path);
  struct stat own {};
  // Gives a link its own SourcePathRejected answer; the open below would refuse it too, but under
  // another kind. A failing lstat is ignored here because the open then reports the reason.
  if (::lstat(text.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    return std::unexpected(folder_fault(FolderErrorKind::SourcePathRejected));
  }
  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the error value may change errno.
    const int error = errno;
    if (error == ENOENT) {
      return std::unexpected(folder_fault(FolderErrorKind::SourceFolderMissing));
    }
    // The path was swapped for a link since the look above, or is no directory.
    if (error == ENOTDIR || error == ELOOP) {
      return std::unexpected(folder_fault(FolderErrorKind::SourceNotAFolder));
    }
    return std::unexpected(folder_fault(FolderErrorKind::SourceUnreadable, {}, error));
  }
  return ImportFolder(fd);
}

// The moved-from object keeps -1, so its destructor does not close the descriptor that now belongs
// to this one.
ImportFolder::ImportFolder(ImportFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ImportFolder& ImportFolder::operator=(ImportFolder&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ImportFolder::~ImportFolder() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<ImportFileBytes, ImportFolderError> ImportFolder::read_file(std::string_view name) const {
  if (!is_plain_file_name(name)) {
    return std::unexpected(folder_fault(FolderErrorKind::FileRejected, name));
  }
  const std::string text(name);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat refuses it below.
  const int fd = ::openat(fd_, text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // O_NOFOLLOW makes the open of a link fail with ELOOP, which counts as a refused file and not
    // as a read failure.
    if (error == ELOOP) {
      return std::unexpected(folder_fault(FolderErrorKind::FileRejected, name));
    }
    return std::unexpected(folder_fault(FolderErrorKind::FileUnreadable, name, error));
  }
  // Closes the file on every return below, including those inside the read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(folder_fault(FolderErrorKind::FileUnreadable, name, errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(folder_fault(FolderErrorKind::FileRejected, name));
  }
  // One byte past the limit tells a file that is too large; the listing's size is only
  // a first guess, as the file may grow while it is read.
  constexpr std::size_t kCapacityLimit = kImportFileLimit + 1;
  // The extra byte lets an unchanged file end without growing the buffer: for 10 bytes the
  // capacity is 11, the first read can take all 10, and the next has room for one byte and returns
  // 0.
  std::size_t capacity =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1, kCapacityLimit);
  SecretBytes buffer(capacity);
  std::size_t size = 0;
  for (;;) {
    // A full buffer must grow before the read, because a read of zero bytes returns 0 and would
    // pass for the end of the file. At the full capacity of 33554433 bytes the loop stops, as the
    // file is already known to be too large.
    if (size == capacity) {
      if (capacity == kCapacityLimit) {
        break;
      }
      const auto larger = std::min(capacity * 2, kCapacityLimit);
      SecretBytes grown(larger);
      std::memcpy(grown.data(), buffer.data(), size);
      buffer = std::move(grown);
      capacity = larger;
    }
    const auto got = ::read(fd, buffer.data() + size, capacity - size);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(folder_fault(FolderErrorKind::FileUnreadable, name, errno));
    }
    if (got == 0) {
      break;
    }
    size += static_cast<std::size_t>(got);
  }
  // A file of exactly 33554432 bytes is accepted; one byte more is refused.
  if (size > kImportFileLimit) {
    return std::unexpected(folder_fault(FolderErrorKind::FileTooLarge, name));
  }
  // The buffer is usually longer than the content, so the size goes with it and limits view().
  return ImportFileBytes(std::move(buffer), size);
}

std::expected<ImportInventory, ImportFolderError> ImportFolder::inventory() const {
  // closedir closes the descriptor it was given, so the listing works on a duplicate and fd_ stays
  // open for later calls. Both share one read position, hence the rewind before listing; without
  // it a second inventory would start where the first ended.
  const int listing_fd = ::dup(fd_);
  if (listing_fd < 0) {
    return std::unexpected(folder_fault(FolderErrorKind::SourceUnreadable, {}, errno));
  }
  DIR* directory = ::fdopendir(listing_fd);
  if (directory == nullptr) {
    // The stream takes over listing_fd only on success, so this path has to close it by hand.
    const int error = errno;
    ::close(listing_fd);
    return std::unexpected(folder_fault(FolderErrorKind::SourceUnreadable, {}, error));
  }
  struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
  } closer{directory};
  ::rewinddir(directory);
  ImportInventory inventory;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(folder_fault(FolderErrorKind::SourceUnreadable, {}, errno));
      }
      break;
    }
    const std::string_view name(entry->d_name);
    // Such names are passed over without an error, like the unrecognised ones below.
    if (!encoding::is_valid_utf8(name) || !is_plain_file_name(name)) {
      continue;
    }
    auto key = inventory_key(name);
    if (!key) {
      continue;
    }
    struct stat info {};
    if (::fstatat(fd_, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(folder_fault(FolderErrorKind::SourceUnreadable, {}, errno));
    }
    // Skipped before the key is stored, so a directory "USERS" beside a file "users" is no
    // duplicate. Other special files, such as a FIFO, stay listed and are refused by read_file.
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
      continue;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Two spellings of one key, such as "Users" and "users", end the listing, as neither can be
    // preferred. Channel message files differing only in the case of the channel name have
    // different keys and are both kept.
    const auto [at, inserted] = inventory.try_emplace(*key, ImportInventoryEntry{std::string(name), size});
    if (!inserted) {
      return std::unexpected(folder_fault(FolderErrorKind::DuplicateFile, *key));
    }
  }
  return inventory;
}

std::expected<void, ImportFolderError> check_import_folder(std::string_view path) {
  auto folder = ImportFolder::open(path);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  return {};
}

std::expected<ImportFileBytes, ImportFolderError> read_import_file(std::string_view folder,
                                                                   std::string_view name) {
  auto opened = ImportFolder::open(folder);
  if (!opened) {
    // The folder check's own cases are the file's refusal here.
    if (opened.error().kind == FolderErrorKind::SourcePathRejected || opened.error().kind == FolderErrorKind::SourceNotAFolder) {
      return std::unexpected(folder_fault(FolderErrorKind::FileRejected, name));
    }
    auto error = folder_fault(FolderErrorKind::FileUnreadable, name);
    // SourceFolderMissing carries no `io`, so the matching system error is filled in;
    // SourceUnreadable keeps its own.
    error.io = opened.error().io ? opened.error().io : std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(error);
  }
  return opened->read_file(name);
}

std::expected<ImportInventory, ImportFolderError> inventory_import_folder(std::string_view path) {
  auto folder = ImportFolder::open(path);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  return folder->inventory();
}

std::expected<std::map<std::string, ImportFileBytes, std::less<>>, ImportFolderError>
read_selected_import_files(std::string_view folder, const ImportInventory& inventory,
                           const std::set<ImportFamily>& families,
                           const std::optional<std::set<std::string, std::less<>>>& channels) {
  auto opened = ImportFolder::open(folder);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  std::map<std::string, ImportFileBytes, std::less<>> files;
  for (const auto& [key, entry] : inventory) {
    bool wanted = false;
    if (const auto family = family_of_key(key)) {
      wanted = families.contains(*family);
    } else if (key == kMotdKey) {
      wanted = families.contains(ImportFamily::Config);
    } else if (key.size() > kFolderMotdPrefix.size() && key.starts_with(kFolderMotdPrefix)) {
      const std::string_view channel = std::string_view(key).substr(kFolderMotdPrefix.size());
      // An absent `channels` selects every channel message file, while a present but empty set
      // selects none.
      wanted = families.contains(ImportFamily::Channels) &&
               (!channels || std::ranges::any_of(*channels, [channel](const std::string& chosen) {
                  return encoding::ascii_iequals(chosen, channel);
                }));
    } else {
      // A key that inventory_key could not have produced ends the read, even when nothing is
      // selected.
      return std::unexpected(folder_fault(FolderErrorKind::FileRejected, entry.file_name));
    }
    if (!wanted) {
      continue;
    }
    // Opens the spelling found in the folder, since the key "users" may stand for a file named
    // "USERS". One failed read drops the files already collected.
    auto bytes = opened->read_file(entry.file_name);
    if (!bytes) {
      return std::unexpected(bytes.error());
    }
    files.emplace(key, std::move(*bytes));
  }
  return files;
}

} // namespace kestrum
