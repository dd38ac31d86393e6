#pragma once

// Registered accounts over links: the summary (8020) that the registered-user sync sends
// and the row (8026) of the initial sync, which arrives in a long form (RozuzUdo24 and
// Kestrum links) or a short one (RozuzUdo23 and Vantrel links).
//
// Byte grammar (fields read with the payload tokenizer and decoded in the link's text
// encoding; "link number" is protocol::parse_link_number):
//
//   8020 = name SP credential SP level SP a SP b SP c SP d SP state
//          [ SP "kestrum-ext1" SP activity SP activity
//            [ SP email [ SP version SP claimed SP created SP registered ] ] ]
//     email "-" for none, "*" when not told (so that the version can follow); version,
//     claimed, created and registered the account's (link_record_extension.hpp)
//     written as bytes, each item through append_quoted_item; the name in strict CP932,
//     the credential as it is, numbers in plain decimal (c as the signed 32-bit number
//     of its low 32 bits); an item append_quoted_item
//     cannot write builds nothing
//     read: level 0..5 (else 1); a, b, d link numbers as unsigned 32 bits (0); c a signed
//     32-bit decimal (0); state a link number, below 1 read as 0, on RozuzUdo23 and
//     Vantrel links only its low 4 bits
//   8026 short (at least 8 fields) and long (at least 11 fields):
//     1 name, 2 credential, 3 level (0..5, else 1), 4 count a, 5 count b (link numbers,
//     positive kept, else 0), 6 number c (signed 32-bit decimal, else 0), 7 time 1 (link
//     number of seconds: below 1 reads 0, unreadable 946702800), 8 state (link number,
//     positive kept: short form its low 4 bits, long form whole; else 0)
//     short, Vantrel: 9 tail (token_i32_at), optional
//     long: 9 time 2 (as time 1), 10 text a, 11 text b; Kestrum links also 12 tail
//       (token_i32_at), 13 online rate (a decimal number), 14 rate flag ("0" or "1"),
//       15 rate count (signed 64-bit), 16 IPv6 address, 17 time in milliseconds
//       (0..253402300799999), 18 version, 19 claim time and 20 registration time
//       (decimal milliseconds; a version that does not read is none, the others 0); the
//       rate flag and count
//       stand only when the rate is a finite number from 0 to 1, the flag one character
//       "0" or "1" and the count not negative, else the flag reads 2 (absent) and the
//       count 0
//
// Which of field 12 and a valid field 17 a row's tail takes is the receiving side's
// choice: the long decoder reports both. Decoders refuse (none) only for another type,
// a field that does not decode or too few fields; every other field takes its default.
// Credentials are secrets: decoded ones wipe themselves, and a builder that gives up
// leaves no copy. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/network_address.hpp"
#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/link_record_extension.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

// A registered account as the 8020 summary carries it, both ways.
struct RegisteredAccountSummary {
  std::string name;
  SecretBytes credential;
  std::int64_t level = 1;
  std::uint64_t number_a = 0;
  std::uint64_t number_b = 0;
  std::uint64_t number_c = 0;
  std::uint64_t number_d = 0;
  std::uint64_t state = 0;
};

// Appends `text` as it is, between double quotes when it is empty, holds a space or
// opens with a double quote; no separator. False, and nothing appended, for a text
// holding a double quote followed by a space: a peer would read its tail as further
// items (a credential could pass for a level), so such a summary is not built.
[[nodiscard]] bool append_quoted_item(std::string& payload, std::string_view text);

// None when the name has no CP932 form or an item cannot be written.
[[nodiscard]] std::optional<LinkFrame> build_link_message_8020(const RegisteredAccountSummary& summary);

// What the extended summary adds: the e-mail only when `requested`, then "-" for none.
struct Summary8020Email {
  bool requested = false;
  std::optional<std::string> address;
};

// The summary, then "kestrum-ext1", the activity pair (extension_pair_texts) and, when
// requested, the e-mail address checked by parse_email_address or "-" (with a version
// and no e-mail requested: "*"), then the version's three decimals. None when the name
// has no CP932 form or the address is refused.
[[nodiscard]] std::optional<LinkFrame>
build_link_message_8020_extended(const RegisteredAccountSummary& summary,
                                 const std::optional<RegisteredActivity>& activity,
                                 const Summary8020Email& email,
                                 const std::optional<RegisteredAccountVersion>& version = {});

// None for another type, a field that does not decode or fewer than 8 fields.
[[nodiscard]] std::optional<RegisteredAccountSummary>
decode_link_registered_summary(const LinkFrame& frame, bool utf8, LinkDialect dialect);

// The extension readers of link_record_extension.hpp over an 8020 payload; a payload
// whose fields do not decode reads as no extension.
[[nodiscard]] Registered8020Email read_8020_email(std::string_view payload, bool utf8);
[[nodiscard]] std::optional<RegisteredActivity> read_8020_extension(std::string_view payload,
                                                                    bool utf8);
[[nodiscard]] std::optional<RegisteredAccountVersion> read_8020_version(std::string_view payload,
                                                                        bool utf8);

// The rate flag when it does not stand.
inline constexpr std::uint8_t kRateFlagAbsent = 2;

// An 8026 row.
struct RegisteredAccountRow {
  std::string name;
  SecretBytes credential;
  std::uint8_t level = 1;
  std::int64_t count_a = 0;
  std::int64_t count_b = 0;
  std::int32_t number_c = 0;
  std::int64_t time_1 = 0; // Unix seconds
  std::int64_t state = 0;
  // Long form.
  std::int64_t time_2 = 0;
  std::string text_a;
  std::string text_b;
  // Field 9 of a short Vantrel row, field 12 of a long Kestrum row.
  std::optional<std::int32_t> tail;
  // Long Kestrum rows.
  std::optional<double> online_rate;
  std::uint8_t rate_flag = kRateFlagAbsent;
  std::int64_t rate_count = 0;
  std::optional<IpAddress> ipv6_address;
  std::optional<std::int64_t> time_millis; // field 17 when it is a valid time
  std::optional<std::int64_t> version;     // field 18, Unix milliseconds
  std::int64_t claimed_at = 0;             // field 19
  std::int64_t registered_at = 0;          // field 20
};

[[nodiscard]] std::optional<RegisteredAccountRow>
decode_registered_row_long(const LinkFrame& frame, bool utf8, LinkDialect dialect);
[[nodiscard]] std::optional<RegisteredAccountRow>
decode_registered_row_short(const LinkFrame& frame, bool utf8, LinkDialect dialect);

} // namespace kestrum
