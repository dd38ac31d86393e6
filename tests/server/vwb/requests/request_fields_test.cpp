// Reading client backup request payloads, and the tags of their refusals.

#include "vwb/requests/request_fields.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vwb/requests/error_replies.hpp"

namespace kestrum::vwb_request_fields_test {
namespace {

using Fields = std::optional<std::vector<std::string_view>>;

// A doubled, leading or trailing space would make an empty field, and that refuses the whole
// payload instead of dropping the field. "a \xff" has two non-empty fields and is refused for its
// encoding alone.
TEST(VwbRequestFields, SplitsOnSingleSpacesAndRefusesEmptyFieldsAndBadUtf8) {
  const struct {
    std::string_view payload;
    Fields fields;
  } cases[] = {
      {"a", std::vector<std::string_view>{"a"}},
      {"a b c", std::vector<std::string_view>{"a", "b", "c"}},
      {"", std::nullopt},
      {"a  b", std::nullopt},
      {" a", std::nullopt},
      {"a ", std::nullopt},
      {"a \xff", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_request_fields(c.payload), c.fields) << c.payload;
  }
}

TEST(VwbRequestFields, HeadFieldsLeaveTheRestAsItIs) {
  // Only the head is checked: the rest may hold doubled spaces and a byte that is not UTF-8, while
  // the same byte in the first field refuses the payload below.
  const auto two = split_head_fields("k 5 tail with  spaces \xff", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->head[0], "k");
  EXPECT_EQ(two->head[1], "5");
  EXPECT_EQ(two->rest, "tail with  spaces \xff");
  const auto empty_rest = split_head_fields("k ", 1);
  ASSERT_TRUE(empty_rest);
  EXPECT_EQ(empty_rest->rest, "");
  for (const std::string_view refused : {"k", "k  5 x", " k 5", "\xff 5 x"}) {
    EXPECT_FALSE(split_head_fields(refused, 2)) << refused;
  }
  // Five fields for a head of five leave no space after the last one, so there is no rest. "k "
  // with a head of one passes because its separator is there, even though the rest is empty.
  EXPECT_FALSE(split_head_fields("a b c d e", 5));
}

TEST(VwbRequestFields, CountsAreUnsignedDigitsBelowTwoToThe64) {
  EXPECT_EQ(parse_request_count("0"), 0U);
  // This is 2^64 - 1, the largest value that fits; the first refused text is one higher and must
  // not wrap to 0.
  EXPECT_EQ(parse_request_count("18446744073709551615"), 18446744073709551615ULL);
  for (const std::string_view refused : {"18446744073709551616", "+1", "-1", "1x", "", " 1"}) {
    EXPECT_FALSE(parse_request_count(refused)) << refused;
  }
}

TEST(VwbRequestFields, RefusalTagsFollowTheRequestType) {
  const std::string key(32, 'a');
  const std::string upper(32, 'A');
  // A tag is the part of the payload that a refusal repeats. 9340 needs just the key, 9348 exactly
  // a key and a count, and 9370 ignores what follows the count. 9374 gives the parsed number, so
  // "007" becomes "7".
  const struct {
    std::uint16_t type;
    std::string payload;
    std::optional<std::string> tag;
  } cases[] = {
      {9340, key + " 5 6", key},
      {9340, key, key},
      {9340, upper + " 5", std::nullopt},
      {9340, key + "0 5", std::nullopt},
      {9348, key + " 7", key + " 7"},
      {9348, key + " 7 8", std::nullopt},
      {9348, key + " x", std::nullopt},
      {9370, key + " 3 body bytes", key + " 3"},
      {9370, key + " -3 body", std::nullopt},
      {9374, "007 share", "7"},
      {9374, "x share", std::nullopt},
      {9330, key + " 5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_tag(c.type, c.payload), c.tag) << c.type << " " << c.payload;
  }
  const protocol::Frame request{9340, protocol::SharedBytes::copy_of(key + " 1")};
  const VwbRequestOutcome refused = reject_request(request, 2);
  ASSERT_EQ(refused.replies.size(), 1U);
  EXPECT_EQ(refused.replies[0].message_type, 9339);
  // The reply holds the code passed to reject_request, the refused type and the tag: 2, 9340 and
  // the key.
  EXPECT_EQ(refused.replies[0].payload.view(), "2 9340 " + key);
}

} // namespace
} // namespace kestrum::vwb_request_fields_test
