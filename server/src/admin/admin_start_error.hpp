#pragma once

// AdminStartError: why the administration listener or server could not start, and the
// one-line JSON report the serve command prints for it.
//
// A struct with a `kind` and the fields of the kinds that carry them:
//   InvalidAddress  `address_text`: the --admin-bind text as given
//   BindFailed      `address` (the socket address), `recovery` (a hint for the
//                   operator), `os_error` (the operating system's error)
//   ServerFailed    `server_error`: the server's error display text
// Display texts (error_text):
//   InvalidAddress  "administration address must be a numeric loopback socket address: " T
//   BindFailed      "failed to bind administration listener at " A ": " E
//   ServerFailed    "administration server failed: " E

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>

namespace kestrum {

struct AdminStartError {
  enum class Kind : std::uint8_t { InvalidAddress, BindFailed, ServerFailed };
  Kind kind = Kind::InvalidAddress;
  std::string address_text;
  boost::asio::ip::tcp::endpoint address;
  std::string recovery;
  std::error_code os_error;
  std::string server_error;

  [[nodiscard]] static AdminStartError invalid_address(std::string text);
  [[nodiscard]] static AdminStartError bind_failed(boost::asio::ip::tcp::endpoint address,
                                                   std::string recovery, std::error_code error);
  [[nodiscard]] static AdminStartError server_failed(std::string error);
};

[[nodiscard]] std::string error_text(const AdminStartError& error);
// e.g. `InvalidAddress("localhost:38080")`, `BindFailed { address: "127.0.0.1:38080",
// kind: "AddrInUse", ... }`, `ServerFailed("...")`.
[[nodiscard]] std::string error_debug(const AdminStartError& error);

// The name of an operating-system error's kind: "AddrInUse", "PermissionDenied",
// "AddrNotAvailable", "ConnectionRefused", ... and "Uncategorized" for an error
// without a class.
[[nodiscard]] std::string_view os_error_kind_name(const std::error_code& error);

// The report, one compact JSON object with its keys in byte order:
//   InvalidAddress  address, stage = "validate-admin-address"
//   BindFailed      address, errorKind, recovery, source, stage = "bind-admin"
//   ServerFailed    source, stage = "serve-admin"
// where `source` is the display text.
[[nodiscard]] std::string admin_start_failure_json(const AdminStartError& error);

// Prints admin_start_failure_json(error) and a line end on standard error; returns 1.
int report_admin_start_failure(const AdminStartError& error);

} // namespace kestrum
