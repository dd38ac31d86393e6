/*
 * Checks that encode_frame_reporting yields the wire bytes, or a failure holding the frame's type
 * and payload length beside the codec error.
 */
#include "protocol/frames/frame_encode_failure.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(FrameEncodeFailure, EncodesOrReportsTheFrame) {
  const Frame frame{9208, SharedBytes::copy_of("abcdef")};
  // Length, then type, low byte first: 9208 is 0x23F8, hence F8 23. The literal is split because
  // \x23 would otherwise absorb the hex digits "abcdef", and the size 10 keeps the embedded NUL.
  EXPECT_EQ(encode_frame_reporting(frame, 100)->view(), std::string("\x06\x00\xF8\x23"
                                                                    "abcdef",
                                                                    10));

  const auto failure = encode_frame_reporting(frame, 5);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(),
            (FrameEncodeFailure{9208, 6, FrameCodecError::payload_too_large(6, 5)}));
  // The text is the codec error's alone; type and length appear only in the debug form.
  EXPECT_EQ(error_text(failure.error()), error_text(FrameCodecError::payload_too_large(6, 5)));
  EXPECT_EQ(error_debug(failure.error()),
            "FrameEncodeFailure { message_type: 9208, length: 6, error: " +
                error_debug(FrameCodecError::payload_too_large(6, 5)) + " }");

  EXPECT_EQ(encode_frame_reporting(frame, 65536).error().error,
            FrameCodecError::max_payload_exceeds_wire_limit(65536));
}

} // namespace
} // namespace kestrum::protocol
