#pragma once

// A client frame typed into channel text: the raw frame command.
//
// Byte grammar (the text field of a public channel message):
//   command  = ">" word [ SP rest ]
//   word     = "raw" (any ASCII case) / 1*DIGIT     ; the bytes up to the first space
//   raw form:    ">" "raw" SP type-token [ SP payload ]
//   digit form:  ">" type-word [ SP payload ]
//   type-word  = [ "+" ] 1*DIGIT                     ; value 1 to 65535
//   type-token = type-word / DQ type-word DQ
// Tokens and rests follow the payload tokenizer (protocol/frames/payload_fields.hpp): a rest is
// read with payload_tail_after_tokens (one token), so a quoted payload that ends the
// text loses its quotes and an absent rest is an empty payload; in the raw form the type
// is the rest's first token, quoted or not. Anything else is ordinary text.
//
// The payload is a view into the caller's text. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::protocol {

struct RawFrameCommand {
  std::uint16_t message_type = 0; // 1 to 65535
  std::string_view payload;       // a view into the parsed text; may be empty

  friend bool operator==(const RawFrameCommand&, const RawFrameCommand&) = default;
};

// The frame the text asks for, or none when the text is not a raw frame command.
[[nodiscard]] std::optional<RawFrameCommand> parse_raw_frame_command(std::string_view text);

} // namespace kestrum::protocol
