#pragma once

// Server-link envelopes: frames that carry another frame inside their payload.
//
// Byte grammar (SP is one space byte 0x20; every field ends at the next single space,
// the tokenizer's quoting does not apply; the inner payload is last and runs to the end
// of the envelope unchanged, so it may hold spaces and may be empty):
//
//   8003 routed frame  = type SP route SP inner-payload
//        type  = the canonical decimal of 0..65535 (no sign, no leading zero; "0" reads)
//        route = digits without a leading zero, 1..2147483647
//   8007 relayed frame = first SP second SP type SP inner-payload
//        first, second = digits without a leading zero, 1..2147483647
//        type  = one or more digits (leading zeros read), at most 65535
//   8100 word frame    = type SP word SP inner-payload
//        type  = as in 8007; word = one or more bytes, no space
//   8015 link notice   = "404" SP code SP text
//        code  = digits without a leading zero, 0..22; text = one or more bytes
//
// A link notice travels as the inner frame of an 8003. Encoders write numbers in plain
// decimal (a route, first and second may be written negative: "-" then the digits);
// decoders read the forms above only.
//
// Every decoder and encoder takes the link's largest payload, `max_len`. Decoders test
// the length before they read anything, so an oversized envelope is TooLarge however
// bad its fields are. Encoders refuse a payload longer than `max_len` and build nothing.
//
// Decoded records share the envelope's bytes: an inner Frame's payload is a zero-copy
// slice of the envelope payload, and the string views (word, notice text) point into
// the decoded frame's payload, so they stay valid while that payload (the caller's
// frame, or any copy of it such as RoutedFrame::envelope) lives. Encoded frames own a
// new buffer. Pure and thread-safe.
//
// Errors: LinkDecodeFailure (the failure side of LinkDecodeOutcome) and LinkEncodeError
// are plain enums; error_text() gives the display text and error_debug() the variant
// name. Their numeric values are fixed (the link code names outcomes by them).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// Why an envelope decoder refused a frame of its type.
enum class LinkDecodeFailure : std::uint8_t {
  TooLarge = 1,  // the payload is longer than max_len
  Malformed = 2, // a field is missing or does not read
  EmptyText = 4, // a routed link notice whose text is empty
};

[[nodiscard]] std::string_view error_text(LinkDecodeFailure failure) noexcept;
[[nodiscard]] std::string_view error_debug(LinkDecodeFailure failure) noexcept;

// NotThisType, a LinkDecodeFailure, or the decoded record.
template <typename T>
using LinkDecodeOutcome = DecodeOutcome<T, LinkDecodeFailure>;

// Why an envelope encoder built nothing.
enum class LinkEncodeError : std::uint8_t {
  TooLarge = 1,    // the payload would be longer than max_len
  InvalidWord = 2, // an 8100 word that is empty or holds a space
};

[[nodiscard]] std::string_view error_text(LinkEncodeError error) noexcept;
[[nodiscard]] std::string_view error_debug(LinkEncodeError error) noexcept;

// An 8003 envelope: an inner frame addressed by a route number.
struct RoutedFrame {
  Frame inner;            // inner type and a slice of the inner payload
  std::int32_t route = 0; // 1..2147483647
  Frame envelope;         // the 8003 frame itself, to forward unchanged
};

// An 8007 envelope: an inner frame with two numbers.
struct RelayedFrame {
  Frame inner;
  std::int32_t first = 0;  // 1..2147483647
  std::int32_t second = 0; // 1..2147483647
};

// An 8100 envelope: an inner frame tagged with one word.
struct WordFrame {
  std::string_view word; // non-empty, no space; a view into the frame's payload
  Frame inner;
};

// An 8015 link notice that arrived inside an 8003.
struct RoutedLinkNotice {
  RoutedFrame routed;
  std::uint8_t code = 0; // 0..22
  std::string_view text; // non-empty; a view into the envelope's payload
};

// --- 8003 -----------------------------------------------------------------------------

[[nodiscard]] LinkDecodeOutcome<RoutedFrame> decode_routed_frame(const Frame& frame,
                                                                 std::size_t max_len);

// An 8003 frame around `inner` addressed by `route` (written signed).
[[nodiscard]] std::expected<Frame, LinkEncodeError>
encode_link_message_8003(std::int32_t route, const Frame& inner, std::size_t max_len);

// The longest inner payload that still fits an 8003 of this inner type and route
// within max_len; 0 when not even the two numbers fit. Callers cut inner payloads
// with it.
[[nodiscard]] std::size_t room_in_routed_frame(std::uint16_t inner_type, std::int32_t route,
                                               std::size_t max_len) noexcept;

// For an 8003 line that decode_routed_frame refuses because its first field is not a
// message type: when that field is a number from 65536 to 2147483647 (no leading zero),
// the second field read as a route. None otherwise, and for another type, a payload
// over max_len, an empty payload or one without a space.
[[nodiscard]] std::optional<std::int32_t> probe_8003_route(const Frame& frame,
                                                           std::size_t max_len) noexcept;

// --- 8007 -----------------------------------------------------------------------------

[[nodiscard]] LinkDecodeOutcome<RelayedFrame> decode_relayed_frame(const Frame& frame,
                                                                   std::size_t max_len);

[[nodiscard]] std::expected<Frame, LinkEncodeError> encode_relayed_frame(std::int32_t first,
                                                                         std::int32_t second,
                                                                         const Frame& inner,
                                                                         std::size_t max_len);

// --- 8100 -----------------------------------------------------------------------------

[[nodiscard]] LinkDecodeOutcome<WordFrame> decode_word_frame(const Frame& frame,
                                                             std::size_t max_len);

// InvalidWord (tested first) for an empty word or one holding a space.
[[nodiscard]] std::expected<Frame, LinkEncodeError>
encode_word_frame(std::string_view word, const Frame& inner, std::size_t max_len);

// --- 8015 -----------------------------------------------------------------------------

// An 8015 frame "404 <code> <text>"; the caller wraps it in an 8003 to send it.
[[nodiscard]] std::expected<Frame, LinkEncodeError>
encode_link_notice(std::uint8_t code, std::string_view text, std::size_t max_len);

// An 8003 whose inner frame is a link notice. Failures of the envelope itself are
// passed on as decode_routed_frame gives them; an inner frame that is not a well-formed
// notice is Malformed, an empty notice text EmptyText.
[[nodiscard]] LinkDecodeOutcome<RoutedLinkNotice> decode_routed_link_notice(const Frame& frame,
                                                                            std::size_t max_len);

} // namespace kestrum::protocol
