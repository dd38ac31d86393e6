#pragma once

// Account registration by an operator (10200): the user to register and the fields after
// it.
//
// Byte grammar (tokens as tokenize_payload reads them):
//   10200 = target [ SP second [ SP third [ SP fourth [ SP ... ] ] ] ]
//
// The other commands about one user (kill, nuke, unregister, the muzzles) read their
// target word themselves, so that they can answer a payload without one. Decoded fields are views into the frame's payload; `payload` shares the
// frame's bytes (no copy), so the consumer can relay the request as it came.

#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct TargetedCommand {
  std::string_view target; // token 0, the user the command is about
  SharedBytes payload;     // the whole payload
  // Tokens 1, 2 and 3 when the payload has that many tokens.
  std::optional<std::string_view> second;
  std::optional<std::string_view> third;
  std::optional<std::string_view> fourth;

  friend bool operator==(const TargetedCommand&, const TargetedCommand&) = default;
};

// NotThisType for another type; Malformed when the payload has no token; tokens after
// the fourth are ignored.
[[nodiscard]] DecodeOutcome<TargetedCommand> decode_register_user_request(const Frame& frame);

} // namespace kestrum::protocol
