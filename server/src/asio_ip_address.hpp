#pragma once

// The server's own address value (IpAddress) of an Asio address: IPv4 as four bytes,
// IPv6 as sixteen (an IPv4-mapped IPv6 address stays IPv6; ipv4_unmapped in
// session_record.hpp folds it when a caller wants that). Pure and thread-safe.

#include <boost/asio/ip/address.hpp>

#include "network_address.hpp"

namespace kestrum {

[[nodiscard]] IpAddress ip_address_of(const boost::asio::ip::address& address) noexcept;

} // namespace kestrum
