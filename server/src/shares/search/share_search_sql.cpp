/*
 * Turns search clauses into SQL text and the values to bind, without touching the database.
 * build_share_search_sql first asks share_word_index_query about each wanted word, since the
 * answers decide which base statement the text starts from. A SearchSqlWriter then extends one
 * ShareSearchSql, so text and parameters grow together. The LIKE tests and the index query both
 * start from search_term_variants, which keeps the index from missing a spelling that LIKE
 * accepts. A value too large to bind ends the build and the partial statement is dropped.
 */
#include "shares/search/share_search_sql.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "protocol/shares/share_text.hpp"
#include "shares/catalogue/share_catalogue_statements.hpp"
#include "shares/search/search_words.hpp"

namespace kestrum {
namespace {

using protocol::SearchClause;
using protocol::SearchClauseKind;
using protocol::SearchComparison;

// SQLite integers are signed 64-bit, so this is 9223372036854775807; one more would turn negative
// in the casts below.
constexpr std::uint64_t kLargestBindable =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::int64_t kPseudoAudioBitrate = 24;
constexpr std::int64_t kPseudoAudioFrequency = 16000;

class SearchSqlWriter {
public:
  explicit SearchSqlWriter(ShareSearchSql& sql) : sql_(sql) {}

  // Returns the value's 1-based number: the size after the push is the position that ?n refers to,
  // so the fourth value added is ?4.
  std::size_t add(ShareSqlParameter value) {
    sql_.parameters.push_back(std::move(value));
    return sql_.parameters.size();
  }
  void append(std::string_view text) { sql_.text.append(text); }
  void append_number(std::size_t number) { fmt::format_to(std::back_inserter(sql_.text), "{}", number); }

  void audio_filter(bool audio_only) {
    const std::size_t bitrate = add(kPseudoAudioBitrate);
    const std::size_t frequency = add(kPseudoAudioFrequency);
    // IS instead of = matters for rows with no bitrate or frequency: = could give NULL, NOT NULL
    // is still NULL, and the audio filter would drop them. IS gives 0, so they stay.
    const std::string pair = fmt::format("(s.bitrate IS ?{} AND s.frequency IS ?{})", bitrate, frequency);
    if (audio_only) {
      fmt::format_to(std::back_inserter(sql_.text), " AND s.media_class=0 AND NOT {}", pair);
    } else {
      fmt::format_to(std::back_inserter(sql_.text), " AND (s.media_class<>0 OR {})", pair);
    }
  }

  // The parentheses hold the ORs together, so an excluded word rejects a row that matches any one
  // of its spellings.
  void search_term(std::string_view word, bool excluded) {
    append(excluded ? " AND NOT (" : " AND (");
    bool first = true;
    for (const auto& pattern : search_term_variants(word)) {
      // Escaping comes before the outer % signs are added, so those two stay wildcards while a %
      // in the word is literal: 50% becomes %50\%%.
      const std::size_t number = add(fmt::format("%{}%", escape_like_pattern(pattern)));
      fmt::format_to(std::back_inserter(sql_.text), "{}s.filename LIKE ?{} ESCAPE '\\'",
                     first ? "" : " OR ", number);
      first = false;
    }
    append(")");
  }

