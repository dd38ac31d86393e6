#pragma once

// Link user records: a user logged in on some server of the linked network, as message
// 8013 while the network runs and 8012 during a link's initial sync (the same payload).
//
// Payload (UTF-8 as built; the link connection re-encodes it for a CP932 link), fields
// counted from 1, read with the payload tokenizer and decoded in the link's encoding:
//
//   #   field          written                              read (default)
//   1   name           text                                 kept
//   2   credential     text, must be valid UTF-8            kept as bytes
//   3   client         text                                 kept
//   4   level          decimal 0..5                         0..5, anything else 1
//   5   IPv4           u32 decimal, 0 for none              signed 64-bit, low 32 bits (0)
//   6   data port      u16 decimal                          link number, low 16 bits (0)
//   7   counter A      unsigned, clamped to the width       wide: link number, 32 bits;
//   8   counter B      as A                                 narrow: low 16 bits (0)
//   9   counter C      u64 limited to 2^63-1, then clamped  wide: link number as signed
//   10  counter D      as C                                 32 bits; narrow signed 16 (0)
//   11  counter E      signed, clamped                      as C, default -1
//   12  counter F      as E                                 as E
//   13  link speed     decimal 0..255                       "+" allowed (0)
//   14  counter G      as A                                 as A
//   15  origin handle  server id, decimal                   strict 1..2147483647, or the
//                                                           record is refused
//   16  flags          bit 0 credential flag or first mark, link number, low 16 bits (0)
//                      bit 1 second mark
//   17  counter H      u64 decimal                          signed 64-bit; negative or
//                                                           unreadable 0
//   18  tail           Kestrum, Vantrel: the tail or 0      Kestrum, Vantrel: token_i32_at
//   19+ Vantrel: the filler ("1 0 0 \"\" 0" for level 5, else "0 0 0 0 0"), ignored;
//       Kestrum: "kestrum-ext1" and the user's extension fields (link_record_extension)
//
// Width: Kestrum and Vantrel wide (32-bit), RozuzUdo24 and RozuzUdo23 narrow (16-bit). A
// link number is protocol::parse_link_number (sign, decimal or hexadecimal). On a
// Kestrum link whose record carries the extension with figures, counters C, D and G are
// the first three primary figures (full 64-bit values, C and D limited to 2^63-1)
// instead of fields 9, 10 and 14.
//
// The credential is a secret: the writer holding it wipes its buffer when no frame comes
// of it, and the decoded record's credential wipes itself. Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/link_frame_writer.hpp"
#include "links/frames/link_record_extension.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

// What a server publishes of one of its users (the credential comes apart, see
// build_link_credential_text).
struct LinkUserSyncRecord {
  std::string name;
  std::string client;
  std::uint8_t level = 1;
  std::optional<std::uint32_t> ipv4; // the address as a number, first octet highest
  std::uint16_t data_port = 0;
  std::uint64_t counter_a = 0;
  std::uint64_t counter_b = 0;
  std::uint64_t counter_c = 0;
  std::uint64_t counter_d = 0;
  std::int64_t counter_e = 0;
  std::int64_t counter_f = 0;
  std::uint8_t link_speed = 0;
  std::uint64_t counter_g = 0;
  std::int32_t origin_handle = 0;
  bool first_mark = false;
  bool second_mark = false;
  std::uint64_t counter_h = 0;
  std::optional<std::int64_t> tail;
  std::optional<UserExtensionFields> extension; // Kestrum links get the defaults without
};

// The credential field of a record and the credential's flag (bit 0 of field 16).
struct LinkCredentialText {
  SecretBytes bytes;
  bool flag = false;
};

// A received record.
struct LinkUserRecord {
  std::string name;
  SecretBytes credential;
  std::string client;
  std::uint8_t level = 1;
  std::uint32_t ipv4 = 0;
  std::uint16_t data_port = 0;
  std::uint32_t counter_a = 0;
  std::uint32_t counter_b = 0;
  std::int64_t counter_c = 0;
  std::int64_t counter_d = 0;
  std::int32_t counter_e = -1;
  std::int32_t counter_f = -1;
  std::uint8_t link_speed = 0;
  std::uint64_t counter_g = 0;
  std::int32_t origin_handle = 0;
  std::uint16_t flags = 0;
  std::uint64_t counter_h = 0;
  std::optional<std::int32_t> tail;
  std::optional<UserExtensionFields> extension;
  bool from_kestrum = false; // the record came from a Kestrum link
};

// An 8013 for a link of `dialect` (0 to 3; RozuzUdo24 and RozuzUdo23 get the same
// bytes). None when the credential is not valid UTF-8 or a text cannot be written.
[[nodiscard]] std::optional<LinkFrame> encode_link_user_record(const LinkUserSyncRecord& record,
                                                               const LinkCredentialText& credential,
                                                               LinkDialect dialect);

// The fields of the record into `writer` (whose text flag applies), for the builders
// that frame the payload themselves (the initial sync's 8012).
void write_link_user_record(LinkPayloadWriter& writer, const LinkUserSyncRecord& record,
                            const LinkCredentialText& credential, LinkDialect dialect);

// An 8012 or 8013 read in the link's encoding (`utf8`) and dialect. None for another
// type, a field that does not decode, fewer than 17 fields or an unreadable origin
// handle; every other field falls back to its default.
[[nodiscard]] std::optional<LinkUserRecord> decode_link_user_record(const LinkFrame& frame,
                                                                    bool utf8, LinkDialect dialect);

// Field `index` (from 0) as a signed decimal of 32 bits ("+" or "-" allowed); none past
// the end or when it does not read.
[[nodiscard]] std::optional<std::int32_t> token_i32_at(std::span<const std::string> fields,
                                                       std::size_t index) noexcept;

} // namespace kestrum
