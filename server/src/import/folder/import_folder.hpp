#pragma once

// Safe access to the earlier server's installation folder: the folder check, the
// inventory of the data files it recognises by their fixed names, and capped reads of
// the selected files.
//
// The folder path must be absolute, hold no ".." component and not itself be a symbolic
// link. The folder is opened once (as a directory, not following a link) and every file
// is opened relative to that handle (openat, not following links) and then checked on
// the open file (fstat) as a regular file; nothing is checked by path and opened later,
// so a file swapped for a link after the listing is refused. At most 32 MiB are read
// per file. Nothing is written to the folder and nothing is logged; every call blocks
// (run it on the blocking-work pool).
//
// Recognised files, by name compared ignoring ASCII case: the families "config",
// "users", "bans", "channels", "servers", then "motd", and "chmotd." followed by a
// channel name. Their inventory key is the lower-case name, or for a channel message
// file "chmotd." followed by the channel name as the file spells it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

// Data families in their fixed order.
enum class ImportFamily : std::uint8_t { Config, Users, Bans, Channels, Servers };

inline constexpr std::size_t kImportFileLimit = 33554432; // 32 MiB

// A struct with a `kind`: SourceUnreadable and FileUnreadable carry `io`; the file kinds
// carry `name` (the file name, or for DuplicateFile the inventory key).
struct ImportFolderError {
  enum class Kind : std::uint8_t {
    SourcePathRejected, // not absolute, a ".." component, or the folder is a link
    SourceFolderMissing,
    SourceNotAFolder,
    SourceUnreadable,
    FileRejected, // not a plain name, a link, a directory or not a regular file, or an unknown key
    FileTooLarge,
    FileUnreadable,
    DuplicateFile,
  };
  Kind kind = Kind::SourcePathRejected;
  std::string name;
  std::error_code io;
  friend bool operator==(const ImportFolderError&, const ImportFolderError&) = default;
};

// "the Vantrel folder path is not accepted", ... "file users is larger than 32 MiB".
[[nodiscard]] std::string error_text(const ImportFolderError& error);
[[nodiscard]] std::string error_debug(const ImportFolderError& error);

// The bytes of one file, in a buffer that is wiped when released (the users file holds
// its passwords).
class ImportFileBytes {
public:
  ImportFileBytes() = default;
  ImportFileBytes(SecretBytes buffer, std::size_t size) noexcept
      : buffer_(std::move(buffer)), size_(size) {}
  [[nodiscard]] std::string_view view() const noexcept { return buffer_.view().substr(0, size_); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
  SecretBytes buffer_;
  std::size_t size_ = 0;
};

struct ImportInventoryEntry {
  std::string file_name; // as the folder spells it
  std::uint64_t size = 0; // from the listing
  friend bool operator==(const ImportInventoryEntry&, const ImportInventoryEntry&) = default;
};

// Inventory key -> entry, ordered by key.
using ImportInventory = std::map<std::string, ImportInventoryEntry, std::less<>>;

// Not empty, none of '/', ':' and '\\', not ending in ' ' or '.', and not "." or "..".
[[nodiscard]] bool is_plain_file_name(std::string_view name) noexcept;

// The inventory key of a recognised file name, or none.
[[nodiscard]] std::optional<std::string> inventory_key(std::string_view file_name);

// The folder, opened once; files are opened relative to it. Move-only.
class ImportFolder {
public:
  [[nodiscard]] static std::expected<ImportFolder, ImportFolderError> open(std::string_view path);
  ImportFolder(ImportFolder&& other) noexcept;
  ImportFolder& operator=(ImportFolder&& other) noexcept;
  ImportFolder(const ImportFolder&) = delete;
  ImportFolder& operator=(const ImportFolder&) = delete;
  ~ImportFolder();

  [[nodiscard]] std::expected<ImportFileBytes, ImportFolderError> read_file(std::string_view name) const;
  [[nodiscard]] std::expected<ImportInventory, ImportFolderError> inventory() const;

private:
  explicit ImportFolder(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

[[nodiscard]] std::expected<void, ImportFolderError> check_import_folder(std::string_view path);
[[nodiscard]] std::expected<ImportFileBytes, ImportFolderError> read_import_file(std::string_view folder,
                                                                                std::string_view name);
[[nodiscard]] std::expected<ImportInventory, ImportFolderError> inventory_import_folder(std::string_view path);

// Reads, in inventory order, every family file of a selected family, "motd" when config
// is selected, and every channel message file when channels are selected and `channels`
// is absent or holds its channel name (ASCII letters compared without case, as a channel
// choice is matched). Inventory key -> bytes; the first error ends it.
[[nodiscard]] std::expected<std::map<std::string, ImportFileBytes, std::less<>>, ImportFolderError>
read_selected_import_files(std::string_view folder, const ImportInventory& inventory,
                           const std::set<ImportFamily>& families,
                           const std::optional<std::set<std::string, std::less<>>>& channels);

} // namespace kestrum
