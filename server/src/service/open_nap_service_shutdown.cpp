#include "service/open_nap_service.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "channels/channel_log_writer.hpp"
#include "core/diagnostic_line.hpp"
#include "intake/data_port_probe.hpp"
#include "intake/open_nap_listener_service.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "service/console_session.hpp"
#include "service/service_link_wiring.hpp"
#include "service/service_shares.hpp"
#include "service/share_temp_slot.hpp"
#include "service/side_listeners.hpp"
#include "shares/catalogue/share_temp_directory.hpp"
#include "shares/runtime/share_services.hpp"

namespace kestrum {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> begin_service_shutdown(const OpenNapService& service) {
  using namespace asio::experimental::awaitable_operators;
  service.shutdown_signal()->set(true);
  // Links first: the console user is among the operators told that they went down.
  if (service.links()) {
    co_await halt_service_links(service.links());
  }
  if (service.console_session()) {
    service.console_session()->stop();
  }
  // Running data-port probes end without a line and change nothing.
  if (service.data_port_probes()) {
    co_await service.data_port_probes()->stop(1s);
  }
  if (service.side_listeners()) {
    co_await stop_side_listeners(*service.side_listeners());
  }
  // Each listener ends once its connections have; they get 5 seconds in all.
  if (service.listeners()) {
    co_await service.listeners()->shut_down(5s);
  }
}

asio::awaitable<void> begin_service_shutdown(const OpenNapServiceStart& start) {
  if (start.aux_stop) {
    start.aux_stop->set(true);
  }
  co_await begin_service_shutdown(start.service);
}

asio::awaitable<bool> shutdown_open_nap_service(const OpenNapServiceStart& start) {
  co_return co_await shutdown_open_nap_service(start.service);
}

asio::awaitable<void> flush_channel_log_step(BlockingPool& pool, std::function<bool()> flush) {
  std::optional<bool> flushed;
  std::string failure;
  try {
    flushed = co_await pool.run(std::move(flush));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!flushed) {
    DiagnosticLine("KESTRUM_SHUTDOWN_DEGRADED channel-log-flush").field("error", failure).emit();
  } else if (!*flushed) {
    DiagnosticLine("KESTRUM_SHUTDOWN_DEGRADED channel-log-flush timed-out").emit();
  }
}

namespace {

// A blocking shutdown step runs on the service's pool when it has one, else here.
template <class T>
asio::awaitable<T> run_shutdown_step(BlockingPool* pool, std::function<T()> step) {
  if (pool != nullptr) {
    co_return co_await pool->run(std::move(step));
  }
  co_return step();
}

} // namespace

asio::awaitable<bool> shutdown_open_nap_service(const OpenNapService& service) {
  if (service.links_) {
    co_await stop_service_links(service.links_);
  }
  if (const auto& runtime = service.session_runtime(); runtime && runtime->shares) {
    co_await stop_share_runtime_tasks(*runtime->shares, std::chrono::seconds(5));
  }
  if (service.share_catalogue_ && service.blocking_pool_ != nullptr) {
    co_await shutdown_share_catalogue(service.share_catalogue_, *service.blocking_pool_);
  }
  // The operations store lives in the share directory: it is closed first.
  if (service.operation_log_) {
    std::function<void()> close_store = [log = *service.operation_log_] { log.close_store(); };
    co_await run_shutdown_step(service.blocking_pool_, std::move(close_store));
  }
  if (service.share_temp_) {
    std::optional<ShareTempDirectory> directory;
    {
      std::lock_guard lock(service.share_temp_->mutex);
      directory.swap(service.share_temp_->directory);
    }
    if (directory) {
      const int warnings = close_share_temp_directory(std::move(*directory));
      if (warnings != 0) {
        DiagnosticLine("KESTRUM_SHARE_TEMP_CLEANUP_WARNING").field("warning_count", warnings).emit();
      }
    }
  }
  // Logins still waiting for the authority's limits are answered as unavailable;
  // running jobs finish.
  if (const auto& runtime = service.session_runtime(); runtime && runtime->login_authority) {
    runtime->login_authority->shut_down();
  }
  // The transfer totals of the users still online are written (and the cleanup retry
  // worker stopped): a failure here fails the shutdown.
  bool totals_written = true;
  if (const auto& runtime = service.session_runtime(); runtime && runtime->registry) {
    std::function<std::uint8_t()> persist = [registry = runtime->registry] {
      return registry->persist_transfer_totals();
    };
    const std::uint8_t persisted =
        co_await run_shutdown_step(service.blocking_pool_, std::move(persist));
    if (persisted != SessionRegistry::kTransferTotalsWritten) {
      totals_written = false;
      DiagnosticLine("KESTRUM_SHUTDOWN_DEGRADED transfer-totals")
          .field("error", error_text(static_cast<SessionRegistryError>(persisted)))
          .emit();
    }
  }
  // The channel log goes last, so that lines written while the rest stopped are in it.
  if (service.channel_log_ && service.blocking_pool_ != nullptr) {
    std::function<bool()> flush = [writer = service.channel_log_,
                                   limit = service.channel_log_flush_limit_]() mutable {
      const bool flushed = writer->flush(limit);
      writer.reset();
      return flushed;
    };
    co_await flush_channel_log_step(*service.blocking_pool_, std::move(flush));
  }
  // Every event queued for the file is written before the process may end.
  if (service.operation_log_) {
    std::function<void()> drain = [log = *service.operation_log_] { log.shut_down(); };
    co_await run_shutdown_step(service.blocking_pool_, std::move(drain));
  }
  co_return totals_written;
}

} // namespace kestrum
