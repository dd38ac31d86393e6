#pragma once

// AdminRouter: which handler answers an administration HTTP request.
//
// A route is a path pattern (literal segments and "{name}" for one captured segment)
// with one asynchronous handler per method. A literal route wins over a pattern with
// captures; among patterns, the first registered that matches. A route registered for
// GET also answers HEAD (the server then sends the headers without the body). A path
// that has a route, asked with a method it lacks, gets 405 with the route's Allow list;
// a path without a route goes to the fallback (without one: 404 "not_found").
//
// Groups are built separately, each by its own module, and merged; registering a method
// twice on one path, or merging two fallbacks, is a programming error that throws
// std::logic_error naming the method and path (it stops the start, never a request).
//
// Layers: layer(L) wraps every route and the fallback registered so far, so a group
// merged afterwards is not wrapped. Layers run outermost (the last added) first; each
// gets the request and `next`, the rest of its route: the inner layers and then the
// method dispatch. A layer may call `next` more than once, also with a changed method
// (an internal request to the same route).
//
// Request bodies are collected by the server up to the route's limit (2,097,152 bytes
// unless the route sets its own, for every method of the path); a body past the limit
// is cut and marked, and the body reader answers it with 413. A route may instead take
// its body as a stream (AdminRouteOptions::streamed_body): the server then reads nothing
// past the header and the handler reads the body through `body_stream` as it arrives,
// with no size limit; a body the handler leaves unread ends the connection after the
// answer. A response carries either
// bytes, a view of constant bytes (the embedded web files), a stream of chunks, or a
// connection hand-over (a WebSocket upgrade).
//
// A finished router is immutable and may be shared between connections; handlers run
// as tasks of their connection and must not block (database work goes to the pool).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include "admin/admin_auth_types.hpp"
#include "admin/admin_services.hpp"
#include "documents/admin_api/request_body.hpp"

namespace kestrum {

// The body of a request on a streamed route, read by its handler as it arrives.
class AdminRequestBodyStream {
public:
  virtual ~AdminRequestBodyStream() = default;
  // Reads the next bytes of the body into `buffer` (not empty): their count, 0 once the
  // body is complete, or the error that ended it (the peer closed or stalled past the
  // request time limit, or sent a malformed body).
  virtual boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>>
  read_some(std::span<char> buffer) = 0;
};

// The peer of the connection a request came on: its address, and whether it came over
// TLS.
struct AdminPeerAddress {
  boost::asio::ip::tcp::endpoint remote;
  bool tls = false;

  friend bool operator==(const AdminPeerAddress&, const AdminPeerAddress&) = default;
};

struct AdminRequest {
  std::string method; // as sent, e.g. "POST"
  std::string path;   // the target up to any "?", still percent-encoded
  std::string query;  // the target after the first "?", empty without one
  boost::beast::http::fields headers;
  std::string body;
  bool body_limit_exceeded = false; // `body` is cut at the route's limit
  std::size_t body_limit = admin_api::kRequestBodyLimit;
  // Set only on a streamed route (then `body` is empty); valid while the handler runs.
  AdminRequestBodyStream* body_stream = nullptr;
  AdminPeerAddress peer;
  // The values of the route's "{name}" segments, percent-decoded.
  std::map<std::string, std::string, std::less<>> captures;
  // Shared services of the running server; null when the router was built without.
  std::shared_ptr<const AdminServices> services;
  // Set by the authentication middleware for an admitted request: who acts, and what
  // re-checks the admission later (admin_auth_types.hpp).
  std::optional<AuthenticatedAdmin> admin;
  std::shared_ptr<const AuthLease> lease;

