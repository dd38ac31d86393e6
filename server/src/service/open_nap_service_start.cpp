#include "service/open_nap_service.hpp"

#include <limits>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "service/open_nap_service_builder.hpp"

namespace kestrum {

namespace asio = boost::asio;

std::expected<OpenNapSettings, OpenNapStartError>
load_open_nap_settings_at_start(const Database& database, const HostNameSource& default_server_name) {
  auto loaded = load_open_nap_settings(database);
  if (loaded) {
    return std::move(*loaded);
  }
  if (loaded.error().kind != OpenNapSettingsError::Kind::SettingsNotInitialized) {
    return std::unexpected(settings_failure(error_text(loaded.error())));
  }
  const auto server_name = default_server_name ? default_server_name() : std::nullopt;
  if (!server_name) {
    return std::unexpected(OpenNapStartError{OpenNapStartError::Kind::HostNameUnavailable, {}});
  }
  auto initialized = load_or_initialize_open_nap_settings(database, *server_name);
  if (!initialized) {
    return std::unexpected(settings_failure(error_text(initialized.error())));
  }
  return std::move(*initialized);
}

std::expected<void, OpenNapStartError> install_announced_name(SessionRuntime& runtime,
                                                              std::string name) {
  auto announced = std::move(runtime).set_server_display_name(std::move(name));
  runtime = std::move(announced.runtime);
  if (announced.refused) {
    return std::unexpected(start_failure(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  return {};
}

std::expected<std::uint64_t, OpenNapStartError>
frame_capacity_for(std::uint64_t max_payload) noexcept {
  if (max_payload >= std::numeric_limits<std::uint64_t>::max() - 3) {
    return std::unexpected(start_failure(OpenNapStartError::Kind::FrameCapacityOverflow));
  }
  return max_payload + 4;
}

// The stages in the order they run (open_nap_service.hpp says what each builds). The
// first that fails ends the start; from the listener record on, a failure first ends the
// share writer the shares stage started.
asio::awaitable<std::expected<OpenNapServiceStart, OpenNapStartError>>
start_open_nap_service(OpenNapServiceInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  OpenNapServiceBuilder build(std::move(inputs), executor);
  using Stage = OpenNapServiceBuilder::Stage;

  // 1. The main-database connection, the settings and the values derived from them.
  if (Stage done = build.open_store_and_settings(); !done) {
    co_return std::unexpected(done.error());
  }
  // 2. The live settings cells, the settings control and the channel log.
  if (Stage done = build.open_settings_control(); !done) {
    co_return std::unexpected(done.error());
  }
  // 3. This run's share directory and the operation log.
  build.open_run_directory_and_log();
  // 4. The session registry, the console user and the session services.
  if (Stage done = build.register_sessions(); !done) {
    co_return std::unexpected(done.error());
  }
  // 5. The link settings, TLS, then the link and guild side.
  build.load_link_settings();
  build.start_tls();
  co_await build.wire_links();
  // 6. The share storage and the backup-storage exchange.
  co_await build.start_shares();
  co_await build.start_backup_storage();

  // 7. The listener record, the channels, the points and the sessions' runtime record.
  Stage done = build.build_listener_record();
  if (done) {
    done = build.load_channels();
  }
  if (done) {
    build.prepare_notices_and_points();
    done = co_await build.install_session_runtime();
  }
  if (!done) {
    co_await build.end_share_writer();
    co_return std::unexpected(done.error());
  }
  // Nothing below can fail the start.
  // 8. The link and guild tasks, then the listeners.
  co_await build.start_link_tasks();
  co_await build.start_listeners();
  // 9. The auxiliary ports; 10. the address tasks; 11. the start result.
  build.start_auxiliary_ports();
  co_await build.start_address_tasks();
  co_return build.finish();
}

} // namespace kestrum
