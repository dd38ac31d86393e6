#include "import/readers/legacy_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using namespace std::string_literals;

TEST(LegacyFields, SplitsOnSpacesWithQuotedFields) {
  using Fields = std::vector<std::string_view>;
  const std::pair<std::string_view, Fields> cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a  b\tc ", {"a", "b\tc"}},
      {"\"two words\" x", {"two words", "x"}},
      {"\"\" \"\"", {"", ""}},
      {"\"a\"b c", {"\"a\"b", "c"}},      // a quote not followed by a blank does not close
      {"\"a \"\t c", {"a ", "c"}},        // a tab after the quote closes it
      {"x \"unclosed y", {"x", "\"unclosed", "y"}},
      {"\"", {"\""}},
      {"\"\"\"", {"\""}},  // the last quote closes the first
  };
  for (const auto& [line, fields] : cases) {
    EXPECT_EQ(split_legacy_fields(line), fields) << line;
  }
}

TEST(LegacyFields, NeverReadsOutsideTheLine) {
  // The line sits inside a larger buffer whose next byte would close the quote.
  const std::string buffer = "\"open and never closed\" tail";
  const std::string_view line(buffer.data(), 10);
  const auto fields = split_legacy_fields(line);
  for (const auto field : fields) {
    EXPECT_GE(field.data(), line.data());
    EXPECT_LE(field.data() + field.size(), line.data() + line.size());
  }
  EXPECT_EQ(fields, (std::vector<std::string_view>{"\"open", "and"}));
}

TEST(LegacyFields, DottedQuadIsExactlyTheCanonicalText) {
  EXPECT_EQ(parse_dotted_quad("0.0.0.0"), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(parse_dotted_quad("255.255.255.255"), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  for (const auto text : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.-4",
                          " 1.2.3.4", "1.2.3.4 ", "1..3.4", "1.2.3.1000"}) {
    EXPECT_FALSE(parse_dotted_quad(text).has_value()) << text;
  }
}

TEST(LegacyLines, CutsAfterLineFeedsAndFlagsEachFault) {
  const auto bytes = "a\r\nb\nc\rd\r\ne\0f\r\nlast"s;
  CrlfLineReader reader(bytes);
  std::vector<std::pair<std::string_view, LineFault>> seen;
  while (const auto line = reader.next()) {
    seen.emplace_back(line->fault == LineFault::None ? line->content : std::string_view{}, line->fault);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string_view, LineFault>>{{"a", LineFault::None},
                                                                     {"", LineFault::BareLf},
                                                                     {"", LineFault::StrayCr},
                                                                     {"", LineFault::Nul},
                                                                     {"last", LineFault::None}}));
}

} // namespace
} // namespace kestrum
