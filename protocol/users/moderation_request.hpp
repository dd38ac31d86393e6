#pragma once

// An operator's change of another user's password (753), with the form relayed over a
// server link.
//
// Byte grammar (tokens as tokenize_payload cuts them):
//
//   753 alter password = target SP password [ SP ... ]        ; at least two tokens
//   over a server link = sender SP <the client payload>       ; sender not empty
//
// What follows the named tokens (a reason) stays in the whole-payload view for the
// handler, which only needs to know whether there is one: a client's request must give
// a reason, a request relayed for an operator of a linked server need not. Decoded views
// point into the frame's payload.

#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/links/linked_form.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct AlterPasswordRequest {
  std::string_view target;   // token 0
  std::string_view password; // token 1, the new password
  std::string_view payload;  // the whole (client) payload
  bool has_reason = false;   // a third token follows the password

  friend bool operator==(const AlterPasswordRequest&, const AlterPasswordRequest&) = default;
};

// NotThisType for another type; Malformed with fewer than two tokens.
[[nodiscard]] DecodeOutcome<AlterPasswordRequest> decode_alter_password(const Frame& frame);

// A 753 relayed over a server link, split at the first space; none for another type,
// without a sender, or when the rest has fewer than two tokens.
[[nodiscard]] std::optional<Linked<AlterPasswordRequest>>
decode_linked_alter_password(const Frame& frame);

} // namespace kestrum::protocol
