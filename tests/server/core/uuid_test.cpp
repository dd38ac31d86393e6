/*
 * Checks reading UUIDs from simple, hyphenated, braced and URN text, writing them back, and the
 * text of each fault. The lenient reader takes all four forms, while the strict one takes only the
 * lower-case hyphenated form. Most cases go through one helper that turns a result or its error
 * into a string, so both outcomes compare the same way.
 */
#include "core/uuid.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// The hyphenated form of what was read, or the fault's text.
std::string read_uuid_text(std::string_view text) {
  // The error is read only when parsing failed, and the value only when it succeeded.
  auto uuid = parse_uuid(text);
  return uuid ? uuid_hyphenated(*uuid) : error_text(uuid.error());
}

// Every accepted spelling below must come out as this one text.
constexpr std::string_view kHyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsTheFourFormsInEitherCase) {
  for (const std::string_view text :
       {"67e5504410b1426f9247bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
        "67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10b1-426F-9247-bB680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    EXPECT_EQ(read_uuid_text(text), kHyphenated) << text;
  }
  const Uuid uuid = *parse_uuid(kHyphenated);
  // Bytes are kept in the order of the text: the first pair of digits, 67, is the first byte.
  EXPECT_EQ(uuid.bytes.front(), 0x67);
  EXPECT_EQ(uuid.bytes.back(), 0xc8);
  EXPECT_EQ(uuid_simple_upper(uuid), "67E5504410B1426F9247BB680E5FE0C8");
}

// The strict form this system writes its own names in (session ids, temporary
// directories) reads back only as written.
TEST(Uuid, TheLowerHyphenatedFormReadsBackOnlyAsWritten) {
  const Uuid uuid = *parse_uuid(kHyphenated);
  EXPECT_EQ(parse_lower_uuid_hyphenated(kHyphenated), uuid);
  // The row starting 67e5504-410b1 has the right length of 36 and only a misplaced hyphen, so a
  // length check alone would let it through. Upper case, a missing digit and a trailing space are
  // refused as well.
  for (const std::string_view text :
       {"67E55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e5504-410b1-426f-9247-bb680e5fe0c8",
        "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
        "67e55044_10b1_426f_9247_bb680e5fe0c8", ""}) {
    EXPECT_FALSE(parse_lower_uuid_hyphenated(text).has_value()) << text;
  }
  // The UUID is added after what the string already holds; nothing is cleared.
  std::string key = "alice|";
  append_uuid_hyphenated(key, uuid.bytes);
  EXPECT_EQ(key, "alice|" + std::string(kHyphenated));
}

TEST(Uuid, NamesTheFirstFault) {
  // Character positions count from 1, so the x after seven digits is at 8, while groups count from
  // 0. A bad character is named before a wrong group count: the URN row with a space has only four
  // groups, yet the space is reported. The count in turn comes before group lengths, as the row
  // with six groups shows. Braced text without hyphens is judged by its groups, so it counts as
  // one group instead of as the simple form.
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504x10b1426f9247bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 8"},
      // Positions count the wrapping, and a character is reported whole.
      {"{67e55044-10b1-426f-9247-bb680e5fe0cé}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `é` at 37"},
      {"urn:uuid:67e55044 10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found ` ` at 18"},
      // The prefix is known in lower case only, and braces only as a pair.
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `U` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `{` at 1"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 4, found 3"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c80}",
       "invalid group length in group 4: expected 12, found 13"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_uuid_text(text), expected) << text;
  }
  // The debug form is a separate text from the message; two hyphen-separated groups give a count
  // of 2.
  EXPECT_EQ(error_debug(parse_uuid("67e55044-10b1").error()), "GroupCount { count: 2 }");
}

} // namespace
} // namespace kestrum
