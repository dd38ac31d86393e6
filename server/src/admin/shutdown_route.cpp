#include "admin/shutdown_route.hpp"

#include <utility>

namespace kestrum {

AdminRouter shutdown_route(std::string path, std::shared_ptr<ShutdownWatch> shutdown) {
  AdminRouter router;
  router.route("POST", std::move(path), [shutdown = std::move(shutdown)](const AdminRequest&) {
    shutdown->set(true);
    return AdminResponse{204, {}, {}};
  });
  return router;
}

} // namespace kestrum
