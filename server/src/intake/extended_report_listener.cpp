#include "intake/extended_report_listener.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "intake/accept_loop.hpp"

namespace kestrum {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long one report may take to write; a reader that takes longer loses it.
constexpr std::chrono::seconds kExtendedReportWriteLimit{30};

} // namespace

asio::awaitable<void> serve_extended_report(ExtendedReportResponse response) {
  using namespace kestrum::race_operators;
  tcp::socket& socket = response.socket;
  const auto executor = socket.get_executor();
  bool written = true;
  if (!response.report.empty()) {
    asio::steady_timer limit(executor, kExtendedReportWriteLimit);
    auto sent = co_await (
        asio::async_write(socket, asio::buffer(response.report), asio::as_tuple(asio::use_awaitable)) ||
        limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    written = sent.index() == 0 && !std::get<0>(std::get<0>(sent));
  }
  if (written && response.stop) {
    // The peer gets the grace to read what it was sent; a shutdown cuts it short.
    auto stopping = response.stop->subscribe(executor);
    if (!stopping.current()) {
      asio::steady_timer grace(executor, kExtendedReportGrace);
      auto stopped = stopping.changed();
      (void)co_await (grace.async_wait(asio::as_tuple(asio::use_awaitable)) || std::move(stopped));
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> run_extended_report_listener(tcp::endpoint bind_address,
                                                   ExtendedReportProvider provider,
                                                   bool hide_small_or_hub,
                                                   std::shared_ptr<WatchValue<bool>> stop) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto bound = bind_tcp_listener(executor, bind_address);
  if (!bound) {
    DiagnosticLine("KESTRUM_EXTENDED_REPORT_DEGRADED bind")
        .field("address", socket_address_text(bind_address))
        .field("error", bound.error().message())
        .emit();
    co_return;
  }
  tcp::acceptor acceptor = std::move(*bound);
  auto stopping = stop->subscribe(executor);
  for (;;) {
    if (stopping.current()) {
      break;
    }
    auto accepted = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto stopped = stopping.changed();
    std::variant<std::tuple<boost::system::error_code, tcp::socket>, bool> first =
        co_await (std::move(accepted) || std::move(stopped));
    if (first.index() == 1) {
      if (!std::get<1>(first) || stopping.current()) {
        break;
      }
      continue;
    }
    auto& [error, socket] = std::get<0>(first);
    if (error) {
      continue;
    }
    const std::vector<ExtendedReportRow> rows = co_await provider();
    std::optional<std::string> bytes =
        encode_extended_report(build_extended_report(rows, hide_small_or_hub));
    if (!bytes) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    spawn_detached(executor, serve_extended_report(
                                 ExtendedReportResponse{std::move(socket), std::move(*bytes), stop}));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

std::vector<TaskHandle<void>>
spawn_extended_report_tasks(const asio::any_io_executor& executor,
                            const std::vector<tcp::endpoint>& endpoints, bool hide_small_or_hub,
                            const ExtendedReportProvider& provider,
                            const std::shared_ptr<WatchValue<bool>>& stop) {
  std::vector<TaskHandle<void>> tasks;
  tasks.reserve(endpoints.size());
  for (const tcp::endpoint& endpoint : endpoints) {
    tasks.push_back(spawn_task(executor, "extended-report-listener",
                               run_extended_report_listener(endpoint, provider, hide_small_or_hub,
                                                            stop)));
  }
  return tasks;
}

} // namespace kestrum
