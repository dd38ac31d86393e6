#pragma once

// A parsed search (protocol/shares/search_query.hpp) rewritten into search words: every
// FILENAME CONTAINS and FILENAME EXCLUDES clause is replaced by one clause of the same
// kind per word of extract_search_words (search_words.hpp), in order; the other clauses
// keep their place.
//
// Outcomes:
//   Ready     at least one FILENAME CONTAINS word; `clauses` is the rewritten search.
//   NoWord    no FILENAME CONTAINS text gave a word: the search is answered with its end
//             frame alone and never reaches the catalogue.
//   TooLarge  more than kSearchWordLimit words (both kinds together) or a word longer
//             than kSearchWordByteLimit bytes: also answered with the end frame alone, so
//             no search can reach SQLite's expression depth, variable count or LIKE
//             pattern length limits.
// Pure; thread-safe.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/shares/search_query.hpp"

namespace kestrum {

inline constexpr std::size_t kSearchWordLimit = 64;
inline constexpr std::size_t kSearchWordByteLimit = 1024;

struct SplitSearch {
  enum class Outcome : std::uint8_t { Ready, NoWord, TooLarge };
  Outcome outcome = Outcome::NoWord;
  std::vector<protocol::SearchClause> clauses;
};

[[nodiscard]] SplitSearch split_search_conditions(const std::vector<protocol::SearchClause>& clauses);

} // namespace kestrum
