#pragma once

// Direct browse: a client asks to browse another user's files straight from that user's
// client (640), the browsed side accepts (641) or the server reports an error (642).
//
// Byte grammar (SP = 0x20, DQ = 0x22; tokens as tokenize_payload reads them):
//   640/641/642 in = nick [ SP ... ]                      ; later fields are the consumer's
//   640/641 over a server link = origin-token <payload>   ; split after token 0
//   642 has no link form.
//   640+kind out  = nick [ SP address SP port ]  ; address: the IPv4 address as one
//                                                ; unsigned 32-bit decimal; port: decimal
//                 / first SP second              ; the pair form
//   642 out       = nick SP DQ text DQ
//
// Decoded fields are views into the frame's payload. The builders copy their fields
// byte for byte and return a bare Frame; the caller encodes it under the receiving
// connection's limit.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/links/linked_form.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// The three types of the family; the value is the type minus 640.
enum class DirectBrowseKind : std::uint8_t { Request = 0, Accept = 1, Error = 2 };

struct DirectBrowseRequest {
  std::string_view nick;    // token 0
  std::string_view payload; // the whole payload
  DirectBrowseKind kind = DirectBrowseKind::Request;

  friend bool operator==(const DirectBrowseRequest&, const DirectBrowseRequest&) = default;
};

// NotThisType for types other than 640, 641 and 642; Malformed when the payload has no
// token.
[[nodiscard]] DecodeOutcome<DirectBrowseRequest> decode_direct_browse(const Frame& frame);
// The link form of 640 and 641: none for another type (642 included), a payload that
// does not split after token 0, or a rest that decode_direct_browse does not parse.
[[nodiscard]] std::optional<Linked<DirectBrowseRequest>>
decode_linked_direct_browse(const Frame& frame);

// The IPv4 address and port of the browsed client, as the session registry stores them.
struct DirectBrowseAddress {
  std::uint32_t address = 0; // written as one decimal number, not dotted
  std::uint16_t port = 0;
};

// A frame of type 640 + kind: the nick, then a space, the address and a
// space and the port when an address is given.
[[nodiscard]] Frame encode_direct_browse(DirectBrowseKind kind, std::string_view nick,
                                         std::optional<DirectBrowseAddress> address);
// A frame of type 640 + kind: first, one space, second.
[[nodiscard]] Frame encode_direct_browse_pair(DirectBrowseKind kind, std::string_view first,
                                              std::string_view second);
// A 642 frame: nick, a space, text between double quotes.
[[nodiscard]] Frame encode_direct_browse_error(std::string_view nick, std::string_view text);

} // namespace kestrum::protocol
