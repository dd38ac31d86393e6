#include "service/open_nap_service.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "channels/logs/channel_log_writer.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_service.hpp"
#include "intake/data_port_probe.hpp"
#include "intake/open_nap_listener_service.hpp"
#include "links/frames/link_frame.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "points/point_credit_queue.hpp"
#include "protocol/frames/message_type.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "service/console_session.hpp"
#include "service/ordered_shutdown.hpp"
#include "service/service_link_wiring.hpp"
#include "service/share_temp_slot.hpp"
#include "shares/catalogue/share_temp_directory.hpp"
#include "shares/runtime/share_catalogue.hpp"
#include "shares/runtime/share_services.hpp"

namespace kestrum {

using protocol::MessageType;

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The linked servers drop this server and everything behind it on an 8027 from it.

// How long the share writer may take to apply what the departed sessions left queued.
constexpr std::chrono::milliseconds kShareWriterDrain = 10s;

// A blocking shutdown job on the service's pool (here without one); a throw or a refused
// job is its failure text.
template <class T>
asio::awaitable<ShutdownJob<T>> run_job(BlockingPool* pool, std::function<T()> job) {
  std::string failure;
  try {
    if constexpr (std::is_void_v<T>) {
      if (pool != nullptr) {
        co_await pool->run(std::move(job));
      } else {
        job();
      }
      co_return ShutdownJob<void>();
    } else {
      if (pool != nullptr) {
        co_return co_await pool->run(std::move(job));
      }
      co_return job();
    }
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return std::unexpected(std::move(failure));
}

std::optional<std::string> notify_links_of_shutdown(ServerLinkRuntime& runtime) {
  const std::optional<std::int32_t> own = runtime.own_server_id();
  if (!own) {
    return "RuntimeUnavailable";
  }
  LinkRegistryGuard guard = runtime.registry().lock();
  if (!guard->broadcast_per_dialect(*own, LinkFrame{wire(MessageType::LinkServerUnlink), {}})) {
    return "PayloadTooLarge";
  }
  return std::nullopt;
}

ShutdownSteps service_shutdown_steps(const OpenNapService& service,
                                     const std::shared_ptr<ShareTempSlot>& share_temp) {
  BlockingPool* const pool = service.blocking_pool();
  ShutdownSteps steps;
  steps.begin = [&service] { return begin_service_shutdown(service); };
  const std::shared_ptr<ServiceLinks>& links = service.links();
  const auto link_runtime =
      links ? std::dynamic_pointer_cast<ServerLinkRuntime>(links->link_runtime) : nullptr;
  if (link_runtime) {
    steps.notify_links = [link_runtime]() -> asio::awaitable<std::optional<std::string>> {
      co_return notify_links_of_shutdown(*link_runtime);
    };
    steps.stop_link_runtime = [link_runtime] { link_runtime->stop_watch()->set(true); };
  }
  if (links) {
    steps.stop_outbound_links = [links](std::chrono::nanoseconds limit) {
      return stop_service_links(links, limit);
    };
  }
  if (links && links->guild) {
    // The shutdown signal ends every guild session's loop; each then drains its writer,
    // so every peer is sent its close before the process goes.
    steps.stop_guild = [guild =
                            links->guild](std::chrono::nanoseconds limit) -> asio::awaitable<void> {
      if (!co_await guild->wait_for_sessions(limit)) {
        DiagnosticLine("KESTRUM_SHUTDOWN_DEGRADED guild-sessions")
            .field("error", "timed-out")
            .emit();
      }
    };
  }
  if (service.listeners() || service.console_session()) {
    // The console user goes with the other sessions, after the links' notices reached it.
    steps.drain_listeners = [listeners = service.listeners(), console = service.console_session()](
                                std::chrono::nanoseconds limit) -> asio::awaitable<void> {
      if (listeners) {
        co_await listeners->drain(limit);
      }
      if (console) {
        console->stop();
      }
    };
  }
  const std::shared_ptr<const SessionRuntime>& runtime = service.session_runtime();
  if (runtime && runtime->registry) {
    steps.save_transfer_totals =
        [runtime, pool]() -> asio::awaitable<
                              ShutdownJob<std::expected<void, SessionRegistryError>>> {
      // Logins still waiting for the authority's limits are answered as unavailable;
      // running jobs finish.
      if (runtime->login_authority) {
        runtime->login_authority->shut_down();
      }
      std::function<std::expected<void, SessionRegistryError>()> save =
          [registry = runtime->registry]() -> std::expected<void, SessionRegistryError> {
        const std::uint8_t saved = registry->persist_transfer_totals();
        if (saved != SessionRegistry::kTransferTotalsWritten) {
          return std::unexpected(static_cast<SessionRegistryError>(saved));
        }
        return {};
      };
      co_return co_await run_job(pool, std::move(save));
    };
  }
  steps.join_supervisor = [slot = service.aux_supervisor()]()
      -> asio::awaitable<std::optional<std::string>> {
    std::optional<TaskHandle<void>> task;
    {
      std::lock_guard lock(slot->mutex);
      task.swap(slot->task);
    }
    if (!task) {
      co_return std::nullopt;
    }
    const TaskOutcome<void> ended = co_await task->join();
    if (!ended) {
      co_return error_text(ended.error());
    }
    co_return std::nullopt;
  };
  if (const std::shared_ptr<ShareCatalogue>& catalogue = service.share_catalogue()) {
    steps.join_share_writer = [catalogue, runtime]()
        -> asio::awaitable<std::optional<std::string>> {
      // Spool timers, pending writes, holds and cleanup watches go before the writer, so
      // nothing is queued behind its Shutdown.
      if (runtime && runtime->shares) {
        co_await stop_share_runtime_tasks(*runtime->shares, std::chrono::seconds(5));
      }
      if (const std::optional<ShareError> failure =
              co_await join_share_writer(catalogue, kShareWriterDrain)) {
        co_return std::string(share_error_id(*failure));
      }
      co_return std::nullopt;
    };
    steps.close_share_store = [catalogue, pool] {
      return run_job<void>(pool, [storage = catalogue->storage] { storage.close(); });
    };
  }
  if (service.operation_log()) {
    // The operations store lives in the share directory, removed next; every event
    // queued for the file is written before the process may end.
    steps.close_operation_store = [log = *service.operation_log(), pool] {
      return run_job<void>(pool, [log] {
        log.close_store();
        log.shut_down();
      });
    };
  }
  if (share_temp) {
    steps.remove_share_temp = [share_temp] {
      std::optional<ShareTempDirectory> directory;
      {
        std::lock_guard lock(share_temp->mutex);
        directory.swap(share_temp->directory);
      }
      return directory ? close_share_temp_directory(std::move(*directory)) : 0;
    };
  }
  if (service.channel_log()) {
    steps.flush_channel_log = [writer = service.channel_log(),
                               pool](std::chrono::nanoseconds limit) {
      return run_job<bool>(pool, [writer, limit]() mutable {
        const bool flushed = writer->flush(limit);
        writer.reset();
        return flushed;
      });
    };
  }
  return steps;
}

} // namespace

asio::awaitable<void> begin_service_shutdown(const OpenNapService& service) {
  service.shutdown_signal()->set(true);
  service.aux_stop()->set(true);
  // No connection is accepted from here on; the listeners drain later, in their turn.
  if (service.listeners()) {
    co_await service.listeners()->begin_close();
  }
  // Running data-port probes end without a line and change nothing.
  if (service.data_port_probes()) {
    co_await service.data_port_probes()->stop(1s);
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

asio::awaitable<bool> shutdown_open_nap_service(const OpenNapService& service) {
  ShutdownSteps steps =
      service_shutdown_steps(service, service.share_temp_);
  const ShutdownLimits limits{std::chrono::seconds(60), service.channel_log_flush_limit_,
                              service.channel_log_flush_limit_};
  const std::expected<void, SessionRegistryError> outcome =
      co_await run_ordered_shutdown(std::move(steps), limits);
  // The sessions are gone: the credits they queued are applied, and the credit task ends
  // although the session runtime still holds its sink.
  if (service.point_credits()) {
    close_point_credit_queue(*service.point_credits());
  }
  co_return outcome.has_value();
}

} // namespace kestrum
