#include "persistence/names/printable_text.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(PrintableText, RefusesEmptyControlAndMalformedText) {
  struct Case {
    std::string text;
    bool printable;
  };
  const Case cases[] = {
      {"admin", true},      {"a b~", true},      {"\xe7\xae\xa1\xe7\x90\x86", true}, // 管理
      {"\xc2\xa0", true}, // U+00A0, the first after the C1 block
      {"", false},          {"a\x1f", false},    {std::string("a\0b", 3), false},
      {"\x7f", false},      {"\xc2\x80", false}, // U+0080
      {"\xc2\x9f", false},                       // U+009F
      {"\xc0\xa0", false},                       // overlong
      {"a\xe3\x81", false},                      // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = validate_printable_text(c.text);
    EXPECT_EQ(checked.has_value(), c.printable);
    if (checked) {
      EXPECT_EQ(*checked, c.text);
    }
  }
}

TEST(PrintableText, TextClassesInTheirOrder) {
  const std::vector<std::pair<std::string, TextClass>> cases = {
      {"plain text", TextClass::Acceptable},
      {"", TextClass::Acceptable},
      {"\xe7\xae\xa1", TextClass::Acceptable},
      {"a\tb", TextClass::ControlCharacter},
      {"a\t\"b\"", TextClass::ControlCharacter}, // a tab decides before the quote
      {"\xc2\x85", TextClass::ControlCharacter},
      {"say \"hi\"", TextClass::DoubleQuote},
      {"\"\xf0\x9f\x98\x80", TextClass::DoubleQuote},
      {"\xf0\x9f\x98\x80", TextClass::NotCp932},
      {"\xff", TextClass::NotCp932},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(has_control_or_quote(text), expected) << "[" << text << "]";
  }
}

} // namespace
} // namespace kestrum
