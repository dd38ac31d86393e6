#include "admin/admin_router.hpp"

namespace kestrum {

AdminRouter& AdminRouter::route(std::string method, std::string path, AdminHandler handler) {
  routes_[std::move(path)][std::move(method)] = std::move(handler);
  return *this;
}

AdminRouter& AdminRouter::merge(AdminRouter other) {
  for (auto& [path, methods] : other.routes_) {
    for (auto& [method, handler] : methods) {
      routes_[path][method] = std::move(handler);
    }
  }
  return *this;
}

AdminResponse AdminRouter::handle(const AdminRequest& request) const {
  const auto path = routes_.find(request.path);
  if (path == routes_.end()) {
    return admin_fallback_response();
  }
  const auto method = path->second.find(request.method);
  if (method != path->second.end()) {
    return method->second(request);
  }
  AdminResponse refused{405, "method not allowed\n", {}};
  for (const auto& [allowed, handler] : path->second) {
    refused.allow += refused.allow.empty() ? allowed : ", " + allowed;
  }
  return refused;
}

AdminResponse admin_fallback_response() {
  return {503, "the administration interface is not available yet\n", {}};
}

} // namespace kestrum
