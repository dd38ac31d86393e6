#pragma once

// Host names for start-up components: HostNameResolver resolves a configured host name
// for the server-name check; usable_host_name is the check that this machine's own host
// name (the service start's HostNameSource) must pass before it is used. Stateless and
// thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "core/network_address.hpp"

namespace kestrum {

class HostNameResolver {
public:
  explicit HostNameResolver(BlockingPool& pool) : pool_(&pool) {}

  // Every address the system resolver gives for `name` (port 0), in its order, or the
  // resolver's error. The lookup runs on the blocking-work pool; `name` is copied first.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>>
  resolve(std::string_view name) const;

private:
  BlockingPool* pool_;
};

// The resolver's own blocking lookup, as the resolver runs it on the pool.
[[nodiscard]] std::expected<std::vector<IpAddress>, std::error_code>
resolve_host_name_blocking(const std::string& name);

// `name` when it is UTF-8 without control characters (below U+0020, U+007F to U+009F);
// none otherwise, as for a system that gives no name.
[[nodiscard]] std::optional<std::string> usable_host_name(std::string_view name);

} // namespace kestrum
