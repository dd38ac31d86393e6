/*
 * Cuts filename clauses into one clause per word in a single pass, giving up with an empty clause
 * list as soon as a limit is passed.
 */
#include "shares/search/search_conditions.hpp"

#include "shares/search/search_words.hpp"

namespace kestrum {

SplitSearch split_search_conditions(const std::vector<protocol::SearchClause>& clauses) {
  using Kind = protocol::SearchClauseKind;
  SplitSearch split;
  split.clauses.reserve(clauses.size());
  bool contains_word = false;
  std::size_t words_seen = 0;
  for (const auto& clause : clauses) {
    if (clause.kind != Kind::FilenameContains && clause.kind != Kind::FilenameExcludes) {
      split.clauses.push_back(clause);
      continue;
    }
    // words_seen runs across all clauses, so 40 words in one and 30 in the next stop at the 25th
    // of the second. A word repeated in two clauses counts twice, as duplicates are dropped only
    // within one text.
    for (auto& word : extract_search_words(clause.text, kSearchWordLimit)) {
      if (++words_seen > kSearchWordLimit || word.size() > kSearchWordByteLimit) {
        return SplitSearch{SplitSearch::Outcome::TooLarge, {}};
      }
      contains_word = contains_word || clause.kind == Kind::FilenameContains;
      split.clauses.push_back(protocol::SearchClause{.kind = clause.kind, .text = std::move(word)});
    }
  }
  if (!contains_word) {
    return SplitSearch{SplitSearch::Outcome::NoWord, {}};
  }
  split.outcome = SplitSearch::Outcome::Ready;
  return split;
}

} // namespace kestrum
