/*
 * Parses an address literal on the spot and hands any other name to getaddrinfo on the pool, while
 * the coroutine waits for the result.
 */
#include "dyndns/server_name_resolution.hpp"

#include <cstring>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>

#include <netinet/in.h>

namespace kestrum {
namespace {

struct AddressInfoFree {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

std::optional<std::vector<IpAddress>> lookup_with_system_resolver(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  if (name.empty() || getaddrinfo(name.c_str(), "0", &hints, &found) != 0) {
    return std::nullopt;
  }
  // Takes ownership as soon as the call succeeds, so the list is freed even if growing the vector
  // throws.
  const std::unique_ptr<addrinfo, AddressInfoFree> list(found);
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    if (entry->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::memcpy(address.octets.data(), &v4->sin_addr, 4);
      address.family = IpAddress::Family::V4;
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::memcpy(address.octets.data(), &v6->sin6_addr, 16);
      address.family = IpAddress::Family::V6;
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

} // namespace

boost::asio::awaitable<std::optional<std::vector<IpAddress>>>
resolve_server_name(BlockingPool& pool, std::string name) {
  if (const std::optional<IpAddress> literal = parse_ip_address(name)) {
    co_return std::vector<IpAddress>{*literal};
  }
  // The lambda owns the name, since it runs on another thread; the move comes after the literal
  // test, which still needs the string.
  auto lookup = [name = std::move(name)] { return lookup_with_system_resolver(name); };
  co_return co_await pool.run(std::move(lookup));
}

} // namespace kestrum
