#pragma once

// Signing administrators in and out, and the authentication middleware around the
// whole administration router.
//
//   POST /api/v1/auth/login    {"username","password"} (nothing else; 4096 bytes at
//                              most) -> 200 session document + session cookie
//   GET  /api/v1/auth/session  -> 200 session document; a live session is extended by
//                              1800 s and its cookie sent again
//   POST /api/v1/auth/logout   -> 204 + clearing cookie
//
// The session document, members in this order: authenticated, bypass, username (the
// stored spelling), level (4 when authenticated), csrfToken, passwordRequired (a usable
// administrator exists), sessionTtlSeconds (1800 exactly when a cookie is set); absent
// values are null.
//
// Sign-in, the first failing step answering: the body must read (415/400/422/413, not
// counted); the peer must be within the exposure (loopback, local network, anyone) and
// a usable administrator must exist, else 403 "admin_request_forbidden", and the Origin
// must name this listener, else 403 with the same code and a "detail" naming the Origin
// (neither counted); then the attempt is counted per address
// (admin_auth_state.hpp: refused -> 401 without a password check); at most two password
// checks run at once, further sign-ins wait; a wrong name or password is 401
// "admin_authentication_required"; a store failure or a full session table 503
// "admin_authentication_unavailable". A success forgets the address's attempts.
//
// The session query answers 401 to a peer outside the exposure and otherwise reports
// what the middleware's decision would be; the sign-out removes the session (and ends
// the streams held under it). Nothing here writes a log line or an audit row, and no
// answer repeats a password or a token other than the caller's own new ones.

#include <memory>

#include "admin/admin_auth_state.hpp"
#include "admin/admin_router.hpp"

namespace kestrum {

inline constexpr std::size_t kAdminSignInBodyLimit = 4096;

// Adds the three routes to `router`, then wraps everything in it in the
// authentication middleware; groups merged afterwards are NOT guarded, so the serve
// body calls this last.
[[nodiscard]] AdminRouter auth_router(AdminRouter router, std::shared_ptr<AdminAuthState> state);

} // namespace kestrum
