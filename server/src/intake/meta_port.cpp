#include "intake/meta_port.hpp"

#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/blocking_pool.hpp"
#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "intake/accept_loop.hpp"

namespace kestrum {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::int64_t kMetaFreePlacesOver = 10;

// A draw from 0..total-1 without modulo bias.
std::uint64_t uniform_below(std::uint64_t total, const RandomU64& random) {
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bound = kAll - (kAll % total);
  for (;;) {
    const std::uint64_t value = random();
    if (value < bound) {
      return value % total;
    }
  }
}

std::optional<asio::ip::address_v4> first_ipv4(const std::vector<asio::ip::address>& addresses) {
  for (const asio::ip::address& address : addresses) {
    if (address.is_v4()) {
      return address.to_v4();
    }
  }
  return std::nullopt;
}

// Writes the reply, shuts the socket down for writing and drops it; errors are dropped.
asio::awaitable<void> write_meta_port_reply(tcp::socket socket, std::string reply) {
  (void)co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

} // namespace

asio::awaitable<std::vector<asio::ip::address>> SystemHostResolver::resolve(std::string host) {
  auto lookup = [host = std::move(host)]() {
    asio::io_context private_context;
    tcp::resolver resolver(private_context);
    boost::system::error_code error;
    const auto results = resolver.resolve(host, "0", error);
    std::vector<asio::ip::address> addresses;
    if (!error) {
      for (const auto& entry : results) {
        addresses.push_back(entry.endpoint().address());
      }
    }
    return addresses;
  };
  co_return co_await pool_.run(std::move(lookup));
}

std::optional<MetaRedirectCandidate>
choose_meta_redirect_target(const std::vector<MetaRedirectCandidate>& candidates,
                            MetaPortLoad local, bool hub_mode,
                            const std::string& advertised_host, std::uint16_t advertised_port,
                            const RandomU64& random) {
  // Index 0 is this server's own entry when present.
  std::vector<const MetaRedirectCandidate*> pool;
  const MetaRedirectCandidate own{advertised_host, local.user_count, local.counter,
                                  advertised_port, true, false};
  if (!hub_mode) {
    pool.push_back(&own);
  }
  for (const MetaRedirectCandidate& candidate : candidates) {
    pool.push_back(&candidate);
  }
  std::vector<std::pair<const MetaRedirectCandidate*, std::uint64_t>> eligible;
  std::uint64_t total = 0;
  for (const MetaRedirectCandidate* entry : pool) {
    if (!entry->reported || entry->excluded || entry->users < 0 || entry->limit < 0 ||
        entry->limit - kMetaFreePlacesOver <= entry->users) {
      continue;
    }
    const auto weight = static_cast<std::uint64_t>(entry->limit - entry->users);
    if (total > std::numeric_limits<std::uint64_t>::max() - weight) {
      return std::nullopt;
    }
    total += weight;
    eligible.emplace_back(entry, weight);
  }
  if (total == 0) {
    return std::nullopt;
  }
  const std::uint64_t draw = uniform_below(total, random);
  std::uint64_t covered = 0;
  for (const auto& [entry, weight] : eligible) {
    covered += weight;
    if (draw < covered) {
      if (entry == &own) {
        return std::nullopt;
      }
      return *entry;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::string> meta_port_reply(const MetaPortContext& context,
                                             const asio::ip::address& peer) {
  std::vector<MetaRedirectCandidate> candidates;
  if (context.candidates) {
    candidates = co_await context.candidates();
  }
  const MetaPortLoad local = context.load ? context.load->current_load() : MetaPortLoad{};
  const bool hub = context.load && context.load->reply_flag() != 0;
  const std::optional<MetaRedirectCandidate> chosen = choose_meta_redirect_target(
      candidates, local, hub, context.advertised_host, context.advertised_port, context.random);

  std::optional<asio::ip::address_v4> target;
  std::uint16_t port = context.advertised_port;
  std::string server = context.advertised_host;
  if (chosen && context.resolver) {
    std::vector<asio::ip::address> addresses = co_await context.resolver->resolve(chosen->host);
    target = first_ipv4(addresses);
    if (target) {
      port = chosen->port;
      server = chosen->host;
    }
  }
  if (!target) {
    std::vector<asio::ip::address> own;
    if (context.resolver) {
      own = co_await context.resolver->resolve(context.advertised_host);
    }
    target = first_ipv4(own).value_or(asio::ip::address_v4::loopback());
  }
  const std::string target_text = target->to_string() + ":" + std::to_string(port);
  DiagnosticLine("KESTRUM_META_PORT_REDIRECT")
      .field("peer_ip", peer.to_string())
      .field("server", server)
      .field("target", target_text)
      .emit();
  co_return target_text + "\r";
}

asio::awaitable<void> run_meta_port_listener(MetaPortContext context) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto bound = bind_tcp_listener(executor, context.bind_address);
  if (!bound) {
    DiagnosticLine("KESTRUM_META_PORT_DEGRADED bind")
        .field("address", socket_address_text(context.bind_address))
        .field("error", bound.error().message())
        .emit();
    co_return;
  }
  tcp::acceptor acceptor = std::move(*bound);
  auto stop = context.stop->subscribe(executor);
  for (;;) {
    if (stop.current()) {
      break;
    }
    auto accepted = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto stopped = stop.changed();
    std::variant<std::tuple<boost::system::error_code, tcp::socket>, bool> first =
        co_await (std::move(accepted) || std::move(stopped));
    if (first.index() == 1) {
      if (!std::get<1>(first) || stop.current()) {
        break;
      }
      continue;
    }
    auto& [error, socket] = std::get<0>(first);
    if (error) {
      continue;
    }
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    std::string reply = co_await meta_port_reply(context, peer.address());
    spawn_detached(executor, write_meta_port_reply(std::move(socket), std::move(reply)));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

std::vector<TaskHandle<void>>
start_meta_port_listeners(const asio::any_io_executor& executor,
                          const std::vector<asio::ip::address>& bind_addresses,
                          const std::vector<std::uint16_t>& ports, const MetaPortContext& context) {
  std::vector<TaskHandle<void>> tasks;
  for (const std::uint16_t port : ports) {
    for (const asio::ip::address& address : bind_addresses) {
      MetaPortContext listener = context;
      listener.bind_address = tcp::endpoint(address, port);
      tasks.push_back(spawn_task(executor, "meta-port-listener",
                                 run_meta_port_listener(std::move(listener))));
    }
  }
  return tasks;
}

} // namespace kestrum
