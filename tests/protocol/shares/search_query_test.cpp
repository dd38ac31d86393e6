#include "protocol/shares/search_query.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum::protocol {
// Readable clause lists in failure messages.
void PrintTo(const SearchClause& clause, std::ostream* out);
void PrintTo(const SearchClause& clause, std::ostream* out) {
  *out << "{kind " << static_cast<int>(clause.kind) << ", cmp "
       << static_cast<int>(clause.comparison) << ", value " << clause.value << ", text \""
       << clause.text << "\"}";
}
} // namespace kestrum::protocol

namespace kestrum::protocol {
namespace {

using K = SearchClauseKind;
using C = SearchComparison;

SearchClause text(K kind, std::string_view t) {
  SearchClause clause;
  clause.kind = kind;
  clause.text = t;
  return clause;
}
SearchClause contains(std::string_view t) {
  return text(K::FilenameContains, t);
}
SearchClause excludes(std::string_view t) {
  return text(K::FilenameExcludes, t);
}
SearchClause type(std::string_view word) {
  return text(K::Type, word);
}
SearchClause number(K kind, C comparison, std::uint64_t value) {
  SearchClause clause;
  clause.kind = kind;
  clause.comparison = comparison;
  clause.value = value;
  return clause;
}
SearchClause max_results(std::uint64_t value) {
  return number(K::MaxResults, C::Unspecified, value);
}
SearchClause flag(K kind) {
  SearchClause clause;
  clause.kind = kind;
  return clause;
}

using ExpectedClauses = std::variant<std::vector<SearchClause>, ShareDecodeError>;

struct QueryCase {
  std::string_view name;
  std::string_view payload;
  ExpectedClauses expected;
};

const QueryCase query_cases[] = {
    // Filename clauses.
    {"quoted text", R"(FILENAME CONTAINS "love song")", std::vector{contains("love song")}},
    {"keywords in lower case", "filename contains abc", std::vector{contains("abc")}},
    {"keywords in mixed case, text kept as received", "FiLeNaMe CoNtAiNs AbC",
     std::vector{contains("AbC")}},
    {"extra spaces", "  FILENAME   CONTAINS  abc  ", std::vector{contains("abc")}},
    {"excludes keeps input order", "FILENAME EXCLUDES live FILENAME CONTAINS song",
     std::vector{excludes("live"), contains("song")}},
    {"repeated filename clauses", "FILENAME CONTAINS a FILENAME CONTAINS b FILENAME EXCLUDES c",
     std::vector{contains("a"), contains("b"), excludes("c")}},
    {"non-ASCII filename text", "FILENAME CONTAINS \xE6\x9B\xB2",
     std::vector{contains("\xE6\x9B\xB2")}},

    // MAX_RESULTS: one slot, last occurrence wins and stands where it stood.
    {"max results after filename", "FILENAME CONTAINS abc MAX_RESULTS 100 MAX_RESULTS 5",
     std::vector{contains("abc"), max_results(5)}},
    {"max results before filename", "MAX_RESULTS 7 FILENAME CONTAINS abc",
     std::vector{max_results(7), contains("abc")}},
    {"last max results moves the slot", "MAX_RESULTS 7 FILENAME CONTAINS abc MAX_RESULTS 9",
     std::vector{contains("abc"), max_results(9)}},
    {"max results too large is ignored", "FILENAME CONTAINS abc MAX_RESULTS 3000000000",
     std::vector{contains("abc")}},
    {"max results not a number is ignored", "FILENAME CONTAINS abc MAX_RESULTS ten",
     std::vector{contains("abc")}},
    {"ignored max results keeps the earlier one",
     "MAX_RESULTS 5 FILENAME CONTAINS a MAX_RESULTS -1",
     std::vector{max_results(5), contains("a")}},
    {"max results upper bound", "FILENAME CONTAINS a MAX_RESULTS 2147483647",
     std::vector{contains("a"), max_results(2147483647)}},
    {"max results zero", "FILENAME CONTAINS a MAX_RESULTS 0",
     std::vector{contains("a"), max_results(0)}},

    // Comparisons.
    {"at least", R"(FILENAME CONTAINS a BITRATE "AT LEAST" 128)",
     std::vector{contains("a"), number(K::Bitrate, C::AtLeast, 128)}},
    {"at best in lower case", R"(FILENAME CONTAINS a BITRATE "at best" 128)",
     std::vector{contains("a"), number(K::Bitrate, C::AtBest, 128)}},
    {"equal to", R"(FILENAME CONTAINS a BITRATE "EQUAL TO" 192)",
     std::vector{contains("a"), number(K::Bitrate, C::EqualTo, 192)}},
    {"unrecognised comparison", "FILENAME CONTAINS a BITRATE AT 128",
     std::vector{contains("a"), number(K::Bitrate, C::Unspecified, 128)}},
    {"BEST outranks LEAST", R"(FILENAME CONTAINS a LINESPEED "LEAST BEST" 3)",
     std::vector{contains("a"), number(K::LineSpeed, C::AtBest, 3)}},

    // Numeric defaults for unusable values.
    {"bitrate with a suffix defaults to 24", R"(FILENAME CONTAINS a BITRATE "AT LEAST" 128k)",
     std::vector{contains("a"), number(K::Bitrate, C::AtLeast, 24)}},
    {"bitrate zero defaults to 24", R"(FILENAME CONTAINS a BITRATE "AT LEAST" 0)",
     std::vector{contains("a"), number(K::Bitrate, C::AtLeast, 24)}},
    {"frequency defaults to 16000", R"(FILENAME CONTAINS a FREQ "EQUAL TO" abc)",
     std::vector{contains("a"), number(K::Frequency, C::EqualTo, 16000)}},
    {"size past the signed range defaults to 0",
     R"(FILENAME CONTAINS a SIZE "AT LEAST" 9223372036854775808)",
     std::vector{contains("a"), number(K::Size, C::AtLeast, 0)}},
    {"size upper bound", R"(FILENAME CONTAINS a SIZE "AT BEST" 9223372036854775807)",
     std::vector{contains("a"), number(K::Size, C::AtBest, 9223372036854775807ULL)}},
    {"line speed out of range defaults to 0",
     R"(FILENAME CONTAINS a LINESPEED "AT LEAST" 2147483648)",
     std::vector{contains("a"), number(K::LineSpeed, C::AtLeast, 0)}},
    {"duration defaults to 0", R"(FILENAME CONTAINS a DURATION "AT LEAST" 1.5)",
     std::vector{contains("a"), number(K::Duration, C::AtLeast, 0)}},
    {"frequency zero is accepted", R"(FILENAME CONTAINS a FREQ "AT LEAST" 0)",
     std::vector{contains("a"), number(K::Frequency, C::AtLeast, 0)}},

    // Slots: SIZE and FILESIZE share one; each slot keeps its last occurrence.
    {"size and filesize share a slot",
     R"(FILESIZE "AT BEST" 100 FILENAME CONTAINS a SIZE "AT LEAST" 5)",
     std::vector{contains("a"), number(K::Size, C::AtLeast, 5)}},
    {"type: last one wins", "TYPE video FILENAME CONTAINS a TYPE text",
     std::vector{contains("a"), type("text")}},

    // TYPE words.
    {"type audio/mp3", "FILENAME CONTAINS a TYPE Audio/MP3",
     std::vector{contains("a"), type("audio")}},
    {"type cd outranks image", "FILENAME CONTAINS a TYPE image/x-cd",
     std::vector{contains("a"), type("cd")}},
    {"type cd outranks app", "FILENAME CONTAINS a TYPE application/x-cd",
     std::vector{contains("a"), type("cd")}},
    {"type app outranks text", "FILENAME CONTAINS a TYPE application/text",
     std::vector{contains("a"), type("app")}},
    {"type mp3", "FILENAME CONTAINS a TYPE MP3", std::vector{contains("a"), type("mp3")}},
    {"type unknown", "FILENAME CONTAINS a TYPE anything",
     std::vector{contains("a"), type("invalid")}},

    // Flag clauses repeat.
    {"local and local_only", "FILENAME CONTAINS a LOCAL LOCAL_ONLY",
     std::vector{contains("a"), flag(K::LocalOnly), flag(K::LocalOnly)}},
    {"the other flags", "show_software FILENAME CONTAINS a SHOW_QUEUE WMA-FILE wma_file",
     std::vector{flag(K::ShowSoftware), contains("a"), flag(K::ShowQueue), flag(K::WmaFile),
                 flag(K::WmaFile)}},

    // The 24 kbit/s at 16 kHz rule.
    {"bitrate 24 and frequency 16000 combine",
     R"(FILENAME CONTAINS a BITRATE "EQUAL TO" 24 FREQ "EQUAL TO" 16000 DURATION "AT LEAST" 60)",
     std::vector{contains("a"), flag(K::Bitrate24Freq16000)}},
    {"combined clause stands where BITRATE stood",
     R"(DURATION "AT LEAST" 60 FILENAME CONTAINS a FREQ "EQUAL TO" 16000 LOCAL BITRATE "EQUAL TO" 24 SHOW_QUEUE)",
     std::vector{contains("a"), flag(K::LocalOnly), flag(K::Bitrate24Freq16000),
                 flag(K::ShowQueue)}},
    {"defaulted values combine too",
     R"(FILENAME CONTAINS a BITRATE "EQUAL TO" 0 FREQ "EQUAL TO" x)",
     std::vector{contains("a"), flag(K::Bitrate24Freq16000)}},
    {"no combination without EqualTo on both",
     R"(FILENAME CONTAINS a BITRATE "AT LEAST" 24 FREQ "EQUAL TO" 16000)",
     std::vector{contains("a"), number(K::Bitrate, C::AtLeast, 24),
                 number(K::Frequency, C::EqualTo, 16000)}},
    {"no combination with another frequency",
     R"(FILENAME CONTAINS a BITRATE "EQUAL TO" 24 FREQ "EQUAL TO" 22050)",
     std::vector{contains("a"), number(K::Bitrate, C::EqualTo, 24),
                 number(K::Frequency, C::EqualTo, 22050)}},

    // Clause order across everything.
    {"mixed order",
     R"(LOCAL MAX_RESULTS 50 FILENAME CONTAINS "a b" TYPE audio SIZE "AT LEAST" 1000 FILENAME EXCLUDES live BITRATE "AT BEST" 320)",
     std::vector{flag(K::LocalOnly), max_results(50), contains("a b"), type("audio"),
                 number(K::Size, C::AtLeast, 1000), excludes("live"),
                 number(K::Bitrate, C::AtBest, 320)}},

    // Errors.
    {"empty payload", "", ShareDecodeError::TooFewSearchTokens},
    {"spaces only", "   ", ShareDecodeError::TooFewSearchTokens},
    {"pair without text", "FILENAME CONTAINS", ShareDecodeError::TooFewSearchTokens},
    {"excludes alone", "FILENAME EXCLUDES abc", ShareDecodeError::MissingFilenameContains},
    {"pair at the very end", "MAX_RESULTS 10 FILENAME CONTAINS",
     ShareDecodeError::MissingFilenameContains},
    {"pair split by a token", "FILENAME x CONTAINS abc", ShareDecodeError::MissingFilenameContains},
    {"unquoted multi-word comparison", "FILENAME CONTAINS a BITRATE AT LEAST 128",
     ShareDecodeError::Malformed},
    {"keyword of three letters", "FILENAME CONTAINS a ABC", ShareDecodeError::Malformed},
    {"keyword of fourteen letters", "FILENAME CONTAINS a SHOW_SOFTWARES",
     ShareDecodeError::Malformed},
    {"unknown keyword of a valid length", "FILENAME CONTAINS a ARTIST x",
     ShareDecodeError::Malformed},
    {"non-ASCII keyword", "FILENAME CONTAINS a LOC\xC3\x81L", ShareDecodeError::Malformed},
    {"unknown filename operator", "FILENAME CONTAINS a FILENAME MATCHES b",
     ShareDecodeError::Malformed},
    {"non-ASCII filename operator", "FILENAME CONTAINS a FILENAME \xC3\xA9 b",
     ShareDecodeError::Malformed},
    {"filename clause without text", "FILENAME CONTAINS a FILENAME EXCLUDES",
     ShareDecodeError::Malformed},
    {"type without text", "FILENAME CONTAINS a TYPE", ShareDecodeError::Malformed},
    {"max results without value", "FILENAME CONTAINS a MAX_RESULTS", ShareDecodeError::Malformed},
    {"numeric clause without value", R"(FILENAME CONTAINS a BITRATE "AT LEAST")",
     ShareDecodeError::Malformed},
    {"non-ASCII comparison", "FILENAME CONTAINS a SIZE \xC3\xA9 5", ShareDecodeError::Malformed},
    {"pair consumed as values leaves no contains clause", "LINESPEED FILENAME CONTAINS LOCAL",
     ShareDecodeError::Malformed},
    {"control byte", "FILENAME CONTAINS a\tb", ShareDecodeError::Malformed},
    {"bad quoting", R"(FILENAME CONTAINS "abc)", ShareDecodeError::Malformed},
    {"U+FFFD in the text", "FILENAME CONTAINS a\xEF\xBF\xBD", ShareDecodeError::InvalidText},
    {"invalid UTF-8", "FILENAME CONTAINS \xFF", ShareDecodeError::InvalidText},
    {"control byte outranks invalid UTF-8", "FILENAME CONTAINS \xFF\x01",
     ShareDecodeError::Malformed},
};

TEST(SearchQueryTest, GrammarTable) {
  for (const QueryCase& c : query_cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_search_query(c.payload);
    if (const auto* clauses = std::get_if<std::vector<SearchClause>>(&c.expected)) {
      ASSERT_TRUE(parsed.has_value()) << error_debug(parsed.error());
      EXPECT_EQ(*parsed, *clauses);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(error_debug(parsed.error()), error_debug(std::get<ShareDecodeError>(c.expected)));
    }
  }
}

} // namespace
} // namespace kestrum::protocol