  // A header's value; none when absent.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // What the body reader of the administration API reads.
  [[nodiscard]] admin_api::RequestBody request_body() const;
};

// Writes the chunks of a streamed response; false once the peer is gone.
class AdminChunkSink {
public:
  virtual ~AdminChunkSink() = default;
  virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
};

// The body of a streamed response: writes until it is done or the sink fails.
using AdminBodyStream = std::function<boost::asio::awaitable<void>(AdminChunkSink&)>;

// Takes over the connection after the request (a WebSocket upgrade answers it itself):
// AdminHandOver a plain connection, AdminTlsHandOver one that came over TLS.
using AdminTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using AdminHandOver = std::function<boost::asio::awaitable<void>(
    boost::beast::tcp_stream, boost::beast::http::request<boost::beast::http::string_body>)>;
using AdminTlsHandOver = std::function<boost::asio::awaitable<void>(
    AdminTlsStream, boost::beast::http::request<boost::beast::http::string_body>)>;

struct AdminResponse {
  unsigned status = 200;
  // Sent in this order; the server adds Content-Length (or chunked transfer) itself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Constant bytes sent instead of `body` when not empty (never copied).
  std::string_view static_body;
  AdminBodyStream stream;   // set: the body is sent in chunks as they come
  // Set: the connection is handed over after the request. A connection whose kind has
  // no hand-over set ends after the request without an answer.
  AdminHandOver hand_over;
  AdminTlsHandOver tls_hand_over;

  // Sets both hand-overs to `take`, a callable taking either stream and the request.
  template <class Take>
  void hand_over_to(Take take) {
    hand_over = take;
    tls_hand_over = std::move(take);
  }
  [[nodiscard]] bool hands_over() const noexcept { return hand_over || tls_hand_over; }

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  // `body` with the JSON content type.
  [[nodiscard]] static AdminResponse json(unsigned status, std::string body);
  // {"error":code} with the JSON content type.
  [[nodiscard]] static AdminResponse error(unsigned status, std::string_view code);
  // One line of plain text.
  [[nodiscard]] static AdminResponse text(unsigned status, std::string body);
  // 500 naming a service the router was built without.
  [[nodiscard]] static AdminResponse missing_service(std::string_view name);
  // The body reader's refusal.
  [[nodiscard]] static AdminResponse refusal(const admin_api::RequestRefusal& refused);
  // `status` with no body and no headers (204 for a change that has nothing to answer).
  [[nodiscard]] static AdminResponse empty(unsigned status);
};

// The acting administrator the middleware admitted; none on an exempt path.
[[nodiscard]] std::optional<AuthenticatedAdmin>
authenticated_admin_from_request(const AdminRequest& request);
// 401 with an empty body: a handler that needs an administrator found none.
[[nodiscard]] AdminResponse admin_missing_administrator();

// The request's JSON body read as D, or the body reader's refusal as the answer.
template <class D>
[[nodiscard]] std::expected<D, AdminResponse> request_document(const AdminRequest& request) {
  auto document = admin_api::read_request_body<D>(request.request_body());
  if (!document) {
    return std::unexpected(AdminResponse::refusal(document.error()));
  }
  return std::move(*document);
}

// What a route that changes something on an administrator's behalf starts from.
template <class D>
struct AdminDocument {
  AuthenticatedAdmin admin;
  D document;
};

// The administrator, then the body, checked in that order: a request without an
// administrator is answered 401 whatever its body holds.
template <class D>
[[nodiscard]] std::expected<AdminDocument<D>, AdminResponse>
admin_document(const AdminRequest& request) {
  std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    return std::unexpected(admin_missing_administrator());
  }
  auto document = request_document<D>(request);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  return AdminDocument<D>{std::move(*admin), std::move(*document)};
}

using AdminHandler = std::function<boost::asio::awaitable<AdminResponse>(AdminRequest)>;
using AdminLayer =
    std::function<boost::asio::awaitable<AdminResponse>(AdminRequest, const AdminHandler& next)>;

struct AdminRouteOptions {
  // The request-body limit of the route's path; none: the default.
  std::optional<std::size_t> body_limit;
  // The handler reads the body itself, through AdminRequest::body_stream.
  bool streamed_body = false;
};

