#pragma once

// The hold task: started when a departed session's shares went on hold for a takeover
// (share_session_handle.hpp), it ends the hold once its time has passed.
//
// run_hold_task sleeps for the hold time; then, unless the writer is shutting down (it
// ends at once), it pushes ExpireHold for the session (without the submission check: the
// session is no longer live) and awaits it. "Still held" (a claim or a clock step moved
// the end) makes it sleep for the remaining time and ask again; "expired" and "not held"
// end it. Any failure (stale, failed, queue closed, or Applied with an empty answer:
// "expire-hold-answer-missing", class transaction) is written as
// "KESTRUM_SHARE_TAKEOVER_EXPIRY_FAILED error_id=<id>" and ends it; the hold then stays in
// the catalogue.
//
// Runs as a task of the share runtime (cancelled at shutdown, which ends its sleep).

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<void> run_hold_task(ShareRuntimeHandle runtime,
                                                         ShareHoldDuration hold,
                                                         ShareOwnerKey owner,
                                                         SessionHandle session);

} // namespace kestrum
