#pragma once

// An administration request as a router sees it once the sign-in is checked, for the route
// tests: a JSON content type where the call gives one, an If-Match where it gives one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "admin/admin_router.hpp"

namespace kestrum::testing {

struct AdminCall {
  std::string method = {};
  std::string path = {};
  std::string body = {};
  bool json = true; // sets "content-type: application/json"
  std::optional<std::string> if_match = std::nullopt;
  std::optional<AuthenticatedAdmin> admin = AuthenticatedAdmin{};
};

inline AdminRequest admin_request(AdminCall call) {
  AdminRequest request;
  request.method = std::move(call.method);
  request.path = std::move(call.path);
  if (call.json) {
    request.headers.set("content-type", "application/json");
  }
  if (call.if_match) {
    request.headers.set("if-match", *call.if_match);
  }
  request.body = std::move(call.body);
  request.admin = std::move(call.admin);
  return request;
}

// Sets the path and the query (after the first '?', if any) of `request` from `target`.
inline void set_request_target(AdminRequest& request, std::string_view target) {
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    request.query = std::string(target.substr(question + 1));
  }
}

// A request whose body, where it has one, is JSON.
inline AdminRequest json_body_request(std::string method, std::string path, std::string body,
                                      std::optional<AuthenticatedAdmin> admin) {
  const bool json = !body.empty();
  return admin_request({.method = std::move(method),
                        .path = std::move(path),
                        .body = std::move(body),
                        .json = json,
                        .admin = std::move(admin)});
}

} // namespace kestrum::testing
