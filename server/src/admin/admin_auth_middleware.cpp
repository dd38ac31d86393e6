/*
 * Decides for each administration request whether it reaches its route. Control runs from
 * admin_auth_middleware into run_middleware, which passes exempt requests on, then asks
 * authenticate_admin_request for a decision, then checks Origin and, for sessions, the
 * anti-forgery token, and only then calls the next handler. The decision's lease travels both with
 * the request and into guard_event_stream_response, so a long event stream stays bound to the
 * admission that opened it. Listening address and password state are read as snapshots of the
 * shared access state during the request, so a changed setting counts from the next read.
 */
#include "admin/admin_auth_middleware.hpp"

#include <charconv>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "admin/auth_lease_checks.hpp"
#include "admin/web_request_checks.hpp"
#include "documents/admin_api/request_body.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace http = boost::beast::http;
using DecisionKind = AdminAuthDecision::Kind;

// The returned view points into the header's own storage, so it holds only while `headers` lives
// and stays unchanged.
std::optional<std::string_view> field_of(const http::fields& headers, http::field name) {
  const auto found = headers.find(name);
  if (found == headers.end()) {
    return std::nullopt;
  }
  return std::string_view(found->value().data(), found->value().size());
}

// An Origin's parts: "scheme://authority", the authority split into host and port.
struct OriginParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view host; // as written, brackets included
  std::optional<std::uint16_t> port;
};

std::optional<OriginParts> parse_origin(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return std::nullopt;
  }
  OriginParts parts;
  parts.scheme = text.substr(0, separator);
  for (const char c : parts.scheme) {
    if (!encoding::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = text.substr(separator + 3);
  // An origin may be followed by a path, never by a user part.
  parts.authority = rest.substr(0, rest.find_first_of("/?#"));
  if (parts.authority.empty() || parts.authority.find('@') != std::string_view::npos ||
      parts.authority.find_first_of(" \t") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view port_text;
  if (parts.authority.front() == '[') {
    const std::size_t close = parts.authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    parts.host = parts.authority.substr(0, close + 1);
    const std::string_view after = parts.authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::nullopt;
      }
      port_text = after.substr(1);
    }
  } else {
    // Without a colon, `colon` is npos and substr(0, npos) takes the whole authority as the host.
    const std::size_t colon = parts.authority.rfind(':');
    parts.host = parts.authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = parts.authority.substr(colon + 1);
    }
  }
  if (parts.host.empty()) {
    return std::nullopt;
  }
  if (!port_text.empty()) {
    std::uint16_t port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The error code catches a value beyond 16 bits, such as 65536; the end test catches trailing
    // text, such as "80x", where from_chars stops early but reports success.
    if (error != std::errc() || end != port_text.data() + port_text.size()) {
      return std::nullopt;
    }
    parts.port = port;
  }
  return parts;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.starts_with('[')) {
    host.remove_prefix(1);
  }
  if (host.ends_with(']')) {
    host.remove_suffix(1);
  }
  return host;
}

AdminAuthDecision decision_of(DecisionKind kind) {
  AdminAuthDecision decision;
  decision.kind = kind;
  return decision;
}

// `inner` and `lease` are taken by value so that the coroutine frame owns them while it is
// suspended. `sink` is only referenced and must outlive the stream.
asio::awaitable<void> guarded_stream(AdminBodyStream inner, std::shared_ptr<const AuthLease> lease,
                                     AdminChunkSink& sink) {
  LeaseGuardedSink guarded(sink, std::move(lease));
  co_await inner(guarded);
}

