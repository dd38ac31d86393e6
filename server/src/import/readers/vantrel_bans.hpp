#pragma once

// The earlier server's ban list ("bans"): CP932, CR LF, one ban per line.
//
// Line grammar (lines as in legacy_text.hpp; then trimmed of 0x00..0x20; empty lines and
// lines beginning "#" are skipped), fields by tokenize_payload:
//   name address admin banned-at reason                                     ; 5 fields
//   name address admin banned-at expires-at reason [last-attempt [using [tries]]] ; 6..9
// Numbers are ASCII digits only, within a signed 64-bit value. Name and address are
// lower-cased (ASCII); empty ones, and the address forms "*.*", "*.*.*", "*.*.*.*", read
// as "*". A single bad line refuses the whole file; no partial readout is returned.
// Pure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/access/ban_rows.hpp"

namespace kestrum {

struct VantrelBan {
  // The ban as this server stores and links it: the name as the user mask and the
  // address as the address mask, both present (lower case, or "*"); admin "?" and reason
  // "n/a" when empty; every time and count as read (last-attempt the banned-at time
  // when absent).
  LinkBanRow row;
  std::uint64_t line = 0;
  friend bool operator==(const VantrelBan&, const VantrelBan&) = default;
};

struct VantrelBanReadout {
  std::vector<VantrelBan> bans;
  std::vector<std::uint64_t> expired_lines;
  std::vector<std::uint64_t> duplicate_lines;
};

struct VantrelBanError {
  enum class Kind : std::uint8_t {
    BareLf,
    StrayCr,
    Nul,
    NotCp932,
    FieldCount,
    InvalidNumber,
    Unstorable,
    EveryoneBanned,
  };
  Kind kind = Kind::BareLf;
  std::uint64_t line = 0;
  std::size_t found = 0;  // FieldCount
  std::string_view field; // InvalidNumber: "banned-at", "expires-at", "last-attempt", "tries"
  friend bool operator==(const VantrelBanError&, const VantrelBanError&) = default;
};

// The kebab-case code of the kind ("field-count").
[[nodiscard]] std::string_view error_code(const VantrelBanError& error) noexcept;
// The text after the line number: "has 4 fields (5 to 9 are read)".
[[nodiscard]] std::string error_detail(const VantrelBanError& error);
// "Vantrel bans line 7 has 4 fields (5 to 9 are read)".
[[nodiscard]] std::string error_text(const VantrelBanError& error);
[[nodiscard]] std::string error_debug(const VantrelBanError& error);

// `now` is the current time in UNIX seconds (0 when the clock is before 1970); a ban
// is in force when it never expires or expires at `now` or later.
[[nodiscard]] std::expected<VantrelBanReadout, VantrelBanError> import_vantrel_bans(
    std::string_view bytes, std::int64_t now);

// The rows of the bans read, in file order.
[[nodiscard]] std::vector<LinkBanRow> link_ban_rows(const VantrelBanReadout& readout);

} // namespace kestrum
