#pragma once

// The data port error report (626): a client tells the server (and the server tells the
// user concerned) that a transfer peer could not be reached on its data port.
//
// Byte grammar (SP = 0x20; tokens as tokenize_payload reads them):
//   626 = nick [ SP rest ]    ; rest: payload_tail_after_tokens(payload, 1)
//
// Decoded fields are views into the frame's payload; the builder copies its fields
// byte for byte and returns a bare Frame.

#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct DataPortError {
  std::string_view nick;                // token 0
  std::optional<std::string_view> rest; // from token 1 on; none with a single token

  friend bool operator==(const DataPortError&, const DataPortError&) = default;
};

// NotThisType for another type; Malformed without a token.
[[nodiscard]] DecodeOutcome<DataPortError> decode_data_port_error(const Frame& frame);

// A 626 frame: `nick`, or `nick`, one space and `rest` when rest is given.
[[nodiscard]] Frame encode_data_port_error(std::string_view nick,
                                           std::optional<std::string_view> rest);

} // namespace kestrum::protocol
