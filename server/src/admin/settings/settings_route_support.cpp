#include "admin/settings/settings_route_support.hpp"

#include <utility>

#include "admin/admin_services.hpp"
#include "async/blocking_step.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {

std::shared_ptr<OpenNapSettingsControl> request_settings_control(const AdminRequest& request) {
  return request.services ? request.services->settings_control : nullptr;
}

AdminResponse missing_settings_control() {
  return AdminResponse::missing_service("OpenNapSettingsControl");
}

boost::asio::awaitable<std::optional<OpenNapSettings>> load_settings_step(BlockingPool& pool,
                                                                         Database database) {
  auto load = [database = std::move(database)] { return load_open_nap_settings(database); };
  auto loaded = co_await run_blocking_step(pool, std::move(load));
  if (!loaded || !*loaded) {
    co_return std::nullopt;
  }
  co_return std::move(**loaded);
}

} // namespace kestrum
