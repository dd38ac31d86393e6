// Meta-port replies per second when resolving the advertised host takes 50 ms. Run by
// hand; nothing asserts on the figure.
//
// One meta-port listener on loopback, a resolver that answers 127.0.0.1 after a 50 ms
// timer (as a slow DNS server would), and `clients` connections kept going at once: each
// connects, reads the reply to its end and connects again. Prints the replies per second
// over the run, and the mean time from connect to reply.
//
// Usage: kestrum_meta_port_bench [seconds] [clients]   (defaults 5 and 32)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "intake/meta_port.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class SlowResolver final : public kestrum::HostResolver {
public:
  asio::awaitable<std::vector<asio::ip::address>> resolve(std::string) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback()};
  }
};

struct Tally {
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> wait_micros{0};
  std::atomic<bool> running{true};
};

asio::awaitable<void> client_loop(tcp::endpoint server, Tally& tally) {
  const auto executor = co_await asio::this_coro::executor;
  while (tally.running.load()) {
    tcp::socket socket(executor);
    const Clock::time_point start = Clock::now();
    auto [connect_error] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (connect_error) {
      continue;
    }
    std::string reply;
    (void)co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                                    asio::as_tuple(asio::use_awaitable));
    if (!reply.empty() && tally.running.load()) {
      tally.replies.fetch_add(1);
      tally.wait_micros.fetch_add(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 32;
  // The per-reply redirect lines would dominate the figure.
  kestrum::ScopedDiagnosticSink quiet{[](std::string_view) {}};

  asio::io_context io;
  tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();

  kestrum::MetaPortContext context;
  context.advertised_host = "nap.example";
  context.advertised_port = 8888;
  context.stop = std::make_shared<kestrum::WatchValue<bool>>(false);
  context.resolver = std::make_shared<SlowResolver>();
  context.random = [] { return std::uint64_t{7}; };
  std::vector<kestrum::TaskHandle<void>> listeners = kestrum::start_meta_port_listeners(
      io.get_executor(), {asio::ip::address_v4::loopback()}, {port}, context);

  Tally tally;
  const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
  for (int i = 0; i < clients; ++i) {
    asio::co_spawn(io, client_loop(server, tally), asio::detached);
  }
  std::thread runner([&io] { io.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  tally.running.store(false);
  context.stop->set(true);
  const std::uint64_t replies = tally.replies.load();
  const std::uint64_t micros = tally.wait_micros.load();
  std::thread stopper([&io] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    io.stop();
  });
  runner.join();
  stopper.join();

  std::printf("%s\n", fmt::format("meta port, resolver 50 ms, {} clients, {} s: {} replies, "
                                  "{:.1f} replies/s, mean connect-to-reply {:.1f} ms",
                                  clients, seconds, replies,
                                  static_cast<double>(replies) / seconds,
                                  replies == 0 ? 0.0 : static_cast<double>(micros) / replies / 1000.0)
                          .c_str());
  return 0;
}
