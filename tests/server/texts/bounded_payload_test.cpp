#include "texts/bounded_payload.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(BoundedPayload, FitsTheBodyBetweenPrefixAndSuffix) {
  struct Case {
    const char* name;
    PayloadWrap wrap;
    std::string_view body;
    bool utf8;
    std::size_t max_payload;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"wrap longer than the limit, empty body", {"abc", "de"}, "", true, 4, std::nullopt},
      {"wrap exactly the limit, empty body", {"abc", "de"}, "", true, 5, "abcde"},
      {"wrap exactly the limit drops the whole body", {"abc", "de"}, "xyz", true, 5, "abcde"},
      {"empty body", {"<", ">"}, "", false, 100, "<>"},
      {"body fits whole", {"<", ">"}, "name", true, 6, "<name>"},
      {"ASCII body cut at the room", {"<", ">"}, "name", true, 5, "<nam>"},
      // CP932 "ああ": the cut would fall after the first byte of the second character.
      {"CP932 double-byte character not split", {"", ""}, "\x82\xA0\x82\xA0", false, 3, "\x82\xA0"},
      {"CP932 cut on a boundary", {"", ""}, "\x82\xA0\x82\xA0", false, 2, "\x82\xA0"},
      // UTF-8 "あい": 3 bytes each; a limit of 4 or 5 must keep only the first.
      {"UTF-8 sequence not split (one byte in)", {"", ""}, "あい", true, 4, "あ"},
      {"UTF-8 sequence not split (two bytes in)", {"", ""}, "あい", true, 5, "あ"},
      {"UTF-8 four-byte sequence not split", {"[", "]"}, "a\xF0\x9F\x98\x80", true, 5, "[a]"},
      {"nothing of a first character fits", {"", ""}, "あ", true, 2, ""},
      // Not valid text in the session encoding: cut at exactly the room, no search.
      {"stray UTF-8 continuation byte", {"", ""}, "ab\x80\xE3\x81\x82", true, 4, "ab\x80\xE3"},
      {"CP932 body ending in a lead byte", {"", ""}, "\x82\xA0\x82", false, 1, "\x82"},
      // The wrap is encoded for the session: "?" for what CP932 cannot carry.
      {"wrap encoded lossily for CP932", {"\xF0\x9F\x98\x80:", "!"}, "ab", false, 4, "?:a!"},
      {"wrap copied for UTF-8", {"\xF0\x9F\x98\x80:", "!"}, "ab", true, 7, "\xF0\x9F\x98\x80:a!"},
      {"wrap in CP932 counts encoded bytes", {"あ", ""}, "xyz", false, 3, "\x82\xA0x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compose_bounded_payload(c.wrap, c.body, c.utf8, c.max_payload), c.expected) << c.name;
  }
}

TEST(BoundedPayload, EncodesATextBodyForTheSession) {
  const PayloadWrap wrap{"<", ">"};
  EXPECT_EQ(compose_bounded_text_payload(wrap, "あい", false, 5), "<\x82\xA0>");
  EXPECT_EQ(compose_bounded_text_payload(wrap, "あい", false, 6), "<\x82\xA0\x82\xA2>");
  EXPECT_EQ(compose_bounded_text_payload(wrap, "x\xF0\x9F\x98\x80y", false, 100), "<x?y>");
  EXPECT_EQ(compose_bounded_text_payload(wrap, "あい", true, 7), "<あ>");
  EXPECT_EQ(compose_bounded_text_payload(wrap, "", true, 1), std::nullopt);
}

} // namespace
} // namespace kestrum
