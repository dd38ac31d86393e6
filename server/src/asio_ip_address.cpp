/*
 * Copies the address bytes, in network order, to the front of `octets` and sets the family, which
 * tells a reader how many of them count.
 */
#include "asio_ip_address.hpp"

#include <algorithm>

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

} // namespace kestrum
