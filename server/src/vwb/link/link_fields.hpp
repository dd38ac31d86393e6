#pragma once

// The fields of backup link bodies, shared by the readers and writers of the 8041 to
// 8047 codecs. Text grammar of every body (one body is one line, no terminator):
//
//   tokens   = token *( SP token )      exactly one 0x20 between tokens; no empty token
//   u64      = 1*DIGIT                  leading zeros read, overflow refused; written
//                                       without sign or leading zeros
//   i64      = u64 not above 2^63 - 1
//   optional = i64 / "-"
//   index    = u64 not above 254        (a fragment index)
//   key16    = 32 LOWHEX, key32 = 64 LOWHEX   ("0123456789abcdef" only)
//   identity = username-key SP key32    (the owner's username key, then its owner key)
//   flag     = "0" / "1"
//   rate     = a finite float from 0 to 1 inclusive; written in its shortest fixed form
//   header SP tail                      raw bytes after the last header separator
//
// Pure: no logging, no I/O; thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/hex_digits.hpp"
#include "vwb/link/link_record.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_change.hpp"

namespace kestrum::vwb_link {

// The most tokens a fixed-layout body has (a fragment line: 18); a body with more is
// never read as one of them.
inline constexpr std::size_t kMaxLayoutTokens = 20;

// The tokens of a body split on single spaces, without copying. `valid` is false for a
// body that is not UTF-8, has an empty token, or more than kMaxLayoutTokens tokens.
struct Tokens {
  std::array<std::string_view, kMaxLayoutTokens> items{};
  std::size_t count = 0;
  bool valid = false;
  [[nodiscard]] std::string_view operator[](std::size_t i) const noexcept { return items[i]; }
};
[[nodiscard]] Tokens split_tokens(std::string_view body) noexcept;

// The first `count` tokens of a body and the bytes after the count-th space (possibly
// empty). None when the body has fewer than `count` spaces, the header is not UTF-8 or a
// header token is empty. `count` is at most kMaxLayoutTokens.
struct Header {
  Tokens tokens;
  std::string_view tail;
};
[[nodiscard]] std::optional<Header> split_vwb_link_header(std::string_view body,
                                                          std::size_t count) noexcept;

[[nodiscard]] std::optional<std::uint64_t> parse_vwb_u64(std::string_view token) noexcept;
[[nodiscard]] std::optional<std::int64_t> parse_vwb_i64(std::string_view token) noexcept;
// The outer optional is none for a bad token; "-" is a present outer, absent inner.
[[nodiscard]] std::optional<std::optional<std::int64_t>>
parse_vwb_optional_i64(std::string_view token) noexcept;
[[nodiscard]] std::optional<std::uint8_t> parse_vwb_fragment_index(std::string_view token) noexcept;
[[nodiscard]] std::optional<double> parse_vwb_online_rate(std::string_view token) noexcept;
[[nodiscard]] std::optional<bool> parse_vwb_flag(std::string_view token) noexcept;
[[nodiscard]] std::optional<VwbOwnerIdentity> parse_vwb_identity(std::string_view username_key,
                                                                 std::string_view owner_key);
[[nodiscard]] std::optional<RecordKind> parse_vwb_tombstone_kind(std::string_view token) noexcept;

// Whether `text` is a credential id an owner record may carry: unpadded URL-safe base64
// that decodes to 1 to 1023 bytes.
[[nodiscard]] bool check_credential_id(std::string_view text);

// Writers: each appends one token and no separator.
void append_u64(std::string& out, std::uint64_t value);
void append_optional_i64(std::string& out, const std::optional<std::int64_t>& value);
void append_rate(std::string& out, double rate);
template <std::size_t N> void append_key(std::string& out, const std::array<std::uint8_t, N>& key) {
  encoding::append_lower_hex(out, key);
}
// The username key, one space, the owner key in hex.
void append_identity(std::string& out, const VwbOwnerIdentity& identity);
[[nodiscard]] std::string format_vwb_identity(const VwbOwnerIdentity& identity);

} // namespace kestrum::vwb_link
