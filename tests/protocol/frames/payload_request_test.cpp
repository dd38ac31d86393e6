#include "protocol/frames/payload_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(PayloadRequest, WhoisAnd10121NeedAToken) {
  using Decoder = DecodeOutcome<std::string_view> (*)(const Frame&);
  struct Case {
    Decoder decode;
    std::uint16_t type;
    std::string payload;
    DecodeOutcome<std::string_view> outcome;
  };
  const std::vector<Case> cases = {
      {decode_whois_request, 603, "joe", std::string_view("joe")},
      {decode_whois_request, 603, "joe extra", std::string_view("joe extra")},
      {decode_whois_request, 603, "", Malformed{}},
      {decode_whois_request, 10121, "joe", NotThisType{}},
      {decode_who_was_request, 10121, "\"a b\"", std::string_view("\"a b\"")},
      {decode_who_was_request, 10121, "", Malformed{}},
      {decode_who_was_request, 603, "joe", NotThisType{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(frame_of(c.type, c.payload)), c.outcome)
        << c.type << " [" << c.payload << "]";
  }
}

TEST(PayloadRequest, WholePayloadMessages) {
  using Decoder = std::optional<std::string_view> (*)(const Frame&);
  struct Case {
    Decoder decode;
    std::uint16_t own_type;
  };
  for (const auto& c : std::vector<Case>{{decode_config_variable_request, 810},
                                         {decode_server_console_list_request, 8109},
                                         {decode_allowed_list_request, 8122}}) {
    SCOPED_TRACE(c.own_type);
    EXPECT_EQ(c.decode(frame_of(c.own_type, "a \"b c")), "a \"b c");
    EXPECT_EQ(c.decode(frame_of(c.own_type, "")), "");
    EXPECT_EQ(c.decode(frame_of(8107, "x")), std::nullopt);
  }
}

TEST(PayloadRequest, FilenameBlockRules) {
  for (const std::uint16_t type : {8105, 8106, 8107}) {
    EXPECT_EQ(decode_filename_block_request(frame_of(type, "*.exe")),
              (FilenameBlockRequest{type, "*.exe"}));
  }
  EXPECT_EQ(decode_filename_block_request(frame_of(8104, "x")), std::nullopt);
  EXPECT_EQ(decode_filename_block_request(frame_of(8108, "x")), std::nullopt);
}

TEST(PayloadRequest, Answers10123WithAFixed10124) {
  const auto answer = answer_fixed_answer_query(frame_of(10123, "anything at all"), 100);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->view(), std::string("\x09\x00\x8c\x27" "0 0 0 0 0", 13));
  EXPECT_FALSE(answer_fixed_answer_query(frame_of(10124, ""), 100).has_value());
  // A limit below the 9-byte payload is reported, not truncated.
  const auto small = answer_fixed_answer_query(frame_of(10123, ""), 8);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, std::unexpected(FrameCodecError::payload_too_large(9, 8)));
}

} // namespace
} // namespace kestrum::protocol
