#pragma once

// The search statement over the share catalogue, built from a search rewritten into
// words (search_conditions.hpp). The text starts with the base statement (own shares,
// detached sessions, uncounted files and duplicates never match, nor rows above the
// watermark) and appends, in order:
//   the cursor          " AND s.created_sequence>?3"
//   the audio filter    by default, right after the cursor, unless the search holds a
//                       TYPE clause or the non-audio marker
//   one clause per condition, in list order:
//     FILENAME CONTAINS / EXCLUDES  " AND (" / " AND NOT (" and one LIKE per variant of
//                       the word (normalize_search_term), joined by " OR "
//     TYPE              MP3 the audio filter; AUDIO 1, VIDEO 2, IMAGE 3, TEXT 4, APP and
//                       APPLICATION 5, CD 6, OTHER 7 as " AND s.media_class=?n"; any
//                       other text nothing
//     BITRATE, FREQ, SIZE, DURATION  " AND s.<column><op>?n" (">=", "=", "<="; nothing
//                       for an unspecified comparison)
//     non-audio marker  " AND (s.media_class<>0 OR (s.bitrate IS ?n AND s.frequency IS ?m))"
//   the limit           " ORDER BY s.created_sequence LIMIT ?n"
// Every parameter is written with its explicit number, numbered in the order added:
// ?1 watermark, ?2 the requester's owner key (a blob), ?3 cursor.
//
// Values above 2^63 - 1 cannot be bound and fail with their step ("convert-search-
// watermark", "convert-search-cursor", "convert-search-comparison",
// "convert-search-limit"). Pure; thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/search_query.hpp"

namespace kestrum {

inline constexpr std::string_view kShareSearchBaseSql =
    "SELECT s.created_sequence, ss.session_instance, ss.session_generation, s.filename, s.size, "
    "s.media_class, s.bitrate, s.frequency, s.duration, s.root FROM shares AS s JOIN "
    "share_sessions AS ss ON ss.session_key=s.session_key WHERE s.created_sequence<=?1 AND "
    "ss.owner_key<>?2 AND ss.owner_key<>x'' AND s.counted=1 AND s.duplicate=0";

struct ShareSqlBlob {
  std::string bytes;
  friend bool operator==(const ShareSqlBlob&, const ShareSqlBlob&) = default;
};
using ShareSqlParameter = std::variant<std::int64_t, std::string, ShareSqlBlob>;

struct ShareSearchSql {
  std::string text;
  std::vector<ShareSqlParameter> parameters;
};

// A value check that failed; `step` names it.
struct ShareSearchSqlError {
  std::string_view step;
  friend bool operator==(const ShareSearchSqlError&, const ShareSearchSqlError&) = default;
};

[[nodiscard]] std::expected<ShareSearchSql, ShareSearchSqlError>
build_share_search_sql(std::string_view owner_key,
                       const std::vector<protocol::SearchClause>& conditions, std::uint64_t cursor,
                       std::uint64_t watermark, std::uint64_t limit);

// The word's LIKE patterns before escaping: the word, its widened and narrowed katakana
// forms, and of each its ASCII, full-width lower and full-width upper forms; distinct, in
// first-seen order (1 to 9).
[[nodiscard]] std::vector<std::string> search_term_variants(std::string_view word);

// The text with a backslash before every "%", "_" and backslash, for LIKE ... ESCAPE '\'.
[[nodiscard]] std::string escape_like_pattern(std::string_view text);

} // namespace kestrum
