#include "protocol/shares/search_query.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "protocol/shares/share.hpp"
#include "protocol/shares/share_text.hpp"

namespace kestrum::protocol {
namespace {

constexpr std::uint64_t max_i32 = 2147483647;
constexpr std::uint64_t max_i64 = 9223372036854775807ULL;

using encoding::ascii_lower;
using encoding::ascii_upper;

bool contains_ignoring_ascii_case(std::string_view haystack, std::string_view needle,
                                  char (*fold)(char)) noexcept {
  return !std::ranges::search(haystack, needle, {}, fold).empty();
}

enum class Keyword : std::uint8_t {
  Filename,
  MaxResults,
  Type,
  LineSpeed,
  Bitrate,
  Frequency,
  Size,
  Duration,
  LocalOnly,
  ShowSoftware,
  ShowQueue,
  WmaFile,
};

// Keywords run from 4 to 13 bytes; longer tokens are refused before any comparison.
constexpr std::size_t max_keyword_length = 13;

std::optional<Keyword> keyword_of(std::string_view token) noexcept {
  static constexpr std::pair<std::string_view, Keyword> words[] = {
      {"FILENAME", Keyword::Filename},
      {"MAX_RESULTS", Keyword::MaxResults},
      {"TYPE", Keyword::Type},
      {"LINESPEED", Keyword::LineSpeed},
      {"BITRATE", Keyword::Bitrate},
      {"FREQ", Keyword::Frequency},
      {"SIZE", Keyword::Size},
      {"FILESIZE", Keyword::Size},
      {"DURATION", Keyword::Duration},
      {"LOCAL", Keyword::LocalOnly},
      {"LOCAL_ONLY", Keyword::LocalOnly},
      {"SHOW_SOFTWARE", Keyword::ShowSoftware},
      {"SHOW_QUEUE", Keyword::ShowQueue},
      {"WMA-FILE", Keyword::WmaFile},
      {"WMA_FILE", Keyword::WmaFile},
  };
  if (token.size() < 4 || token.size() > max_keyword_length || !encoding::is_ascii_text(token))
    return std::nullopt;
  for (const auto& [word, keyword] : words) {
    if (encoding::ascii_iequals(token, word))
      return keyword;
  }
  return std::nullopt;
}

SearchComparison comparison_of(std::string_view op) noexcept {
  if (contains_ignoring_ascii_case(op, "BEST", ascii_upper))
    return SearchComparison::AtBest;
  if (contains_ignoring_ascii_case(op, "EQUAL", ascii_upper))
    return SearchComparison::EqualTo;
  if (contains_ignoring_ascii_case(op, "LEAST", ascii_upper))
    return SearchComparison::AtLeast;
  return SearchComparison::Unspecified;
}

// Strongest word first: of the words the type text contains, the one listed first wins
// ("cd" over "app" over "image", and so on).
std::string_view type_word_of(std::string_view text) noexcept {
  static constexpr std::string_view words[] = {"cd",    "app",   "image", "text",
                                               "video", "audio", "mp3"};
  for (const std::string_view word : words) {
    if (contains_ignoring_ascii_case(text, word, ascii_lower))
      return word;
  }
  return "invalid";
}

// The accepted range of a numeric clause and the value used when the payload's is not
// accepted.
struct NumericRule {
  std::uint64_t min;
  std::uint64_t max;
  std::uint64_t fallback;
};

constexpr NumericRule numeric_rule(SearchClauseKind kind) noexcept {
  switch (kind) {
  case SearchClauseKind::Bitrate:
    return {1, max_i32, 24};
  case SearchClauseKind::Frequency:
    return {0, max_i32, 16000};
  case SearchClauseKind::Size:
    return {1, max_i64, 0};
  default:
    return {0, max_i32, 0}; // LineSpeed, Duration
  }
}

// The seven clauses that keep only their last occurrence.
enum Slot : std::size_t {
  MaxResultsSlot,
  TypeSlot,
  LineSpeedSlot,
  BitrateSlot,
  FrequencySlot,
  SizeSlot,
  DurationSlot,
  SlotCount
};

struct SlotEntry {
  SearchClause clause;
  std::size_t position = 0; // token index of the keyword
  std::size_t rank = 0;     // clauses appended before it, for merging
};

Slot slot_of(Keyword keyword) noexcept {
  switch (keyword) {
  case Keyword::LineSpeed:
    return LineSpeedSlot;
  case Keyword::Bitrate:
    return BitrateSlot;
  case Keyword::Frequency:
    return FrequencySlot;
  case Keyword::Size:
    return SizeSlot;
  default:
    return DurationSlot;
  }
}

SearchClauseKind numeric_kind(Keyword keyword) noexcept {
  switch (keyword) {
  case Keyword::LineSpeed:
    return SearchClauseKind::LineSpeed;
  case Keyword::Bitrate:
    return SearchClauseKind::Bitrate;
  case Keyword::Frequency:
    return SearchClauseKind::Frequency;
  case Keyword::Size:
    return SearchClauseKind::Size;
  default:
    return SearchClauseKind::Duration;
  }
}

SearchClauseKind flag_kind(Keyword keyword) noexcept {
  switch (keyword) {
  case Keyword::LocalOnly:
    return SearchClauseKind::LocalOnly;
  case Keyword::ShowSoftware:
    return SearchClauseKind::ShowSoftware;
  case Keyword::ShowQueue:
    return SearchClauseKind::ShowQueue;
  default:
    return SearchClauseKind::WmaFile;
  }
}

bool has_filename_contains_pair(const std::vector<std::string_view>& tokens) noexcept {
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (encoding::ascii_iequals(tokens[i], "FILENAME") &&
        encoding::ascii_iequals(tokens[i + 1], "CONTAINS")) {
      return true;
    }
  }
  return false;
}

// Clause builders (designated initializers would leave later members implicit).
SearchClause text_clause(SearchClauseKind kind, std::string_view text) {
  SearchClause clause;
  clause.kind = kind;
  clause.text = text;
  return clause;
}

SearchClause numeric_clause(SearchClauseKind kind, SearchComparison comparison,
                            std::uint64_t value) {
  SearchClause clause;
  clause.kind = kind;
  clause.comparison = comparison;
  clause.value = value;
  return clause;
}

SearchClause flag_clause(SearchClauseKind kind) {
  SearchClause clause;
  clause.kind = kind;
  return clause;
}

bool is_equal_to(const std::optional<SlotEntry>& slot, std::uint64_t value) noexcept {
  return slot && slot->clause.comparison == SearchComparison::EqualTo &&
         slot->clause.value == value;
}

} // namespace

