/*
 * Builds the page address from the bound listener and passes it to an injected opener, reporting
 * through the return value whether that opener succeeded; when disabled, neither step runs.
 */
#include "startup/start_page.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

std::string start_page_address(const boost::asio::ip::tcp::endpoint& listener) {
  namespace ip = boost::asio::ip;
  ip::address host = listener.address();
  if (host.is_unspecified()) {
    host = host.is_v4() ? ip::address(ip::address_v4::loopback())
                        : ip::address(ip::address_v6::loopback());
  }
  std::string url = "http://";
  // IPv6 text contains colons itself, so the brackets keep them apart from the port separator:
  // loopback with port 8080 becomes [::1]:8080.
  if (host.is_v6()) {
    url += "[" + host.to_string() + "]";
  } else {
    url += host.to_string();
  }
  url += ":" + std::to_string(listener.port()) + "/";
  return url;
}

bool open_startup_browser(const UrlOpener& opener, bool enabled,
                          const boost::asio::ip::tcp::endpoint& listener) {
  if (!enabled) {
    return false;
  }
  const std::string url = start_page_address(listener);
  if (auto opened = opener(url); !opened) {
    DiagnosticLine("KESTRUM_STARTUP_BROWSER_DEGRADED").field("error", opened.error()).emit();
    return false;
  }
  return true;
}

} // namespace kestrum
