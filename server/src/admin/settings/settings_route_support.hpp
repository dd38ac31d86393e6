#pragma once

// What every settings route shares: the route groups' state, the steps that load the
// OpenNap settings on the blocking-work pool, and the answers of a missing settings
// control and an unavailable store.
//
// A settings load that fails, or is lost on the pool, is answered 503 with the route's
// own code ("<feature>_unavailable"); the cause is dropped and nothing is logged, so no
// store detail reaches a client or the log.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/database.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

class OpenNapSettingsControl;

// The state of the settings route groups: the pool their store steps run on, which
// outlives the router.
struct SettingsRouteState {
  BlockingPool* pool = nullptr;
};

// The request's settings control; null when the router was built without one.
[[nodiscard]] std::shared_ptr<OpenNapSettingsControl>
request_settings_control(const AdminRequest& request);

// 500 naming the settings control.
[[nodiscard]] AdminResponse missing_settings_control();

// The stored OpenNap settings, loaded on the pool; none when the load failed or was lost.
[[nodiscard]] boost::asio::awaitable<std::optional<OpenNapSettings>>
load_settings_step(BlockingPool& pool, Database database);

} // namespace kestrum