// The parameters are values because the coroutine outlives the call that starts it: a reference to
// the layer's `next` could dangle after the first suspension.
asio::awaitable<AdminResponse> run_middleware(std::shared_ptr<AdminAuthState> state,
                                              AdminRequest request, AdminHandler next) {
  // Exempt requests go on without `admin` or `lease` being filled in here, and their answers are
  // not wrapped.
  if (is_exempt_admin_request(request.method, request.path)) {
    co_return co_await next(std::move(request));
  }
  const bool over_tls = request.peer.tls;
  std::optional<std::string> token = session_token_from_cookies(request.headers);
  std::optional<std::string> host = admin_host_header(request);
  std::optional<ip::tcp::endpoint> peer = peer_address_of_request(request);
  AdminAuthDecision decision = co_await authenticate_admin_request(
      state, std::move(token), std::move(peer), std::move(host));
  if (decision.kind == DecisionKind::NotAuthenticated) {
    co_return authentication_required_response();
  }
  if (decision.kind == DecisionKind::Unavailable) {
    co_return authentication_unavailable_response();
  }
  const bool state_changing = is_state_changing_method(request.method);
  if (state_changing || is_websocket_upgrade(request.method, request.headers)) {
    // The address is read after authentication, which may have suspended, so the Origin is
    // compared with the listener's address as it stands now.
    const ip::tcp::endpoint bound = state->access->snapshot().address;
    if (!origin_matches_listener(request.headers, bound, tls_host_names_for(*state, over_tls))) {
      co_return forbidden_response(ForbiddenHeader::Origin);
    }
  }
  // A bypass has no session and therefore no token to compare; for it the Origin check above is
  // the only one on a state-changing request.
  if (state_changing && decision.kind == DecisionKind::Session) {
    const std::optional<std::string_view> sent = request.header(kAdminCsrfHeader);
    // The text check comes first, so decoding sees only visible text. An absent, unreadable or
    // undecodable header all end as nullopt and get the same 403.
    const std::optional<TokenBytes> csrf =
        sent && admin_api::is_visible_header_text(*sent) ? decode_token_hex(*sent) : std::nullopt;
    if (!csrf || !tokens_equal(*csrf, decision.csrf)) {
      co_return forbidden_response(ForbiddenHeader::AntiForgeryToken);
    }
  }
  request.admin = decision.admin;
  request.lease = decision.lease;
  // Keeps a share of the lease for the answer, since `request` is moved into the handler.
  std::shared_ptr<const AuthLease> lease = decision.lease;
  AdminResponse response = co_await next(std::move(request));
  co_return guard_event_stream_response(std::move(response), std::move(lease));
}

} // namespace

// An empty path is treated as "/", so GET on it is exempt. HEAD "/api/v1/auth/session" is not: the
// first test excludes "/api/" and the last accepts only GET there.
bool is_exempt_admin_request(std::string_view method, std::string_view path) {
  if (path.empty()) {
    path = "/";
  }
  if ((method == "GET" || method == "HEAD") && !path.starts_with("/api/")) {
    return true;
  }
  return (method == "GET" && path == "/api/v1/auth/session") ||
         (method == "POST" && path == "/api/v1/auth/login");
}

