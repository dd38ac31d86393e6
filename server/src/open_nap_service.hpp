#pragma once

// The OpenNap service: everything the server runs for OpenNap clients and linked
// servers (listeners, sessions, channels, shares, links, the guild, operation log),
// started by the serve body after the administration listener is bound and taken down
// in order at the end.
//
// What exists so far is its frame: start_open_nap_service builds the service object
// with the shared state that other parts of the server take from it (the main database
// handle and the activity counters) and starts no listener or task of its own yet; the
// two shutdown steps therefore have nothing to stop. The service's parts join this file
// and its start as they are built.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "observability/counters.hpp"
#include "persistence/database.hpp"
#include "watch_value.hpp"

namespace kestrum {

// What the service start is given.
struct OpenNapServiceInputs {
  Database database;
  std::filesystem::path logs_directory;
  std::size_t parallelism = 1; // at least 1
};

// Why the service could not start; `text` is the display text.
struct OpenNapServiceError {
  std::string text;
};

[[nodiscard]] inline std::string error_text(const OpenNapServiceError& error) {
  return error.text;
}

// The running service. Held by value by the serve body; its shared parts are handed to
// the tasks that need them. Copies share the same service.
class OpenNapService {
public:
  [[nodiscard]] const Database& database() const noexcept { return database_; }
  // The six activity counters that the minute roll-over closes.
  [[nodiscard]] const std::shared_ptr<ActivityHistory>& activity_history() const noexcept {
    return activity_history_;
  }
  // The service's own shutdown signal, set by begin_service_shutdown.
  [[nodiscard]] const std::shared_ptr<WatchValue<bool>>& shutdown_signal() const noexcept {
    return shutdown_signal_;
  }

private:
  friend boost::asio::awaitable<std::expected<OpenNapService, OpenNapServiceError>>
  start_open_nap_service(OpenNapServiceInputs inputs);

  explicit OpenNapService(Database database) : database_(std::move(database)) {}

  Database database_;
  std::shared_ptr<ActivityHistory> activity_history_ = std::make_shared<ActivityHistory>();
  std::shared_ptr<WatchValue<bool>> shutdown_signal_ = std::make_shared<WatchValue<bool>>(false);
};

[[nodiscard]] boost::asio::awaitable<std::expected<OpenNapService, OpenNapServiceError>>
start_open_nap_service(OpenNapServiceInputs inputs);

// Sets the service's shutdown signal and waits until the service has stopped taking
// work.
[[nodiscard]] boost::asio::awaitable<void> begin_service_shutdown(const OpenNapService& service);

// The ordered shutdown of the service; each failing step prints its own
// "KESTRUM_SHUTDOWN_DEGRADED" line. True when every step succeeded.
[[nodiscard]] boost::asio::awaitable<bool> shutdown_open_nap_service(const OpenNapService& service);

} // namespace kestrum