  // Column and operator go straight into the text, so the column must be one of numeric_column's
  // constants. False means the value cannot be bound, and nothing has been added by then. An
  // unspecified comparison returns before that check, whatever its value.
  [[nodiscard]] bool numeric_filter(std::string_view column, SearchComparison comparison,
                                    std::uint64_t value) {
    std::string_view op;
    switch (comparison) {
    case SearchComparison::AtLeast: op = ">="; break;
    case SearchComparison::EqualTo: op = "="; break;
    case SearchComparison::AtBest: op = "<="; break;
    case SearchComparison::Unspecified: return true;
    }
    if (value > kLargestBindable) {
      return false;
    }
    const std::size_t number = add(static_cast<std::int64_t>(value));
    fmt::format_to(std::back_inserter(sql_.text), " AND {}{}?{}", column, op, number);
    return true;
  }

private:
  ShareSearchSql& sql_;
};

// The media class a TYPE text selects; -1 for MP3 (the audio filter), none otherwise.
std::optional<std::int64_t> type_media_class(std::string_view text) {
  std::string upper(text);
  std::ranges::transform(upper, upper.begin(), encoding::ascii_upper);
  struct TypeClass {
    std::string_view text;
    std::int64_t media_class;
  };
  static constexpr TypeClass kTypes[] = {{"MP3", -1},  {"AUDIO", 1}, {"VIDEO", 2},
                                         {"IMAGE", 3}, {"TEXT", 4},  {"APP", 5},
                                         {"APPLICATION", 5}, {"CD", 6}, {"OTHER", 7}};
  for (const auto& type : kTypes) {
    if (type.text == upper) {
      return type.media_class;
    }
  }
  return std::nullopt;
}

// The index's terms for one pattern: its first and its last run of three characters;
// none when the pattern is shorter than three characters or not valid UTF-8 (the index's
// tokenizer and the LIKE test must see the same characters). Each term costs a walk over
// every row that holds it, while a row that the terms name wrongly costs only a look-up
// and its LIKE test, so two terms answer faster than all of them.
std::optional<std::vector<std::string_view>> trigram_terms(std::string_view pattern) {
  if (!encoding::is_valid_utf8(pattern)) {
    return std::nullopt;
  }
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < pattern.size();) {
    starts.push_back(at);
    at += encoding::read_utf8_step(pattern, at).length;
  }
  if (starts.size() < 3) {
    return std::nullopt;
  }
  const std::size_t last = starts.size() - 3; // where the last run starts
  // The end offset closes the last run. For abcd the offsets become 0, 1, 2, 3, 4 and last is 1,
  // giving abc and bcd; for abc last is 0, so the same run comes twice and is kept once.
  starts.push_back(pattern.size());
  std::vector<std::string_view> terms;
  const auto add = [&](std::size_t index) {
    const std::string_view term = pattern.substr(starts[index], starts[index + 3] - starts[index]);
    if (std::ranges::find(terms, term) == terms.end()) {
      terms.push_back(term);
    }
  };
  add(0);
  add(last);
  return terms;
}

// The pattern with ASCII and full-width Latin capitals made small: the index folds both
// the same way, so variants that differ only there need one query branch.
std::string fold_latin_capitals(std::string_view pattern) {
  std::string folded(pattern);
  for (std::size_t at = 0; at < folded.size(); ++at) {
    // Read as unsigned, since a plain char may be signed and would then never equal 0xEF.
    auto& byte = reinterpret_cast<unsigned char&>(folded[at]);
    if (byte >= 'A' && byte <= 'Z') {
      byte = static_cast<unsigned char>(byte + ('a' - 'A'));
    } else if (byte == 0xEF && at + 2 < folded.size() &&
               static_cast<unsigned char>(folded[at + 1]) == 0xBC) {
      // U+FF21..U+FF3A (EF BC A1..BA) become U+FF41..U+FF5A (EF BD 81..9A).
      auto& last = reinterpret_cast<unsigned char&>(folded[at + 2]);
      if (last >= 0xA1 && last <= 0xBA) {
        folded[at + 1] = static_cast<char>(0xBD);
        last = static_cast<unsigned char>(last - 0x20);
      }
      at += 2;
    }
  }
  return folded;
}

// Inside double quotes the index takes the term as plain text, so a parenthesis or a star in a
// word is not read as query syntax. A quote is doubled: a"b becomes "a""b".
void append_quoted_term(std::string& out, std::string_view term) {
  out.push_back('"');
  for (char c : term) {
    if (c == '"') {
      out.push_back('"');
    }
    out.push_back(c);
  }
  out.push_back('"');
}

std::string_view numeric_column(SearchClauseKind kind) {
  switch (kind) {
  case SearchClauseKind::Bitrate: return "s.bitrate";
  case SearchClauseKind::Frequency: return "s.frequency";
  case SearchClauseKind::Size: return "s.size";
  case SearchClauseKind::Duration: return "s.duration";
  default: return {};
  }
}

} // namespace

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> search_term_variants(std::string_view word) {
  std::vector<std::string> patterns;
  const auto add = [&patterns](std::string text) {
    if (std::ranges::find(patterns, text) == patterns.end()) {
      patterns.push_back(std::move(text));
    }
  };
  // By default LIKE ignores case for ASCII letters only, so one ASCII form is enough but the
  // full-width form is needed in both cases. Three widths times three forms give the upper limit
  // of nine.
  for (const auto& width_variant :
       {std::string(word), widen_halfwidth_katakana(word), narrow_fullwidth_katakana(word)}) {
    std::string folded = protocol::fold_fullwidth_alphanumerics(width_variant);
    std::string lower = to_fullwidth_alnum(folded, false);
    std::string upper = to_fullwidth_alnum(folded, true);
    add(std::move(folded));
    add(std::move(lower));
    add(std::move(upper));
  }
  return patterns;
}

std::optional<std::string> share_word_index_query(std::string_view word) {
  std::vector<std::string> patterns;
  for (const auto& variant : search_term_variants(word)) {
    // Spellings that differ only in case collapse here: ABCD has three variants but leaves two
    // branches, ("abc" AND "bcd") and its full-width counterpart.
    std::string folded = fold_latin_capitals(variant);
    if (std::ranges::find(patterns, folded) == patterns.end()) {
      patterns.push_back(std::move(folded));
    }
  }
  std::string query;
  for (const auto& pattern : patterns) {
    const auto terms = trigram_terms(pattern);
    if (!terms) {
      // One unserved variant gives up the whole word, since an OR without its branch would miss
      // rows that hold just that spelling.
      return std::nullopt;
    }
    query.append(query.empty() ? "(" : " OR (");
    bool first = true;
    for (const std::string_view term : *terms) {
      query.append(first ? "" : " AND ");
      append_quoted_term(query, term);
      first = false;
    }
    query.push_back(')');
  }
  return query;
}

