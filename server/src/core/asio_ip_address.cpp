#include "core/asio_ip_address.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kestrum {

IpAddress ip_address_of(const boost::asio::ip::address& address) noexcept {
  IpAddress out;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.octets.begin());
    out.family = IpAddress::Family::V4;
    return out;
  }
  const auto bytes = address.to_v6().to_bytes();
  std::copy(bytes.begin(), bytes.end(), out.octets.begin());
  out.family = IpAddress::Family::V6;
  return out;
}

std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address) {
  const std::string host = address.address().to_string();
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", host, address.port());
  }
  return fmt::format("{}:{}", host, address.port());
}

} // namespace kestrum
