#pragma once

// The password check: a client asks whether a nick and password would log in.
//
// Byte grammar:
//   11 in  = nick SP password [ SP ... ]   ; tokens 0 and 1 (tokenize_payload, so either
//                                          ; may be quoted); further tokens are ignored
//   12 out = empty                         ; the reply
//
// The decoded nick and password are owned copies: the check runs later, on another
// task, and must not pin the frame's receive block.

#include <string>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct PasswordCheck {
  std::string nick;
  std::string password;

  friend bool operator==(const PasswordCheck&, const PasswordCheck&) = default;
};

// NotThisType for another type; Malformed with fewer than two tokens.
[[nodiscard]] DecodeOutcome<PasswordCheck> decode_password_check(const Frame& frame);

// The empty 12 reply (fits every payload limit, so it cannot fail).
[[nodiscard]] SharedBytes encode_password_check_reply();

} // namespace kestrum::protocol
