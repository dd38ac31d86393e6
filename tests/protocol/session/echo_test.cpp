#include "protocol/session/echo.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(Echo, SendsTheSameFrameBack) {
  const Frame frame{4, SharedBytes::copy_of("ping 1")};
  const auto echoed = echo_type4_frame(frame, 100);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->value().view(), std::string("\x06\x00\x04\x00ping 1", 10));

  const Frame empty{4, {}};
  EXPECT_EQ(echo_type4_frame(empty, 0)->value().view(), std::string("\x00\x00\x04\x00", 4));
}

TEST(Echo, ReportsAPayloadOverTheLimit) {
  const auto echoed = echo_type4_frame(Frame{4, SharedBytes::copy_of("12345")}, 4);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, std::unexpected(FrameCodecError::payload_too_large(5, 4)));
}

TEST(Echo, IgnoresOtherTypes) {
  EXPECT_FALSE(echo_type4_frame(Frame{5, SharedBytes::copy_of("x")}, 100));
  EXPECT_FALSE(echo_type4_frame(Frame{1028, SharedBytes::copy_of("x")}, 100));
}

} // namespace
} // namespace kestrum::protocol
