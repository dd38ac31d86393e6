#include "admin/admin_sign_in_routes.hpp"

#include <utility>

#include "admin/admin_auth_middleware.hpp"
#include "async/blocking_step.hpp"
#include "core/user_level.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/admin/admin_sign_in.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using DecisionKind = AdminAuthDecision::Kind;

struct SessionDocument {
  bool authenticated = false;
  bool bypass = false;
  std::optional<std::string> username;
  std::optional<std::string> csrf;
  bool password_required = false;
  std::optional<std::uint64_t> ttl_seconds;
};

std::string session_document_text(const SessionDocument& document) {
  std::string out = "{\"authenticated\":";
  out += document.authenticated ? "true" : "false";
  out += ",\"bypass\":";
  out += document.bypass ? "true" : "false";
  out += ",\"username\":";
  append_json_string_or_null(out, document.username);
  out += ",\"level\":";
  out += document.authenticated ? std::to_string(user_level_number(UserLevel::Elite)) : "null";
  out += ",\"csrfToken\":";
  append_json_string_or_null(out, document.csrf);
  out += ",\"passwordRequired\":";
  out += document.password_required ? "true" : "false";
  out += ",\"sessionTtlSeconds\":";
  out += document.ttl_seconds ? std::to_string(*document.ttl_seconds) : "null";
  out += '}';
  return out;
}

AdminResponse session_answer(const SessionDocument& document,
                             std::optional<std::string> cookie = std::nullopt) {
  AdminResponse response = AdminResponse::json(200, session_document_text(document));
  response.headers.emplace_back("cache-control", "no-store");
  if (cookie) {
    response.headers.emplace_back("set-cookie", std::move(*cookie));
  }
  return response;
}

asio::awaitable<AdminResponse> admin_login(std::shared_ptr<AdminAuthState> state,
                                           AdminRequest request) {
  auto body = request_document<admin_api::AdminLoginRequest>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  const std::optional<ip::tcp::endpoint> peer = peer_address_of_request(request);
  const AdminAccess access = state->access->snapshot();
  if (!peer || !peer_within_exposure(access.exposure, peer->address()) ||
      !access.password_protected) {
    co_return forbidden_response();
  }
  if (!origin_matches_listener(request.headers, access.address,
                               tls_host_names_for(*state, request.peer.tls))) {
    co_return forbidden_response(ForbiddenHeader::Origin);
  }
  if (!state->limiter->record_attempt(peer->address())) {
    co_return authentication_required_response();
  }
  std::optional<SemaphorePermit> permit = co_await state->login_permits.acquire();
  if (!permit) {
    co_return authentication_unavailable_response();
  }
  // The permit goes with the check, so it is held until the password check ends even
  // when the client has gone meanwhile.
  auto check = [db = state->db, username = std::move(body->username),
                password = std::move(body->password), held = std::move(*permit)] {
    return check_admin_sign_in(db, username, password.reveal());
  };
  auto checked = co_await run_blocking_step(*state->pool, std::move(check));
  if (!checked || !*checked) {
    co_return authentication_unavailable_response();
  }
  auto& signed_in = *checked;
  if (!*signed_in) {
    co_return authentication_required_response();
  }
  state->limiter->forget(peer->address());
  AdminSignIn admin = std::move(**signed_in);
  const std::string username = admin.username;
  auto created = state->sessions->create(std::move(admin.username), admin.password_hash_digest);
  if (!created) {
    co_return authentication_unavailable_response();
  }
  std::optional<std::string> cookie = session_cookie_header(
      created->token, static_cast<std::uint64_t>(state->sessions->limits().lifetime.count()),
      request.peer.tls);
  if (!cookie) {
    co_return authentication_unavailable_response();
  }
  SessionDocument document{true, false, username, std::move(created->csrf), true,
                           static_cast<std::uint64_t>(state->sessions->limits().lifetime.count())};
  co_return session_answer(document, std::move(cookie));
}

asio::awaitable<AdminResponse> admin_session(std::shared_ptr<AdminAuthState> state,
                                             AdminRequest request) {
  std::optional<ip::tcp::endpoint> peer = peer_address_of_request(request);
  const AdminAccess access = state->access->snapshot();
  if (!peer || !peer_within_exposure(access.exposure, peer->address())) {
    co_return authentication_required_response();
  }
  std::optional<std::string> token = session_token_from_cookies(request.headers);
  std::optional<std::string> host = admin_host_header(request);
  const AdminAuthDecision decision =
      co_await authenticate_admin_request(state, token, std::move(peer), std::move(host));
  const SessionDocument signed_out{false, false, std::nullopt, std::nullopt,
                                   access.password_protected, std::nullopt};
  switch (decision.kind) {
  case DecisionKind::Unavailable:
    co_return authentication_unavailable_response();
  case DecisionKind::NotAuthenticated:
    co_return session_answer(signed_out);
  case DecisionKind::Bypass:
    co_return session_answer(SessionDocument{true, true, std::nullopt, std::nullopt,
                                             access.password_protected, std::nullopt});
  case DecisionKind::Session:
    break;
  }
  if (!state->sessions->refresh(decision.digest)) {
    co_return session_answer(signed_out);
  }
  const auto lifetime = static_cast<std::uint64_t>(state->sessions->limits().lifetime.count());
  std::optional<std::string> cookie = session_cookie_header(*token, lifetime, request.peer.tls);
  if (!cookie) {
    co_return authentication_unavailable_response();
  }
  co_return session_answer(SessionDocument{true, false, decision.admin.username,
                                           encode_token_hex(decision.csrf),
                                           access.password_protected, lifetime},
                           std::move(cookie));
}

asio::awaitable<AdminResponse> admin_logout(std::shared_ptr<AdminAuthState> state,
                                            AdminRequest request) {
  std::optional<std::string> token = session_token_from_cookies(request.headers);
  std::optional<std::string> host = admin_host_header(request);
  std::optional<ip::tcp::endpoint> peer = peer_address_of_request(request);
  const AdminAuthDecision decision = co_await authenticate_admin_request(
      state, std::move(token), std::move(peer), std::move(host));
  if (decision.kind == DecisionKind::NotAuthenticated) {
    co_return authentication_required_response();
  }
  if (decision.kind == DecisionKind::Unavailable) {
    co_return authentication_unavailable_response();
  }
  if (decision.kind == DecisionKind::Session) {
    state->sessions->remove(decision.digest);
  }
  AdminResponse response;
  response.status = 204;
  response.headers.emplace_back("set-cookie", std::string(kClearingSessionCookie));
  co_return response;
}

} // namespace

AdminRouter auth_router(AdminRouter router, std::shared_ptr<AdminAuthState> state) {
  const AdminRouteOptions limited{kAdminSignInBodyLimit};
  router.route(
      "POST", "/api/v1/auth/login",
      [state](AdminRequest request) { return admin_login(state, std::move(request)); }, limited);
  router.route(
      "GET", "/api/v1/auth/session",
      [state](AdminRequest request) { return admin_session(state, std::move(request)); },
      limited);
  router.route(
      "POST", "/api/v1/auth/logout",
      [state](AdminRequest request) { return admin_logout(state, std::move(request)); },
      limited);
  router.layer(admin_auth_middleware(std::move(state)));
  return router;
}

} // namespace kestrum
