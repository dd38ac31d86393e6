#pragma once

// A socket address written as text in a test ("127.0.0.1:38080", "[::1]:9"), parsed the
// way the serve options parse it; the text must be valid.

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "startup/serve_options.hpp"

namespace kestrum::testing {

inline boost::asio::ip::tcp::endpoint address(std::string_view text) {
  return parse_numeric_socket_address(text).value();
}

} // namespace kestrum::testing