std::expected<std::vector<SearchClause>, ShareDecodeError>
parse_search_query(std::string_view payload) {
  const auto prepared = prepare_share_text(payload);
  if (!prepared)
    return std::unexpected(prepared.error());
  const std::vector<std::string_view>& tokens = *prepared;
  if (tokens.size() < 3)
    return std::unexpected(ShareDecodeError::TooFewSearchTokens);
  if (!has_filename_contains_pair(tokens))
    return std::unexpected(ShareDecodeError::MissingFilenameContains);

  const auto malformed = std::unexpected(ShareDecodeError::Malformed);
  std::vector<SearchClause> clauses; // per-occurrence clauses, already in payload order
  std::array<std::optional<SlotEntry>, SlotCount> slots;
  bool saw_contains = false;
  const auto fill = [&](Slot slot, SearchClause clause, std::size_t position) {
    slots[slot] = SlotEntry{std::move(clause), position, clauses.size()};
  };

  std::size_t h = 0;
  while (h < tokens.size()) {
    const auto keyword = keyword_of(tokens[h]);
    if (!keyword)
      return malformed;
    const std::size_t remaining = tokens.size() - h - 1;
    switch (*keyword) {
    case Keyword::Filename: {
      if (remaining < 2)
        return malformed;
      const std::string_view op = tokens[h + 1];
      const std::string_view text = tokens[h + 2];
      if (!encoding::is_ascii_text(op))
        return malformed;
      if (!is_clean_share_text(text))
        return std::unexpected(ShareDecodeError::InvalidText);
      SearchClauseKind kind;
      if (encoding::ascii_iequals(op, "CONTAINS")) {
        kind = SearchClauseKind::FilenameContains;
        saw_contains = true;
      } else if (encoding::ascii_iequals(op, "EXCLUDES")) {
        kind = SearchClauseKind::FilenameExcludes;
      } else {
        return malformed;
      }
      clauses.push_back(text_clause(kind, text));
      h += 3;
      break;
    }
    case Keyword::Type: {
      if (remaining < 1)
        return malformed;
      const std::string_view text = tokens[h + 1];
      if (!is_clean_share_text(text))
        return std::unexpected(ShareDecodeError::InvalidText);
      fill(TypeSlot, text_clause(SearchClauseKind::Type, type_word_of(text)), h);
      h += 2;
      break;
    }
    case Keyword::MaxResults: {
      if (remaining < 1)
        return malformed;
      const auto value = parse_decimal_u64(tokens[h + 1]);
      if (value && *value <= max_i32) {
        fill(MaxResultsSlot,
             numeric_clause(SearchClauseKind::MaxResults, SearchComparison::Unspecified, *value),
             h);
      }
      h += 2;
      break;
    }
    case Keyword::LineSpeed:
    case Keyword::Bitrate:
    case Keyword::Frequency:
    case Keyword::Size:
    case Keyword::Duration: {
      if (remaining < 2)
        return malformed;
      const std::string_view op = tokens[h + 1];
      if (!encoding::is_ascii_text(op))
        return malformed;
      const SearchClauseKind kind = numeric_kind(*keyword);
      const NumericRule rule = numeric_rule(kind);
      const auto parsed = parse_decimal_u64(tokens[h + 2]);
      const std::uint64_t value =
          parsed && *parsed >= rule.min && *parsed <= rule.max ? *parsed : rule.fallback;
      fill(slot_of(*keyword), numeric_clause(kind, comparison_of(op), value), h);
      h += 3;
      break;
    }
    case Keyword::LocalOnly:
    case Keyword::ShowSoftware:
    case Keyword::ShowQueue:
    case Keyword::WmaFile:
      clauses.push_back(flag_clause(flag_kind(*keyword)));
      h += 1;
      break;
    }
  }
  if (!saw_contains)
    return malformed;

  // Exactly 24 kbit/s at exactly 16 kHz is one combined filter that stands in for the
  // bitrate, frequency and duration filters.
  if (is_equal_to(slots[BitrateSlot], 24) && is_equal_to(slots[FrequencySlot], 16000)) {
    SlotEntry combined = std::move(*slots[BitrateSlot]);
    combined.clause = flag_clause(SearchClauseKind::Bitrate24Freq16000);
    slots[BitrateSlot] = std::move(combined);
    slots[FrequencySlot].reset();
    slots[DurationSlot].reset();
  }

  // Merge the slot clauses in by position. A slot's rank is the number of clauses that
  // stood before its keyword, so walking both lists from the back places each slot
  // after exactly those clauses; slots of equal rank go in position order.
  std::array<SlotEntry*, SlotCount> filled{};
  std::size_t k = 0;
  for (auto& slot : slots) {
    if (slot)
      filled[k++] = &*slot;
  }
  std::sort(filled.begin(), filled.begin() + static_cast<std::ptrdiff_t>(k),
            [](const SlotEntry* a, const SlotEntry* b) { return a->position < b->position; });
  std::size_t read = clauses.size();
  std::size_t write = clauses.size() + k;
  clauses.resize(write);
  while (k > 0) {
    if (read > filled[k - 1]->rank) {
      clauses[--write] = std::move(clauses[--read]);
    } else {
      clauses[--write] = std::move(filled[--k]->clause);
    }
  }
  return clauses;
}

} // namespace kestrum::protocol
