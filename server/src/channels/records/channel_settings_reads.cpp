/*
 * Loads the settings in a job that the login authority runs on its pool while the caller's
 * coroutine waits; a missing dependency, a failed load and a failed run all come back as an empty
 * optional.
 */
#include "channels/records/channel_settings_reads.hpp"

#include <expected>
#include <string>
#include <utility>

#include "accounts/login_auth.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {

boost::asio::awaitable<std::optional<OpenNapRuntimeSettings>>
load_runtime_settings_on_pool(const SessionRuntime& runtime) {
  if (!runtime.settings_database || !runtime.login_authority) {
    co_return std::nullopt;
  }
  // The job owns copies of the database and name, so it does not reach into `runtime` from the
  // other thread.
  auto job = [database = *runtime.settings_database, name = runtime.own_name]()
      -> std::expected<std::optional<OpenNapRuntimeSettings>, AccountStoreError> {
    auto loaded = load_or_initialize_open_nap_settings(database, name);
    if (!loaded) {
      return std::optional<OpenNapRuntimeSettings>();
    }
    return std::optional<OpenNapRuntimeSettings>(std::move(loaded->runtime));
  };
  auto settings = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!settings) {
    co_return std::nullopt;
  }
  co_return std::move(*settings);
}

} // namespace kestrum
