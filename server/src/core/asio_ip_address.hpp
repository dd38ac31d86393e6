#pragma once

// Conversions between Asio's address values and the server's own. Pure and thread-safe.

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/network_address.hpp"

namespace kestrum {

// The server's own address value (IpAddress) of an Asio address: IPv4 as four bytes,
// IPv6 as sixteen (an IPv4-mapped IPv6 address stays IPv6; ipv4_unmapped in
// registry/session_record.hpp folds it when a caller wants that).
[[nodiscard]] IpAddress ip_address_of(const boost::asio::ip::address& address) noexcept;

// A socket address in its usual text form: "127.0.0.1:38080", "[::1]:38080".
[[nodiscard]] std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address);

} // namespace kestrum
