/*
 * Wraps encode_frame() so that a refusal carries the frame's type and payload size, and renders
 * that record as text through the FrameCodecError overloads.
 */
#include "protocol/frames/frame_encode_failure.hpp"

#include <fmt/format.h>

namespace kestrum::protocol {

std::string error_text(const FrameEncodeFailure& failure) {
  // The argument is a FrameCodecError, so this picks that type's overload and does not recurse.
  return error_text(failure.error);
}

std::string error_debug(const FrameEncodeFailure& failure) {
  // Doubled braces print as single literal ones.
  return fmt::format("FrameEncodeFailure {{ message_type: {}, length: {}, error: {} }}",
                     failure.message_type, failure.payload_length, error_debug(failure.error));
}

std::expected<SharedBytes, FrameEncodeFailure> encode_frame_reporting(const Frame& frame,
                                                                      std::size_t max_payload) {
  auto encoded = encode_frame(frame, max_payload);
  if (!encoded) {
    return std::unexpected(
        FrameEncodeFailure{frame.message_type, frame.payload.size(), encoded.error()});
  }
  // `*encoded` is an lvalue; without the move the result would be copy-constructed.
  return std::move(*encoded);
}

} // namespace kestrum::protocol
