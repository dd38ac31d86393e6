#include "protocol/users/whois_reply.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {
namespace {

WhoisReply sample_reply() {
  return WhoisReply{
      .nick = "joe",
      .level = "User",
      .online_seconds = 3600,
      .channels = "#a #b ",
      .status = "Active",
      .shared = 12,
      .downloads = 1,
      .uploads = 2,
      .link_speed = 10,
      .client = "WinMX v3.31",
      .extended = std::nullopt,
  };
}

TEST(WhoisReply, WritesTenFieldsWithoutTheExtendedPart) {
  const auto encoded = encode_whois_reply_frame(sample_reply(), 1000);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->view().substr(2, 2), std::string("\x5c\x02", 2)); // type 604
  const std::string payload = payload_of(*encoded);
  EXPECT_EQ(payload, "joe \"User\" 3600 \"#a #b \" \"Active\" 12 1 2 10 \"WinMX v3.31\"");
  EXPECT_EQ(tokenize_payload(payload).size(), 10u);
}

TEST(WhoisReply, WritesSeventeenFieldsWithTheExtendedPart) {
  WhoisReply reply = sample_reply();
  reply.extended = WhoisExtendedFields{5, 6, "10.0.0.1,10.0.0.2", "1234,1235", "6699,6699",
                                       "anon@srv", "server.example"};
  const auto encoded = encode_whois_reply_frame(reply, 1000);
  ASSERT_TRUE(encoded);
  const std::string payload = payload_of(*encoded);
  EXPECT_TRUE(payload.ends_with(
      "\"WinMX v3.31\" 5 6 10.0.0.1,10.0.0.2 1234,1235 6699,6699 anon@srv server.example"))
      << payload;
  EXPECT_EQ(tokenize_payload(payload).size(), 17u);
}

TEST(WhoisReply, QuotedFieldsAreNotEscapedOrExamined) {
  WhoisReply reply = sample_reply();
  reply.status = "Active\r\nShared Size: 3 MB";
  reply.client = "a\"b";
  const std::string payload = payload_of(*encode_whois_reply_frame(reply, 1000));
  EXPECT_NE(payload.find("\"Active\r\nShared Size: 3 MB\""), std::string::npos);
  EXPECT_TRUE(payload.ends_with(" \"a\"b\""));
}

TEST(WhoisReply, RefusesAPayloadOverTheLimit) {
  const auto encoded = encode_whois_reply_frame(sample_reply(), 20);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind, FrameCodecError::Kind::PayloadTooLarge);
}

TEST(WhowasAnd10121, BareFrames) {
  const Frame whowas = encode_whowas_reply("joe", "Moderator", 1700000000);
  EXPECT_EQ(whowas.message_type, 605);
  EXPECT_EQ(whowas.payload, "joe \"Moderator\" 1700000000");

  const Frame who_was = encode_who_was_reply("joe", 16777343, "srv", 42, "WinMX v3.31");
  EXPECT_EQ(who_was.message_type, 10121);
  EXPECT_EQ(who_was.payload, "joe 16777343 srv 42 \"WinMX v3.31\"");

  // An empty first field leaves no leading space.
  EXPECT_EQ(encode_whowas_reply("", "User", 0).payload, "\"User\" 0");
}

} // namespace
} // namespace kestrum::protocol
