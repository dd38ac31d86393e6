/*
 * Runs the blocking settings load on the pool and folds its two ways of coming back empty into
 * one.
 */
#include "service/shared/settings_load_step.hpp"

#include <utility>

#include "async/blocking_step.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {

boost::asio::awaitable<std::optional<OpenNapSettings>> load_settings_step(BlockingPool& pool,
                                                                          Database database) {
  auto load = [database = std::move(database)] { return load_open_nap_settings(database); };
  auto loaded = co_await run_blocking_step(pool, std::move(load));
  // The outer level belongs to the pool step, the inner one to the load itself.
  if (!loaded || !*loaded) {
    co_return std::nullopt;
  }
  co_return std::move(**loaded);
}

} // namespace kestrum
