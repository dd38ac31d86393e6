#pragma once

// Calls one route of an administration router the way the server would, for the tests
// of the network routes: a JSON body, optional extra headers, an administrator.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "admin/admin_router.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {

inline AdminResponse call_network_route(boost::asio::io_context& io, const AdminRouter& router,
                                        std::string method, std::string path, std::string body = {},
                                        std::vector<std::pair<std::string, std::string>> headers = {},
                                        std::string content_type = "application/json") {
  AdminRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  request.headers.set("Content-Type", content_type);
  for (const auto& [name, value] : headers) {
    request.headers.set(name, value);
  }
  request.admin = AuthenticatedAdmin{std::string("root"), {}};
  io.restart();
  return run_coro(io, [&] { return router.handle(std::move(request)); });
}

} // namespace kestrum::testing
