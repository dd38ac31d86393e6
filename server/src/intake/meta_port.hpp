#pragma once

// The meta port: every TCP connection is answered with the address of one OpenNap server
// to use, "a.b.c.d:port\r", and closed. The server is this one or a linked server,
// chosen at random in proportion to free places; nothing of the client's is read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/task_handle.hpp"
#include "async/watch_value.hpp"
#include "intake/meta_port_load_source.hpp"

namespace kestrum {

class BlockingPool;

// One server of the selection pool.
struct MetaRedirectCandidate {
  std::string host;
  std::int64_t users = 0;
  std::int64_t limit = 0;
  std::uint16_t port = 0;
  bool reported = false; // the counts are known
  bool excluded = false; // not to be chosen

  friend bool operator==(const MetaRedirectCandidate&, const MetaRedirectCandidate&) = default;
};

// Host name to IP addresses in the resolver's order; a failure answers an empty list.
class HostResolver {
public:
  virtual ~HostResolver() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<boost::asio::ip::address>>
  resolve(std::string host) = 0;
};

// The system resolver, asked with port 0 on `pool` (it blocks).
class SystemHostResolver final : public HostResolver {
public:
  explicit SystemHostResolver(BlockingPool& pool) : pool_(pool) {}
  boost::asio::awaitable<std::vector<boost::asio::ip::address>> resolve(std::string host) override;

private:
  BlockingPool& pool_;
};

// The linked servers offered for redirection, as the link runtime knows them now.
using MetaCandidateSource =
    std::function<boost::asio::awaitable<std::vector<MetaRedirectCandidate>>()>;
// 64-bit uniformly random values (the system source in service).
using RandomU64 = std::function<std::uint64_t()>;

// The chosen linked server, or none for this server: the pool is this server's own entry
// (its user count and limit in `local`, left out in hub mode), then `candidates`; an entry is eligible when reported, not
// excluded, 0 <= users and users < limit - 10, with weight limit - users. No eligible
// entry, or weights whose sum overflows, chooses none.
[[nodiscard]] std::optional<MetaRedirectCandidate>
choose_meta_redirect_target(const std::vector<MetaRedirectCandidate>& candidates,
                            MetaPortLoad local, bool hub_mode, const std::string& advertised_host,
                            std::uint16_t advertised_port, const RandomU64& random);

struct MetaPortContext {
  std::string advertised_host;
  std::uint16_t advertised_port = 0;
  boost::asio::ip::tcp::endpoint bind_address;
  std::shared_ptr<WatchValue<bool>> stop;
  MetaCandidateSource candidates; // empty: no linked servers
  // This server's user count and limit (`counter`), and in its reply flag the hub mode;
  // null: no users, no limit.
  std::shared_ptr<const MetaPortLoadSource> load;
  std::shared_ptr<HostResolver> resolver; // null: every host resolves to nothing
  RandomU64 random;
};

// The reply for one connection from `peer`, with its "KESTRUM_META_PORT_REDIRECT" line
// written: a chosen linked server's first IPv4 address and port, otherwise the advertised
// host's first IPv4 address (127.0.0.1 when it has none) and the advertised port.
[[nodiscard]] boost::asio::awaitable<std::string>
meta_port_reply(const MetaPortContext& context, const boost::asio::ip::address& peer);

// The listener task: binds as the OpenNap listener does ("KESTRUM_META_PORT_DEGRADED
// bind address=... error=..." and the end on failure), then answers connections until
// the stop watch holds true or is closed.
boost::asio::awaitable<void> run_meta_port_listener(MetaPortContext context);

// One listener task per port and bind address, ports in the outer loop; the handles in
// that order. `context` gives everything but the bind address.
[[nodiscard]] std::vector<TaskHandle<void>>
start_meta_port_listeners(const boost::asio::any_io_executor& executor,
                          const std::vector<boost::asio::ip::address>& bind_addresses,
                          const std::vector<std::uint16_t>& ports, const MetaPortContext& context);

} // namespace kestrum