bool is_state_changing_method(std::string_view method) noexcept {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

bool is_websocket_upgrade(std::string_view method, const http::fields& headers) {
  if (method == "CONNECT") {
    return true;
  }
  const auto upgrade = field_of(headers, http::field::upgrade);
  return upgrade && admin_api::is_visible_header_text(*upgrade) &&
         encoding::ascii_iequals(*upgrade, "websocket");
}

bool host_names_this_machine(std::optional<std::string_view> host) {
  if (!host) {
    return true;
  }
  std::string_view name = *host;
  if (name.starts_with('[')) {
    name.remove_prefix(1);
    name = name.substr(0, name.find(']'));
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    const std::string_view after = name.substr(colon + 1);
    // Only digits after the first colon make it a port separator. An unbracketed "::1" leaves ":1"
    // after its first colon, so it is kept whole and still parses as an address.
    if (after.find_first_not_of("0123456789") == std::string_view::npos) {
      name = name.substr(0, colon);
    }
  }
  if (encoding::ascii_iequals(name, "localhost")) {
    return true;
  }
  // make_address only parses literals and never resolves names, so a DNS name ends in an error and
  // is refused.
  boost::system::error_code error;
  (void)ip::make_address(name, error);
  return !error;
}

// `tls_host_names` also carries the transport: nullopt means plain HTTP, while an empty list means
// TLS without configured names, in which case only the address rules below can match.
bool origin_matches_listener(const http::fields& headers, const ip::tcp::endpoint& bound,
                             const std::optional<std::vector<std::string>>& tls_host_names) {
  const auto origin = field_of(headers, http::field::origin);
  if (!origin || !admin_api::is_visible_header_text(*origin)) {
    return false;
  }
  const std::optional<OriginParts> parts = parse_origin(*origin);
  if (!parts) {
    return false;
  }
  const bool over_tls = tls_host_names.has_value();
  if (parts->scheme != (over_tls ? "https" : "http")) {
    return false;
  }
  // Tested before the port, because a configured TLS name matches whatever port the Origin gives.
  if (over_tls && allowed_host_matches(*tls_host_names, parts->host)) {
    return true;
  }
  const std::uint16_t port = parts->port.value_or(over_tls ? 443 : 80);
  if (port != bound.port()) {
    return false;
  }
  if (bound.address().is_unspecified()) {
    const auto host = field_of(headers, http::field::host);
    return host && admin_api::is_visible_header_text(*host) &&
           encoding::ascii_iequals(parts->authority, *host);
  }
  boost::system::error_code error;
  const ip::address named = ip::make_address(strip_brackets(parts->host), error);
  // An IPv6 literal must come in brackets, an IPv4 one without.
  const bool bracketed = parts->host.starts_with('[');
  return !error && named.is_v6() == bracketed && named == bound.address();
}

std::optional<std::string> admin_host_header(const AdminRequest& request) {
  const auto host = request.header("host");
  if (!host || !admin_api::is_visible_header_text(*host)) {
    return std::nullopt;
  }
  return std::string(*host);
}

// Tests run from cheapest to dearest: peer, bypass, token form, session lookup, and last the
// stored credential, the step that suspends.
asio::awaitable<AdminAuthDecision>
authenticate_admin_request(std::shared_ptr<AdminAuthState> state,
                           std::optional<std::string> token,
                           std::optional<ip::tcp::endpoint> peer,
                           std::optional<std::string> host) {
  // Without a known peer even a valid session token is refused, since the lease is built on the
  // peer address too.
  if (!peer) {
    co_return decision_of(DecisionKind::NotAuthenticated);
  }
  const AdminAccess access = state->access->snapshot();
  // This comes before the token is looked at, so a cookie sent along is ignored when the bypass
  // applies. The lease then carries neither an administrator nor a session lease.
  if (!access.password_protected && is_loopback_peer(peer->address()) &&
      host_names_this_machine(host ? std::optional<std::string_view>(*host) : std::nullopt)) {
    AdminAuthDecision decision;
    decision.kind = DecisionKind::Bypass;
    decision.lease = std::make_shared<const AuthLease>(
        state->db, state->middleware_permits, state->pool, peer, state->access, std::nullopt,
        nullptr,
        state->revalidation, state->clock());
    co_return decision;
  }
  if (!token) {
    co_return decision_of(DecisionKind::NotAuthenticated);
  }
  const std::optional<TokenBytes> raw = decode_token_hex(*token);
  if (!raw) {
    co_return decision_of(DecisionKind::NotAuthenticated);
  }
  // Sessions are looked up by the token's digest, not by the token itself.
  const TokenBytes digest = token_digest(*raw);
  std::optional<AdminSessionEntry> entry = state->sessions->lookup(digest);
  if (!entry) {
    co_return decision_of(DecisionKind::NotAuthenticated);
  }
  const CredentialRecheck check = co_await recheck_admin_credential(
      entry->fingerprint, state->db, state->middleware_permits, state->pool);
  switch (check.kind) {
  // The session stays in the store here: a busy or failing check says nothing about the
  // credential, and a later request can succeed with the same cookie.
  case CredentialRecheck::Kind::Busy:
  case CredentialRecheck::Kind::Failed:
    co_return decision_of(DecisionKind::Unavailable);
  case CredentialRecheck::Kind::NoMatch:
    // The credential was replaced or removed: the session ends with it.
    state->sessions->remove(digest);
    co_return decision_of(DecisionKind::NotAuthenticated);
  case CredentialRecheck::Kind::Match:
    break;
  }
  // The revision just read is given to the session's own lease, which may refuse it. The answer is
  // then 503 and the session is kept, as the credential did match.
  if (!entry->lease->confirm(check.revision)) {
    co_return decision_of(DecisionKind::Unavailable);
  }
  AdminAuthDecision decision;
  decision.kind = DecisionKind::Session;
  decision.admin = AuthenticatedAdmin{entry->username, entry->fingerprint};
  // Passing `entry->lease` ties this request's lease to the session, whereas the bypass passes
  // nullptr in that place.
  decision.lease = std::make_shared<const AuthLease>(
      state->db, state->middleware_permits, state->pool, peer, state->access, decision.admin,
      entry->lease,
      state->revalidation, state->clock());
  decision.digest = digest;
  decision.csrf = entry->csrf;
  co_return decision;
}

// The type is matched as a prefix, so "text/event-stream; charset=utf-8" is guarded as well. An
// answer without a stream body passes through even with that type.
AdminResponse guard_event_stream_response(AdminResponse response,
                                          std::shared_ptr<const AuthLease> lease) {
  const auto type = response.header("content-type");
  if (!response.stream || !type || !admin_api::is_visible_header_text(*type) ||
      !type->starts_with("text/event-stream")) {
    return response;
  }
  // The original stream moves into the replacement's capture. Each call then copies it and the
  // lease into guarded_stream, whose frame does not depend on this lambda staying alive.
  response.stream = [inner = std::move(response.stream),
                     lease = std::move(lease)](AdminChunkSink& sink) {
    return guarded_stream(inner, lease, sink);
  };
  return response;
}

// Each request shares the one state through its own shared_ptr copy, which keeps the state alive
// until that request's coroutine ends.
AdminLayer admin_auth_middleware(std::shared_ptr<AdminAuthState> state) {
  return [state = std::move(state)](AdminRequest request, const AdminHandler& next) {
    return run_middleware(state, std::move(request), next);
  };
}

} // namespace kestrum
