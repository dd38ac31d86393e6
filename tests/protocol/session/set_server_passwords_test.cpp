#include "protocol/session/set_server_passwords.hpp"

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(SetServerPasswords, CopiesTheFirstToken) {
  const auto parsed =
      decode_set_server_passwords(frame_of(MessageType::SetServerPasswords, "s3cret more"));
  ASSERT_TRUE(parsed.is_parsed());
  EXPECT_EQ(parsed.value(), "s3cret");
  EXPECT_EQ(
      decode_set_server_passwords(frame_of(MessageType::SetServerPasswords, "\"a b\"")).value(),
      "a b");
  EXPECT_TRUE(
      decode_set_server_passwords(frame_of(MessageType::SetServerPasswords, "")).is_malformed());
  EXPECT_TRUE(
      decode_set_server_passwords(frame_of(MessageType::RemoteConfigVariable, "x")).is_not_this_type());
}

} // namespace
} // namespace kestrum::protocol
