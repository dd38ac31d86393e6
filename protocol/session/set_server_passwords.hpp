#pragma once

// The server-password command (8125), sent by the console user.
//
// Byte grammar:  8125 = token [ SP ... ]   ; the first token is the passwords word;
//                                         ; anything after it is ignored
//
// The decoded word is copied out of the frame (it outlives the frame as the new
// setting).

#include <string>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// NotThisType for another type; Malformed when the payload has no token; otherwise an
// owned copy of token 0.
[[nodiscard]] DecodeOutcome<std::string> decode_set_server_passwords(const Frame& frame);

} // namespace kestrum::protocol
