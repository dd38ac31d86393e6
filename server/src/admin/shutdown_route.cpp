#include "admin/shutdown_route.hpp"

#include <utility>

#include "admin/admin_accept.hpp"

namespace kestrum {
namespace {

boost::asio::awaitable<AdminResponse> shutdown_answer(std::shared_ptr<ShutdownWatch> shutdown,
                                                      AdminRequest request) {
  if (!is_loopback_admin_peer(request.peer.remote.address())) {
    co_return AdminResponse::error(404, "not_found");
  }
  shutdown->set(true);
  co_return AdminResponse::empty(204);
}

} // namespace

AdminRouter shutdown_route(std::string path, std::shared_ptr<ShutdownWatch> shutdown) {
  AdminRouter router;
  router.route("POST", path, [shutdown = std::move(shutdown)](AdminRequest request) {
    return shutdown_answer(shutdown, std::move(request));
  });
  return router;
}

} // namespace kestrum
