#pragma once

// The session driver's step for extension frames (types 9200 to 9389), offered every
// such frame before anything else, in every phase. The step decides; the driver writes
// and, for a negotiation, applies the result only once the reply is written, so a session
// whose reply never left keeps the switches it had.
//
// Which branch takes a frame, first match wins ("flag" = the session's accepted code):
//   logged in, flag 9274, 9274 find     -> pass on to the share path (which answers it)
//   logged in, flag 9274, other 9274    -> an attach list to submit_share_hashes, anything
//                                          that does not parse (an upper-case root among
//                                          them) queues reject code 1
//                                          (session_share_hashes.hpp)
//   logged in, flag 9240, 9240          -> start_share_done
//   logged in, flag 9260, 9261          -> the share takeover: the driver answers 9262
//                                          (xkp_takeover.hpp)
//   logged in, flag 9207, 9207          -> the settings query: the driver asks the
//                                          runtime (XkpSettings) and writes its frames
//   logged in, flag 9274, 9277          -> a holder proof's reply, checked against the
//                                          pending challenge; a finished proof goes to
//                                          the driver (share_holder_proof.hpp); a reply
//                                          without a challenge, or for another root or
//                                          piece, changes nothing
//   negotiation permitted, 9200         -> negotiate (only the first decoded frame, and
//                                          only when intake allowed a hello)
//   a fingerprint cell exists, 9205     -> declare or withdraw the fingerprint
//   logged in, a punch table, 9270      -> take the punch result
//   logged in, flag 9330, 9330 to 9389  -> the backup message: the driver hands it to
//                                          the backup service (session_backup.hpp);
//                                          dropped without a backup service or an
//                                          accepted login
//   anything else                       -> dropped, reported once per type per session
//
// Not thread-safe: runs inside the session's driver task. The fingerprint cell and the
// punch table are touched only under their own locks.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "extension/xkp_negotiation.hpp"
#include "protocol/frames/frame.hpp"
#include "runtime/session_event.hpp"
#include "session/holder_proof_state.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"
#include "vwb/registry/vwb_registry.hpp"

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
// The settings query's keys (none: the default list); the driver hands them to the
// runtime with xkp_settings_event and writes the answer.
struct XkpFrameSettingsQuery {
  std::optional<std::vector<std::string>> keys;
};
// A takeover request's payload (the token as sent).
struct XkpFrameTakeover {
  std::string payload;
};
// A holder proof the client's reply finished; the driver reports it.
struct XkpFrameProof {
  HashProofRecord outcome;
};
// A backup message for the backup service.
struct XkpFrameBackup {
  protocol::Frame frame;
};
using XkpFrameStep =
    std::variant<XkpFrameDone, XkpFramePassOn, XkpFrameEnd, XkpFrameNegotiated,
                 XkpFrameSettingsQuery, XkpFrameTakeover, XkpFrameProof, XkpFrameBackup>;

// Decides on `frame` (an extension type) and does what needs no write: the fingerprint,
// the punch result and the once-per-type report. `negotiation_permitted` is the driver's
// flag for this frame.
[[nodiscard]] XkpFrameStep handle_xkp_frame(OpenNapSession& session, const protocol::Frame& frame,
                                            bool negotiation_permitted);

// Applies a negotiation whose reply was written: the switches and mask, the UTF-8 flag
// (OR-ed: a UTF-8 session stays UTF-8), the active payload limit, and a fresh fingerprint
// cell and punch table when their codes were accepted (removed otherwise).
void apply_xkp_negotiation(OpenNapSession& session, const XkpNegotiation& result);

// The kind-87 event of a settings query: `keys`, the session's backup-storage view (the
// settings control's backup service; "not present" without one) with the exchange's
// totals when they were read, and its two payload limits. The driver's exchange fills
// in the common fields.
[[nodiscard]] SessionEvent
xkp_settings_event(const OpenNapSession& session, std::optional<std::vector<std::string>> keys,
                   const std::optional<VwbUsageTotals>& totals = std::nullopt);

// True for the backup messages, 9330 to 9389.
[[nodiscard]] constexpr bool is_xkp_backup_type(std::uint16_t type) noexcept {
  return protocol::kExtensionBackupTypes.holds(type);
}

// True for the extension's message types, 9200 to 9389.
[[nodiscard]] constexpr bool is_xkp_type(std::uint16_t type) noexcept {
  return protocol::kExtensionTypes.holds(type);
}

} // namespace kestrum
