#pragma once

// Keeping a share across a reconnect, as the session sees it. A session that negotiated
// 9260 receives, right after its login is accepted, a takeover token (9260: 32 lower-case
// hex digits, 16 fresh random bytes per login) that names its share in the catalogue;
// when the client reconnects it presents that token (9261) and the new session takes
// over the held share (9262: "ok <files> <bytes> <16 hex digits>", or "fail <code>").
//
// Both need the session's share, with its writer healthy; otherwise no token is issued
// and a takeover request is answered "fail 4". A token that fails to issue writes
// "KESTRUM_XKP_SHARE_TAKEOVER_TOKEN_FAILED <suffix> error_id=" and the login goes on; a
// share-store error on a takeover writes "KESTRUM_XKP_SHARE_TAKEOVER_FAILED <suffix>
// error_id=" and is answered "fail 4". The share runtime's own refusals keep their code
// (1 an invalid or unusable token, 3 a second takeover or a session that has shares).
//
// Runs in the session's driver task; the share runtime's work is awaited while the
// session keeps serving its outgoing queue. Each answers SessionStep::Continue or the close
// code that ends the session.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// The 9260 of a freshly accepted login (nothing when 9260 was not negotiated).
[[nodiscard]] boost::asio::awaitable<SessionStep> send_xkp_takeover_token(OpenNapSession& session);

// The 9262 answer to a 9261 carrying `payload`.
[[nodiscard]] boost::asio::awaitable<SessionStep> answer_xkp_takeover(OpenNapSession& session,
                                                                     std::string_view payload);

} // namespace kestrum
