#pragma once

// Host names for start-up components: HostNameResolver resolves a configured host name
// for the server-name check. Stateless and thread-safe.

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

} // namespace kestrum
