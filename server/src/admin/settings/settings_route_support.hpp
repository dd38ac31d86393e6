#pragma once

// What every settings route shares: the route groups' state, the steps that load the
// OpenNap settings on the blocking-work pool, the answer of a missing settings control,
// and the one GET handler of the settings pages, written over a table of read routes.
//
// A settings load that fails, or is lost on the pool, is answered 503 with the route's
// own code ("<feature>_unavailable"); the cause is dropped and nothing is logged, so no
// store detail reaches a client or the log.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/database/database.hpp"
#include "service/shared/settings_load_step.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

class OpenNapSettingsControl;
struct AdminServices;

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

// One settings page's GET: 401 with an empty body without an administrator (when
// `needs_admin`), 500 naming a missing settings control or a service the page needs,
// then the settings and the page's document made on the pool, 503 with `unavailable`
// when either fails, else 200 with the document.
struct SettingsReadRoute {
  std::string path;
  std::string unavailable;
  bool needs_admin = false;
  // The name of a service the page needs that the request lacks; empty when it has all.
  std::string_view (*missing)(const AdminServices&) = nullptr;
  // The document text from the loaded settings; none when a second source failed.
  // Blocking (it may read the store).
  std::function<std::optional<std::string>(const OpenNapSettings&, const AdminServices&,
                                           const Database&)>
      document;
};

// `method` on the path of every page of `pages` (a table that outlives the router),
// each answered by `serve` with its page and the state's pool.
template <class Page>
[[nodiscard]] AdminRouter settings_page_router(
    std::string_view method, std::span<const Page> pages, SettingsRouteState state,
    boost::asio::awaitable<AdminResponse> (*serve)(const Page&, BlockingPool&, AdminRequest)) {
  BlockingPool& pool = *state.pool;
  AdminRouter router;
  for (const Page& page : pages) {
    router.route(method, page.path, [&page, &pool, serve](AdminRequest request) {
      return serve(page, pool, std::move(request));
    });
  }
  return router;
}

// One handler of its own: `method` on `path`, answered by `serve` with the state's pool.
[[nodiscard]] AdminRouter settings_route_router(
    std::string_view method, std::string_view path, SettingsRouteState state,
    boost::asio::awaitable<AdminResponse> (*serve)(BlockingPool&, AdminRequest));

// The GET routes of `routes` (a table that outlives the router).
[[nodiscard]] AdminRouter settings_page_read_router(std::span<const SettingsReadRoute> routes,
                                                    SettingsRouteState state);

} // namespace kestrum
