#pragma once

// The search query of a share search request (message 200).
//
// Grammar (tokens as split by tokenize_share_text; keywords and operators in any ASCII
// case; a multi-word operator or text is one quoted token):
//
//   query     = clause { clause }                 ; somewhere "FILENAME" "CONTAINS" text
//   clause    = "FILENAME" ("CONTAINS" | "EXCLUDES") text
//             | "MAX_RESULTS" number
//             | "TYPE" type-text
//             | ("LINESPEED" | "BITRATE" | "FREQ" | "SIZE" | "FILESIZE" | "DURATION")
//               comparison number
//             | "LOCAL" | "LOCAL_ONLY" | "SHOW_SOFTWARE" | "SHOW_QUEUE"
//             | "WMA-FILE" | "WMA_FILE"
//   comparison = any ASCII token; "BEST" in it is AtBest, else "EQUAL" EqualTo, else
//                "LEAST" AtLeast, else Unspecified
//
// The parsed query is an ordered clause list, and that order and its defaults are a
// contract: the share catalogue builds its SQL from it and linked servers read it.
// Filename clauses and the four flag clauses appear once per occurrence, in payload
// order. The seven slot clauses (MaxResults, Type, LineSpeed, Bitrate, Frequency, Size,
// Duration; SIZE and FILESIZE share one) appear at most once each, with the value of
// their last occurrence and standing where that occurrence stood. Unusable numbers are
// lenient (see parse_search_query).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/shares/share_decode_error.hpp"

namespace kestrum::protocol {

// One byte; the numbers are fixed.
enum class SearchComparison : std::uint8_t {
  Unspecified = 0,
  AtLeast = 1,
  EqualTo = 2,
  AtBest = 3,
};

// The clause kinds; the numbers are the clause tags that cross server links.
enum class SearchClauseKind : std::uint8_t {
  FilenameContains = 0,
  FilenameExcludes = 1,
  MaxResults = 2,
  Type = 3,
  LineSpeed = 4,
  Bitrate = 5,
  Frequency = 6,
  Size = 7,
  Duration = 8,
  LocalOnly = 9,
  ShowSoftware = 10,
  ShowQueue = 11,
  WmaFile = 12,
  Bitrate24Freq16000 = 13,
};

// One parsed clause, a tagged struct: `kind` says which of the other fields mean
// anything; the rest keep their defaults.
//   FilenameContains, FilenameExcludes: `text`, exactly as received (owned copy).
//   MaxResults: `value`, 0 to 2147483647.
//   Type: `text`, one of "mp3", "audio", "video", "text", "image", "app", "cd", "invalid".
//   LineSpeed, Bitrate, Frequency, Duration: `comparison` and `value` below 2^31.
//   Size: `comparison` and `value`, 0 to 9223372036854775807.
//   LocalOnly, ShowSoftware, ShowQueue, WmaFile, Bitrate24Freq16000: nothing.
struct SearchClause {
  SearchClauseKind kind = SearchClauseKind::FilenameContains;
  SearchComparison comparison = SearchComparison::Unspecified;
  std::uint64_t value = 0;
  std::string text;

  friend bool operator==(const SearchClause&, const SearchClause&) = default;
};

// Parses a search payload (UTF-8). Errors:
//   InvalidText  the payload is not UTF-8 or holds U+FFFD;
//   Malformed    a control byte, bad quoting, an unknown keyword or filename operator, a
//                non-ASCII keyword or operator, a clause missing its tokens, or no
//                FILENAME CONTAINS clause once the clauses are read;
//   TooFewSearchTokens       fewer than three tokens;
//   MissingFilenameContains  no "FILENAME" "CONTAINS" pair followed by a third token.
// Lenient: an unusable MAX_RESULTS number drops that clause; an unusable numeric value
// takes its clause's default (LineSpeed 0, Bitrate 24 (also for 0), Frequency 16000,
// Size 0 (also for 0), Duration 0); an unrecognised comparison is Unspecified. A Bitrate
// of EqualTo 24 together with a Frequency of EqualTo 16000 becomes one
// Bitrate24Freq16000 clause where the Bitrate stood, and Duration is dropped with them.
// Tokens are views into `payload`; only accepted filename texts are copied.
[[nodiscard]] std::expected<std::vector<SearchClause>, ShareDecodeError>
parse_search_query(std::string_view payload);

} // namespace kestrum::protocol