class AdminRouter {
public:
  // Adds one method of a route. Throws std::logic_error when the method is already
  // registered on the pattern.
  AdminRouter& route(std::string_view method, std::string_view pattern, AdminHandler handler,
                     AdminRouteOptions options = {});
  AdminRouter& fallback(AdminHandler handler);
  // Adds every route of `other` (methods of one pattern join). Throws std::logic_error
  // on a method registered on both sides, or two fallbacks.
  AdminRouter& merge(AdminRouter other);
  AdminRouter& layer(AdminLayer layer);
  // The services every request gets.
  AdminRouter& services(std::shared_ptr<const AdminServices> services);

  // Sets the request-body limit of the route registered under `pattern`; no effect
  // when there is none.
  AdminRouter& set_body_limit(std::string_view pattern, std::size_t limit);

  // The body limit of the route `path` selects (the default for the fallback).
  [[nodiscard]] std::size_t body_limit(std::string_view path) const;
  // Whether the route `path` selects takes its body as a stream.
  [[nodiscard]] bool streams_body(std::string_view path) const;

  // One registered method of a route: what docs/ADMIN-API.md lists for it.
  struct RouteEntry {
    std::string pattern; // "/api/v1/admin/users/{id}/level"
    std::string method;  // as registered; a GET also answers HEAD
    friend auto operator<=>(const RouteEntry&, const RouteEntry&) = default;
  };
  // Every method of every route, sorted by pattern, then method.
  [[nodiscard]] std::vector<RouteEntry> route_table() const;

  [[nodiscard]] boost::asio::awaitable<AdminResponse> handle(AdminRequest request) const;

private:
  struct Route {
    std::vector<std::string> segments; // "{name}" for a capture
    bool literal = true;
    std::map<std::string, AdminHandler, std::less<>> methods;
    std::vector<AdminLayer> layers; // innermost first
    std::optional<std::size_t> body_limit;
    bool streamed_body = false;
  };
  struct Fallback {
    AdminHandler handler;
    std::vector<AdminLayer> layers;
  };

  [[nodiscard]] const Route* select(std::string_view path, AdminRequest* request) const;

  std::vector<std::shared_ptr<Route>> routes_;
  std::optional<Fallback> fallback_;
  std::shared_ptr<const AdminServices> services_;
};

// One route of a group whose handlers all take the group's state: the state first (a
// copy of what admin_routes_over holds, so a coroutine handler keeps it alive), then the
// request.
template <class State>
struct AdminStateRoute {
  std::string_view method;
  std::string_view pattern;
  boost::asio::awaitable<AdminResponse> (*handler)(State, AdminRequest);
  AdminRouteOptions options{};
};

// A router of `routes`, each handler bound to a copy of `state` (usually a shared_ptr to
// the group's services), each route with its own options.
template <class State>
[[nodiscard]] AdminRouter
admin_routes_over(State state,
                  std::initializer_list<AdminStateRoute<std::type_identity_t<State>>> routes) {
  AdminRouter router;
  for (const auto& route : routes) {
    router.route(
        route.method, route.pattern,
        [state, handler = route.handler](AdminRequest request) {
          return handler(state, std::move(request));
        },
        route.options);
  }
  return router;
}

// The same for a group whose handlers take a std::shared_ptr<const State>: `state` is
// moved into one shared copy that every route holds.
template <class State>
[[nodiscard]] AdminRouter admin_routes_over(
    State state,
    std::initializer_list<AdminStateRoute<std::shared_ptr<const std::type_identity_t<State>>>>
        routes) {
  return admin_routes_over(std::make_shared<const State>(std::move(state)), routes);
}

// The router of one settings document at `path`: GET reads it and PUT replaces it, both
// handlers sharing one copy of `state`.
template <class State>
[[nodiscard]] AdminRouter admin_document_routes(
    State state, std::string_view path,
    decltype(AdminStateRoute<std::shared_ptr<const std::type_identity_t<State>>>::handler) get,
    decltype(AdminStateRoute<std::shared_ptr<const std::type_identity_t<State>>>::handler) put) {
  return admin_routes_over(std::move(state), {{"GET", path, get}, {"PUT", path, put}});
}

} // namespace kestrum
