#pragma once

// The session driver's step for extension frames (types 9200 to 9389), offered every
// such frame before anything else, in every phase. The step decides; the driver writes
// and, for a negotiation, applies the result only once the reply is written, so a session
// whose reply never left keeps the switches it had.
//
// Which branch takes a frame, first match wins ("flag" = the session's accepted code):
//   logged in, flag 9274, 9274 find     -> pass on to the share path (which answers it)
//   negotiation permitted, 9200         -> negotiate (only the first decoded frame, and
//                                          only when intake allowed a hello)
//   a fingerprint cell exists, 9205     -> declare or withdraw the fingerprint
//   logged in, a punch table, 9270      -> take the punch result
//   anything else                       -> dropped, reported once per type per session
//
// The remaining extension branches (settings query, share done, takeover, holder proof,
// hash attach, backup messages) are not built yet and drop their frames as unknown.
//
// Not thread-safe: runs inside the session's driver task. The fingerprint cell and the
// punch table are touched only under their own locks.

#include <cstdint>
#include <string>
#include <variant>

#include "extension/xkp_negotiation.hpp"
#include "protocol/frame.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// What the driver does with an extension frame.
struct XkpFrameDone {}; // handled (or dropped): read on
struct XkpFramePassOn {}; // not this step's: the driver's next steps take it
struct XkpFrameEnd {
  SessionError reason;
};
struct XkpFrameNegotiated {
  std::string reply; // the encoded 9201 or 9202 frame, to write before applying
  XkpNegotiation result;
};
using XkpFrameStep = std::variant<XkpFrameDone, XkpFramePassOn, XkpFrameEnd, XkpFrameNegotiated>;

// Decides on `frame` (an extension type) and does what needs no write: the fingerprint,
// the punch result and the once-per-type report. `negotiation_permitted` is the driver's
// flag for this frame.
[[nodiscard]] XkpFrameStep handle_xkp_frame(OpenNapSession& session, const protocol::Frame& frame,
                                            bool negotiation_permitted);

// Applies a negotiation whose reply was written: the switches and mask, the UTF-8 flag
// (OR-ed: a UTF-8 session stays UTF-8), the active payload limit, and a fresh fingerprint
// cell and punch table when their codes were accepted (removed otherwise).
void apply_xkp_negotiation(OpenNapSession& session, const XkpNegotiation& result);

// True for the extension's message types, 9200 to 9389.
[[nodiscard]] constexpr bool is_xkp_type(std::uint16_t type) noexcept {
  return type >= 9200 && type <= 9389;
}

} // namespace kestrum
