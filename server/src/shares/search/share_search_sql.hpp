#pragma once

// The search statement over the share catalogue, built from a search rewritten into
// words (search_conditions.hpp). The text starts with the base statement, the catalogue's
// kSelectSearchBase (share_catalogue_statements.hpp: own shares, detached sessions,
// uncounted files and duplicates never match, nor rows above the watermark), and appends,
// in order:
//   the cursor          " AND s.created_sequence>?3"
//   the word index      with the WordIndex plan, when at least one FILENAME CONTAINS word
//                       can be served by it (share_word_index_query): the indexed base
//                       statement instead, and " AND w.share_words MATCH ?4 AND
//                       w.rowid>?3 AND w.rowid<=?1", ?4 those words' index queries joined
//                       by " AND ", each in parentheses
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
//   the limit           " ORDER BY s.created_sequence LIMIT ?n" (" ORDER BY w.rowid LIMIT
//                       ?n" when indexed)
// Every parameter is written with its explicit number, numbered in the order added:
// ?1 watermark, ?2 the requester's owner key (a blob), ?3 cursor.
//
// The index only narrows: every word keeps its LIKE clause, so a search finds exactly the
// rows, in the same order, with or without it (the Scan plan). It reads the candidates in
// created_sequence order and stops at the limit, so a common word costs the rows it
// returns and a rare one the few the index names, where the LIKE alone reads every row.
//
// Values above 2^63 - 1 cannot be bound and fail with their step ("convert-search-
// watermark", "convert-search-cursor", "convert-search-comparison",
// "convert-search-limit"). Pure; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/shares/search_query.hpp"

namespace kestrum {

// The base statement when the word index narrows the candidates: the index drives the
// join (CROSS JOIN keeps it the outer loop) in its rowid order, which is created_sequence.
inline constexpr std::string_view kShareSearchIndexedBaseSql =
    "SELECT s.created_sequence, ss.session_instance, ss.session_generation, s.filename, s.size, "
    "s.media_class, s.bitrate, s.frequency, s.duration, s.root FROM share_words AS w CROSS JOIN "
    "shares AS s ON s.created_sequence=w.rowid JOIN share_sessions AS ss ON "
    "ss.session_key=s.session_key WHERE s.created_sequence<=?1 AND ss.owner_key<>?2 AND "
    "ss.owner_key<>x'' AND s.counted=1 AND s.duplicate=0";

// WordIndex narrows by the word index where it can; Scan tests every row below the
// watermark with LIKE alone (the same rows, for checking the index against).
enum class ShareSearchPlan : std::uint8_t { WordIndex, Scan };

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
                       std::uint64_t watermark, std::uint64_t limit,
                       ShareSearchPlan plan = ShareSearchPlan::WordIndex);

// The word's LIKE patterns before escaping: the word, its widened and narrowed katakana
// forms, and of each its ASCII, full-width lower and full-width upper forms; distinct, in
// first-seen order (1 to 9).
[[nodiscard]] std::vector<std::string> search_term_variants(std::string_view word);

// The word index's query for one word: for each of its variants (search_term_variants,
// ASCII and full-width Latin capitals made small, as the index folds them, and then
// distinct) the variant's first and last three-character runs (one when they are the
// same), each quoted ("" inside), joined by " AND " in parentheses; the variants joined by
// " OR ".
// Every row whose name holds a variant is among the rows the query names. None
// when a variant is shorter than three characters or not valid UTF-8: the index cannot
// serve that word, which is then matched by LIKE alone.
[[nodiscard]] std::optional<std::string> share_word_index_query(std::string_view word);

// The text with a backslash before every "%", "_" and backslash, for LIKE ... ESCAPE '\'.
[[nodiscard]] std::string escape_like_pattern(std::string_view text);

} // namespace kestrum
