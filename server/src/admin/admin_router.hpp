#pragma once

// AdminRouter: which handler answers an administration HTTP request. A route is a
// method and an exact path (the request target up to any "?"); route groups are built
// separately and merged into one router before the server starts.
//
// A request whose path has no route gets the fallback: 503 with a short plain-text body,
// as no administration page is served yet. A path that has routes, asked with another
// method, gets 405 with the allowed methods. Handlers run on the connection's task and
// must not block. A finished router is immutable and may be shared between connections.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum {

struct AdminRequest {
  std::string method; // as sent, e.g. "POST"
  std::string path;   // the target without its query
};

struct AdminResponse {
  unsigned status = 200;
  std::string body;  // sent as text/plain; charset=utf-8 when not empty
  std::string allow; // the Allow header of a 405; empty otherwise

  friend bool operator==(const AdminResponse&, const AdminResponse&) = default;
};

using AdminHandler = std::function<AdminResponse(const AdminRequest&)>;

class AdminRouter {
public:
  // Adds a route; a second route for the same method and path replaces the first.
  AdminRouter& route(std::string method, std::string path, AdminHandler handler);

  // Adds every route of `other` (its routes win over equal ones already here).
  AdminRouter& merge(AdminRouter other);

  [[nodiscard]] AdminResponse handle(const AdminRequest& request) const;

private:
  // path -> method -> handler
  std::map<std::string, std::map<std::string, AdminHandler, std::less<>>, std::less<>> routes_;
};

// The fallback answer for a path without routes.
[[nodiscard]] AdminResponse admin_fallback_response();

} // namespace kestrum
