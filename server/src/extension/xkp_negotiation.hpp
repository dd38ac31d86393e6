#pragma once

// The extension capability negotiation: the client's offer (9200) against what this
// server accepts for the session, and the answer frame. The offer is read, and the
// accepted list written, by protocol/extension/extension_text.hpp.
//
//   offer   = version *(" " code)      version and codes: 1 to 5 ASCII digits, value at
//                                       most 65535; exactly one space between fields
//   accept  = "1" *(" " code)          9201, the accepted codes in offer order
//   decline = "1"                      9202, answer to version 0
//
// An offer with any other byte, an empty field (leading, trailing or doubled space) or a
// value above 65535 is undecodable. A code offered twice is accepted once, where it was
// first offered; codes this server does not know are ignored. Which codes are accepted:
//
//   9203 9204 9207 9230 9240 9290 9320   when offered
//   9205         with 9204 offered, and extended negotiation permitted
//   9210         when the caller permits TLS
//   9260         with 9240 offered
//   9270         when the peer is an IPv4 client
//   9274         with 9203 offered
//   9330         extended negotiation permitted, backup enabled, 9203 and 9274 offered
//   9400         with 9204 offered (sets bit 0 of the capability mask; not a session flag)
//
// Pure: no session access, no I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "extension/xkp_session_flags.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum {

struct XkpNegotiation {
  protocol::Frame reply;                            // 9201 or 9202
  std::array<std::uint8_t, kXkpAcceptCount> accept{}; // indexed by XkpAccept
  std::uint32_t hash_on = 0;                          // 1 when 9204 was accepted
  std::uint32_t capability_mask = 0;                  // bit 0: 9400 accepted (with 9204)

  [[nodiscard]] bool accepts(XkpAccept code) const noexcept {
    return accept[static_cast<std::size_t>(code)] != 0;
  }
};

// The negotiation of `offer` (the 9200 payload); none when the offer is undecodable.
[[nodiscard]] std::optional<XkpNegotiation>
negotiate_xkp_capabilities(std::string_view offer, bool tls_permitted, bool extended_permitted,
                           bool backup_enabled, bool ipv4_peer);

} // namespace kestrum
