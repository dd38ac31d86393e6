/*
 * Turns a host name into IP addresses with the system's getaddrinfo, away from the calling
 * coroutine. resolve hands a copy of the name to resolve_on_pool, which runs
 * resolve_host_name_blocking on the pool and awaits its result. Failures come back as error codes,
 * in the system category or in the resolver category defined here.
 */
#include "service/host_name_providers.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <netdb.h>
#include <sys/socket.h>

namespace kestrum {

namespace {

// getaddrinfo's own error numbers, with the system's texts for them.
class ResolverCategory final : public std::error_category {
public:
  [[nodiscard]] const char* name() const noexcept override { return "resolver"; }
  [[nodiscard]] std::string message(int code) const override { return ::gai_strerror(code); }
};

// An error_code holds a pointer to its category and categories compare by address, so one static
// object has to serve every code.
const std::error_category& resolver_category() {
  static const ResolverCategory category;
  return category;
}

boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>>
resolve_on_pool(BlockingPool* pool, std::string name) {
  auto job = [name = std::move(name)] { return resolve_host_name_blocking(name); };
  co_return co_await pool->run(std::move(job));
}

} // namespace

boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>>
HostNameResolver::resolve(std::string_view name) const {
  // The copy is made during this call, so the caller's view may end before the returned awaitable
  // is run.
  return resolve_on_pool(pool_, std::string(name));
}

std::expected<std::vector<IpAddress>, std::error_code>
resolve_host_name_blocking(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), "0", &hints, &found);
  if (status != 0) {
    // EAI_SYSTEM only says that the cause is in errno, so errno is read at once, before a later
    // call can change it.
    if (status == EAI_SYSTEM) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return std::unexpected(std::error_code(status, resolver_category()));
  }
  // Frees the list on every way out, also when push_back throws; the loop walks it through the raw
  // pointer.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<IpAddress> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    IpAddress address;
    if (at->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      address.family = IpAddress::Family::V4;
      // The bytes are already in network order, so the most significant octet lands first. An IPv4
      // address fills just the first four octets.
      std::memcpy(address.octets.data(), &in->sin_addr, 4);
    } else if (at->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      address.family = IpAddress::Family::V6;
      std::memcpy(address.octets.data(), &in6->sin6_addr, 16);
    } else {
      // Other families are skipped, so a successful lookup can still return an empty list.
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

} // namespace kestrum
