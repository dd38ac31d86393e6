/*
 * Turns encoded frames into values that GoogleTest can compare and print. The overloads for a
 * sequence and for an optional both go through the single-frame one, which checks the header. A
 * bad header is recorded as a failure without ending the test.
 */
#pragma once

// Frames for tests: the wire bytes of a frame, and frames read back for assertions
// ((type, payload) of each encoded frame, header checked).

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/shared_bytes.hpp"
#include "support/wire_frames.hpp"

namespace kestrum::testing {

using test_frames::frame_bytes;

struct DecodedFrame {
  std::uint16_t type = 0;
  std::string payload;

  friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
  friend std::ostream& operator<<(std::ostream& out, const DecodedFrame& frame) {
    return out << frame.type << " \"" << frame.payload << '"';
  }
};

inline DecodedFrame decode_frame(const protocol::SharedBytes& frame) {
  const std::string_view bytes = frame.view();
  EXPECT_GE(bytes.size(), 4U);
  // EXPECT_GE does not return, so this guard keeps the header reads below within bounds.
  if (bytes.size() < 4) {
    return {};
  }
  // Going through unsigned char stops a byte such as 0x80 from being sign-extended where char is
  // signed.
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  };
  // Both header fields are little-endian and the length leaves out the header: 03 00 02 00 "abc"
  // has length 3, type 2 and 7 bytes in all.
  EXPECT_EQ(byte(0) | (byte(1) << 8), bytes.size() - 4);
  return {static_cast<std::uint16_t>(byte(2) | (byte(3) << 8)), std::string(bytes.substr(4))};
}

inline std::vector<DecodedFrame> decode_frames(std::span<const protocol::SharedBytes> frames) {
  std::vector<DecodedFrame> out;
  for (const protocol::SharedBytes& frame : frames) {
    out.push_back(decode_frame(frame));
  }
  return out;
}

// An absent frame stays absent, so a test can tell it from an empty payload.
inline std::optional<DecodedFrame> decode_frame(const std::optional<protocol::SharedBytes>& frame) {
  if (!frame) {
    return std::nullopt;
  }
  return decode_frame(*frame);
}

} // namespace kestrum::testing
