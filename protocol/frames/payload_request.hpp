#pragma once

// Requests handed on as their whole payload: whois (603), message 10121, the
// configuration variables (810), the filename block rules (8105 add, 8106 remove,
// 8107 list), the server console list (8109), the allowed list (8122); and the fixed
// answer to 10123.
//
// Byte grammar:
//
//   603, 10121            = 1*token ...     ; at least one token (tokenize_payload);
//                                            ; the payload is handed on whole
//   810, 8105 to 8107,
//   8109, 8122            = *byte           ; any payload, handed on whole
//   10123 in              = *byte           ; not read
//   10124 out             = "0 0 0 0 0"     ; the answer to 10123
//
// Decoded views are the frame's payload itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// NotThisType for another type; Malformed when the payload has no token.
[[nodiscard]] DecodeOutcome<std::string_view> decode_whois_request(const Frame& frame);
[[nodiscard]] DecodeOutcome<std::string_view> decode_who_was_request(const Frame& frame);

// The whole payload for a frame of that type; none for another type.
[[nodiscard]] std::optional<std::string_view> decode_config_variable_request(const Frame& frame);
[[nodiscard]] std::optional<std::string_view>
decode_server_console_list_request(const Frame& frame);
[[nodiscard]] std::optional<std::string_view> decode_allowed_list_request(const Frame& frame);

// A filename block rule message: which of the three it is, and its whole payload.
struct FilenameBlockRequest {
  std::uint16_t message_type = 0; // 8105, 8106 or 8107
  std::string_view payload;

  friend bool operator==(const FilenameBlockRequest&, const FilenameBlockRequest&) = default;
};
// None for a type other than 8105, 8106 and 8107.
[[nodiscard]] std::optional<FilenameBlockRequest> decode_filename_block_request(const Frame& frame);

// The payload of the 10124 answer.
inline constexpr std::string_view kFixedAnswerPayload = "0 0 0 0 0";

// For a 10123 frame (whatever its payload) the encoded 10124 answer, which fails only
// when `max_payload` is below its 9 bytes or over the wire limit; none for other types.
[[nodiscard]] std::optional<std::expected<SharedBytes, FrameCodecError>>
answer_fixed_answer_query(const Frame& frame, std::size_t max_payload);

} // namespace kestrum::protocol
