#pragma once

// Reading the payloads of client backup requests (message types 9330 to 9377).
//
// Grammar shared by every request:
//   payload = field *( " " field )            ; split_request_fields
//   payload = field{n} " " rest               ; split_head_fields, n from 1 to 4
//   field   = 1*( any byte but " " )          ; valid UTF-8, never empty
//   rest    = *( any byte )                   ; unchanged: may hold spaces or binary
//   key16   = 32 ( "0"-"9" / "a"-"f" )        ; upper-case digits refused
//   key32   = 64 ( "0"-"9" / "a"-"f" )
//   count   = 1*( "0"-"9" )                   ; no sign, value below 2^64
//
// The readers return views into the payload; pure and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vwb/records/backup_key_columns.hpp"

namespace kestrum {

// The payload's fields; none when it is not UTF-8 or a field is empty (the empty payload
// is one empty field, so it fails too).
[[nodiscard]] std::optional<std::vector<std::string_view>>
split_request_fields(std::string_view payload);

struct VwbHeadFields {
  std::array<std::string_view, 4> head{}; // the first `n` are set
  std::string_view rest;                  // the bytes after the n-th space, as they are
};

// The first `n` (1 to 4) fields and the rest after the n-th space; none when the payload
// holds fewer than `n` spaces, a head field is empty or the head is not UTF-8.
[[nodiscard]] std::optional<VwbHeadFields> split_head_fields(std::string_view payload,
                                                             std::size_t n);

// A count field; none for anything else (a sign, another character, 2^64 or more).
[[nodiscard]] std::optional<std::uint64_t> parse_request_count(std::string_view field) noexcept;

// Exactly 32 lower-case hexadecimal digits.
[[nodiscard]] bool is_key16_field(std::string_view field) noexcept;

// The key by which a client matches an error reply to its request: the first field of
// the keyed requests, "<key> <count>" for 9348 and for the head of 9370, the first
// field's number written back for 9374; none for every other type or a payload that does
// not show the form.
[[nodiscard]] std::optional<std::string> request_tag(std::uint16_t message_type,
                                                     std::string_view payload);

// 9330: pc-id " " ( "-" / count ).
struct InventoryFields {
  BackupKey16 pc_id{};
  std::optional<std::uint64_t> offered; // none for "-"
};
[[nodiscard]] std::optional<InventoryFields> parse_inventory_fields(std::string_view payload);

// 9374: revision " " share, the revision 1 to 2^63 - 1 and the share not empty.
struct KeyShareFields {
  std::uint64_t revision = 0;
  std::string_view share;
};
[[nodiscard]] std::optional<KeyShareFields> parse_key_share_fields(std::string_view payload);

} // namespace kestrum
