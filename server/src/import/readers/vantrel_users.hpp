#pragma once

// The earlier server's users file ("users"): one registered user per line, in its own
// twelve-field layout or the RozuzUdo eleven-field layout.
//
// Lines are cut after each LF; the LF and then one CR before it are dropped (a bare LF is
// accepted here). A line under two bytes is skipped. A line beginning "#" is a comment;
// "# version 3" (letters in any case) is the version header, any other line starting
// "# version" (nine bytes or more) ends the read. Every other line is a record:
//   name password level downloads uploads last_ip last_seen state_bits [points] ...
// split by split_legacy_fields (legacy_text.hpp). A bad record line becomes a note and
// the read goes on; only the four UsersFileError cases refuse the file.
//
// The password field is a secret: it lives only in a wiped buffer (SecretBytes), never
// in a note, an error or a debug form. Callers keep the file's bytes in SecretBytes too.
// Pure; the readout holds copies, no views into the input.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

enum class UsersFileLayout : std::uint8_t { Vantrel, RozuzUdo };

// "vantrel" or "rozuzudo".
[[nodiscard]] std::string_view layout_word(UsersFileLayout layout) noexcept;

struct VantrelUserRecord {
  std::optional<std::int64_t> points; // Vantrel layout only
  std::string name;                   // decoded from CP932, as written
  std::optional<SecretBytes> password; // the stored encoded password; absent when unusable
  std::uint64_t line = 0;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint64_t last_seen = 0;
  std::array<std::uint8_t, 4> last_ipv4{};
  std::uint32_t state_bits = 0;
  std::uint8_t level = 0; // 0..4
};

struct UsersFileNote {
  enum class Kind : std::uint8_t {
    Undecodable,
    BeforeVersionHeader,
    InvalidNumber,
    InvalidIpAddress,
    InvalidLevel,
    ConsoleLevel,
    DuplicateName,
    UnusablePassword,
  };
  Kind kind = Kind::Undecodable;
  std::uint64_t line = 0;
  std::string_view field;     // InvalidNumber: "level", "downloads", ... (static text)
  std::uint64_t first_line = 0; // DuplicateName
  friend bool operator==(const UsersFileNote&, const UsersFileNote&) = default;
};

// "undecodable", "before-version-header", ...; empty for UnusablePassword, which has none.
[[nodiscard]] std::string_view note_code(UsersFileNote::Kind kind) noexcept;
// "InvalidNumber { field: \"level\" }", "DuplicateName { first_line: 3 }", "Undecodable".
[[nodiscard]] std::string note_debug(const UsersFileNote& note);

struct UsersFileReadout {
  std::vector<VantrelUserRecord> records;
  std::vector<UsersFileNote> notes;
  std::optional<UsersFileLayout> layout;
};

struct UsersFileError {
  enum class Kind : std::uint8_t {
    MissingVersionHeader,
    UnverifiedVersion,
    UnrecognisedLayout,
    LayoutMismatch,
  };
  Kind kind = Kind::MissingVersionHeader;
  std::uint64_t line = 0;
  std::size_t fields = 0;
  std::uint64_t first_line = 0;
  std::size_t first_fields = 0;
  friend bool operator==(const UsersFileError&, const UsersFileError&) = default;
};

[[nodiscard]] std::string_view error_code(const UsersFileError& error) noexcept;
[[nodiscard]] std::string error_text(const UsersFileError& error);
[[nodiscard]] std::string error_debug(const UsersFileError& error);

[[nodiscard]] std::expected<UsersFileReadout, UsersFileError> parse_vantrel_users_file(
    std::string_view bytes);

} // namespace kestrum
