#pragma once

// The authentication middleware: the outermost layer of the administration router,
// deciding for every request whether an administrator stands behind it.
//
// Let through untouched: GET and HEAD on any path that does not begin with "/api/"
// (the page and its assets, which hold no server data), GET "/api/v1/auth/session" and
// POST "/api/v1/auth/login" (they check for themselves). Paths compare exactly and
// case-sensitively, without the query.
//
// Every other request must be admitted, by one of:
//   - the bypass for the administrator's own machine: no usable administrator exists,
//     the peer is loopback (127/8 or ::1, never ::ffff:127.x) and the Host header is
//     absent, an IP literal or "localhost" (so a DNS-rebinding page cannot borrow it).
//     Under every exposure only loopback peers get it: a wider exposure needs a
//     password;
//   - a session: the cookie's token names a live session whose credential is still
//     the stored one (re-checked on every request, at most 4 at once; a fifth answers
//     503 at once rather than queueing).
// Not admitted: 401 "admin_authentication_required"; cannot decide now (a credential
// write under way, no permit free, a store failure): 503
// "admin_authentication_unavailable". A session whose credential was replaced ends.
//
// State-changing requests (POST, PUT, DELETE, PATCH) and WebSocket upgrades must carry
// an Origin naming this listener (origin_matches_listener), else 403
// "admin_request_forbidden"; a session's state-changing request must also carry its
// anti-forgery token in "x-kestrum-csrf" (either letter case), else 403 with the same
// code. The answer's "detail" says which of the two headers failed
// (forbidden_response(ForbiddenHeader)).
//
// An admitted request reaches its route with AdminRequest::admin and ::lease set. An
// event-stream answer streams only while its lease holds (auth_lease_checks.hpp): a
// lapsed admission ends it silently. Nothing is logged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "admin/admin_auth_state.hpp"
#include "admin/admin_router.hpp"

namespace kestrum {

// Whether the middleware lets the request through without admission.
[[nodiscard]] bool is_exempt_admin_request(std::string_view method, std::string_view path);
[[nodiscard]] bool is_state_changing_method(std::string_view method) noexcept;
// CONNECT, or an Upgrade header equal to "websocket" in any letter case.
[[nodiscard]] bool is_websocket_upgrade(std::string_view method,
                                        const boost::beast::http::fields& headers);
// The Host rule of the bypass: absent, "localhost" in any case, or an IP literal (with
// or without a port); never a DNS name.
[[nodiscard]] bool host_names_this_machine(std::optional<std::string_view> host);

// The Origin rule: the Origin header is "http" (or "https" over TLS, when
// `tls_host_names` is given) with an authority that names this listener: over TLS one
// of the TLS host names (any letter case, any port); otherwise the bound port (80 or
// 443 when the Origin gives none) and, for a specific bound address, that same IP
// literal, for an unspecified one (0.0.0.0, ::) exactly the Host header's text.
[[nodiscard]] bool origin_matches_listener(
    const boost::beast::http::fields& headers, const boost::asio::ip::tcp::endpoint& bound,
    const std::optional<std::vector<std::string>>& tls_host_names);

struct AdminAuthDecision {
  enum class Kind : std::uint8_t { Bypass, Session, NotAuthenticated, Unavailable };
  Kind kind = Kind::NotAuthenticated;
  AuthenticatedAdmin admin;
  std::shared_ptr<const AuthLease> lease;
  TokenBytes digest{}; // Session
  TokenBytes csrf{};   // Session
};

// The admission of a request with these inputs (see the file comment); the session
// and sign-out routes use it too. Never changes a session's expiry.
[[nodiscard]] boost::asio::awaitable<AdminAuthDecision>
authenticate_admin_request(std::shared_ptr<AdminAuthState> state,
                           std::optional<std::string> token,
                           std::optional<boost::asio::ip::tcp::endpoint> peer,
                           std::optional<std::string> host);

// The Host header when it is visible ASCII (or tab); none otherwise.
[[nodiscard]] std::optional<std::string> admin_host_header(const AdminRequest& request);

// An event-stream answer ("text/event-stream", parameters allowed) writes through a
// LeaseGuardedSink of `lease`
// as long as its body streams; any other passes unchanged.
[[nodiscard]] AdminResponse guard_event_stream_response(AdminResponse response,
                                                        std::shared_ptr<const AuthLease> lease);

// The middleware as a router layer.
[[nodiscard]] AdminLayer admin_auth_middleware(std::shared_ptr<AdminAuthState> state);

} // namespace kestrum