std::expected<ShareSearchSql, ShareSearchSqlError>
build_share_search_sql(std::string_view owner_key, const std::vector<SearchClause>& conditions,
                       std::uint64_t cursor, std::uint64_t watermark, std::uint64_t limit,
                       ShareSearchPlan plan) {
  if (watermark > kLargestBindable) {
    return std::unexpected(ShareSearchSqlError{"convert-search-watermark"});
  }
  if (cursor > kLargestBindable) {
    return std::unexpected(ShareSearchSqlError{"convert-search-cursor"});
  }
  // Every word the index can serve narrows the candidates; the others are matched by
  // their LIKE test alone.
  std::string index_query;
  if (plan == ShareSearchPlan::WordIndex) {
    for (const auto& clause : conditions) {
      // Excluded words stay out of the index query: it can name rows that hold both runs but not
      // the word, and negating it would lose those rows.
      if (clause.kind != SearchClauseKind::FilenameContains) {
        continue;
      }
      if (auto word_query = share_word_index_query(clause.text)) {
        index_query.append(index_query.empty() ? "(" : " AND (");
        index_query.append(*word_query);
        index_query.push_back(')');
      }
    }
  }
  // Decided before index_query is moved into the parameters, because the choice of ORDER BY at the
  // end needs it too.
  const bool indexed = !index_query.empty();
  ShareSearchSql sql;
  const std::string_view base = indexed ? kShareSearchIndexedBaseSql : kSelectSearchBase;
  sql.text.reserve(base.size() + 256);
  sql.text.append(base);
  SearchSqlWriter writer(sql);
  // The base statement refers to ?1 and ?2 by number and the index clause to ?1, so these values
  // must go in first and in this order.
  writer.add(static_cast<std::int64_t>(watermark));
  writer.add(ShareSqlBlob{std::string(owner_key)});
  const std::size_t cursor_number = writer.add(static_cast<std::int64_t>(cursor));
  writer.append(" AND s.created_sequence>?");
  writer.append_number(cursor_number);
  if (indexed) {
    const std::size_t query_number = writer.add(std::move(index_query));
    // The join makes w.rowid equal to s.created_sequence, so the two bounds change no result; they
    // let the index pass over rows outside the page's range before the join.
    fmt::format_to(std::back_inserter(sql.text),
                   " AND w.share_words MATCH ?{} AND w.rowid>?{} AND w.rowid<=?1", query_number,
                   cursor_number);
  }

  // A TYPE clause counts even when its text is unknown: it then adds no condition of its own but
  // still lifts the default audio filter.
  const bool names_media = std::ranges::any_of(conditions, [](const SearchClause& clause) {
    return clause.kind == SearchClauseKind::Type ||
           clause.kind == SearchClauseKind::Bitrate24Freq16000;
  });
  if (!names_media) {
    writer.audio_filter(true);
  }
  // The conditions must all hold in one row: TYPE VIDEO with TYPE IMAGE asks for class 2 and class
  // 3 together and finds nothing.
  for (const auto& clause : conditions) {
    switch (clause.kind) {
    case SearchClauseKind::FilenameContains: writer.search_term(clause.text, false); break;
    case SearchClauseKind::FilenameExcludes: writer.search_term(clause.text, true); break;
    case SearchClauseKind::Type:
      if (const auto media_class = type_media_class(clause.text)) {
        if (*media_class < 0) {
          writer.audio_filter(true);
        } else {
          const std::size_t number = writer.add(*media_class);
          writer.append(" AND s.media_class=?");
          writer.append_number(number);
        }
      }
      break;
    case SearchClauseKind::Bitrate:
    case SearchClauseKind::Frequency:
    case SearchClauseKind::Size:
    case SearchClauseKind::Duration:
      if (!writer.numeric_filter(numeric_column(clause.kind), clause.comparison, clause.value)) {
        return std::unexpected(ShareSearchSqlError{"convert-search-comparison"});
      }
      break;
    case SearchClauseKind::Bitrate24Freq16000: writer.audio_filter(false); break;
    default: break;
    }
  }
  if (limit > kLargestBindable) {
    return std::unexpected(ShareSearchSqlError{"convert-search-limit"});
  }
  const std::size_t limit_number = writer.add(static_cast<std::int64_t>(limit));
  // Both columns give the same order; naming w.rowid when the index drives the join lets its own
  // order serve without a sort.
  writer.append(indexed ? " ORDER BY w.rowid LIMIT ?" : " ORDER BY s.created_sequence LIMIT ?");
  writer.append_number(limit_number);
  return sql;
}

} // namespace kestrum
