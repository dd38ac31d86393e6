#pragma once

// Opening the administration page in the desktop's browser at start, when the stored
// settings ask for it (startupBrowserEnabled), so that a first-time user lands on the
// page without typing its address.
//
// The address is "http://" + the listener's address + "/", an unspecified address
// (0.0.0.0, ::) replaced by the loopback one of its family. A failed opener costs one
// "KESTRUM_STARTUP_BROWSER_DEGRADED error=.." line; start-up goes on.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace kestrum {

using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

[[nodiscard]] std::string start_page_address(const boost::asio::ip::tcp::endpoint& listener);

// Whether the page was opened; nothing happens when `enabled` is false.
bool open_startup_browser(const UrlOpener& opener, bool enabled,
                          const boost::asio::ip::tcp::endpoint& listener);

} // namespace kestrum
