/*
 * Turns the words after `serve` into checked options or a single usage error. read_serve_arguments
 * first collects the raw values pair by pair, then fills in defaults, and only then checks the
 * data root, the shutdown path and the bind address. The helpers report a bad value as an empty
 * optional or false, and the caller chooses the message. Nothing is printed here.
 */
#include "startup/serve_options.hpp"

#include <array>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "admin/admin_start_error.hpp"
#include "core/console_lines.hpp"
#include "core/network_address.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kServeUsage =
    "unsupported arguments: use serve [--data-root <absolute-path>] [--admin-bind "
    "<loopback-address>] [--shutdown-path <path>] [--restart-exit-code <1-255>]";

// The status routes of the administration server, which a shutdown route must not hide.
constexpr std::array<std::string_view, 3> kStatusRoutes = {"/api/v1/status", "/api/v1/ready",
                                                           "/api/v1/status/open-nap-listeners"};

std::unexpected<ServeUsageError> refuse(std::string message) {
  return std::unexpected(ServeUsageError{std::move(message), 2});
}

// Decimal digits only, no sign, leading zeros allowed; the value must fit `max`.
std::optional<std::uint32_t> parse_bounded_digits(std::string_view text, std::uint32_t max) {
  // A leading plus is turned away here, before the digit parser sees the text.
  if (text.starts_with('+')) {
    return std::nullopt;
  }
  const auto value = encoding::parse_unsigned_decimal(text, max);
  if (!value) {
    return std::nullopt;
  }
  // The cast loses nothing, because the parser was given a 32-bit maximum.
  return static_cast<std::uint32_t>(*value);
}

// Zero is refused apart from the range check, as the parser bounds only the upper end: "007" gives
// 7, while "0" and "256" give none.
std::optional<std::uint8_t> parse_restart_exit_code(std::string_view text) {
  const auto value = parse_bounded_digits(text, 255);
  if (!value || *value == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*value);
}

// Accepts "/stop" but refuses "stop", "//stop" and "/api/v1/ready". A double slash at the start
// would read as a host name in a URL reference.
bool is_usable_shutdown_path(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) {
    return false;
  }
  for (const std::string_view route : kStatusRoutes) {
    if (path == route) {
      return false;
    }
  }
  return true;
}

} // namespace

std::expected<std::filesystem::path, std::string> program_directory() {
  std::error_code error;
  // The link names the running executable itself, so the result depends neither on the working
  // directory nor on how the command was typed.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(error.message());
  }
  // The parent of a root path is that path itself, hence the second test.
  if (!executable.has_parent_path() || executable.parent_path() == executable) {
    return std::unexpected(std::string("the executable has no parent directory"));
  }
  return executable.parent_path();
}

// Brackets alone choose the address family: text that starts with one is parsed as IPv6, all other
// text as IPv4.
std::optional<boost::asio::ip::tcp::endpoint> parse_numeric_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  const bool bracketed = text.starts_with('[');
  if (bracketed) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    // For "[::1]:8080" the closing pair is at 4, so the host is the 3 characters from 1, "::1",
    // and the port text starts at 6, "8080".
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_bounded_digits(port_text, 65535);
  if (!port) {
    return std::nullopt;
  }
  const auto address = bracketed ? parse_ipv6_address(host) : parse_ipv4_address(host);
  if (!address) {
    return std::nullopt;
  }
  boost::asio::ip::address ip;
  if (address->is_v4()) {
    ip = boost::asio::ip::address_v4(address->v4_number());
  } else {
    ip = boost::asio::ip::address_v6(address->octets);
  }
  return boost::asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(*port));
}

// The first problem found is the one reported, so the order of the checks decides which message
// the user sees. An unset optional means the option has not been given yet, which is how a
// repeated option is noticed.
std::expected<ServeArguments, ServeUsageError>
read_serve_arguments(std::span<const std::string> words) {
  std::optional<std::filesystem::path> data_root;
  std::optional<std::string> admin_bind;
  std::optional<std::string> shutdown_path;
  std::optional<std::uint8_t> restart_exit_code;

  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& option = words[i];
    // The name is checked before its value is looked for, so a lone malformed word gets this
    // message and not the usage text.
    if (!encoding::is_valid_utf8(option)) {
      return refuse("unsupported non-Unicode serve argument");
    }
    if (i + 1 >= words.size()) {
      return refuse(std::string(kServeUsage));
    }
    const std::string& value = words[i + 1];
    if (option == "--data-root") {
      if (data_root) {
        return refuse(std::string(kServeUsage));
      }
      data_root = std::filesystem::path(value);
    } else if (option == "--admin-bind") {
      if (admin_bind) {
        return refuse(std::string(kServeUsage));
      }
      if (!encoding::is_valid_utf8(value)) {
        return refuse("administration bind must be Unicode");
      }
      admin_bind = value;
    } else if (option == "--shutdown-path") {
      if (shutdown_path) {
        return refuse(std::string(kServeUsage));
      }
      if (!encoding::is_valid_utf8(value)) {
        return refuse("shutdown path must be Unicode");
      }
      shutdown_path = value;
    } else if (option == "--restart-exit-code") {
      if (restart_exit_code) {
        return refuse(std::string(kServeUsage));
      }
      // A failed parse leaves the optional empty, as if the option were absent, so it has to be
      // refused at once.
      restart_exit_code = parse_restart_exit_code(value);
      if (!restart_exit_code) {
        return refuse("restart exit code must be an integer from 1 to 255");
      }
    } else {
      return refuse(std::string(kServeUsage));
    }
  }

  // The default is looked up after the loop, since --data-root may come as the last pair; when it
  // was given, the executable is never consulted.
  if (!data_root) {
    auto directory = program_directory();
    if (!directory) {
      return refuse("serve could not locate the program directory: " + directory.error());
    }
    data_root = std::move(*directory);
  }
  // This also refuses an empty --data-root value, because an empty path is not absolute.
  if (!data_root->is_absolute()) {
    return refuse("serve data root must be an absolute path");
  }
  if (shutdown_path && !is_usable_shutdown_path(*shutdown_path)) {
    return refuse("shutdown path must be a distinct server-relative absolute path");
  }
  // The view points into admin_bind when that is set, so admin_bind may be moved from only after
  // the last use of the view.
  const std::string_view address_text = admin_bind ? *admin_bind : kDefaultAdminAddress;
  const auto admin_address = parse_numeric_socket_address(address_text);
  if (!admin_address) {
    return refuse(error_text(AdminStartError::invalid_address(std::string(address_text))));
  }

  ServeArguments arguments;
  arguments.options.data_root = std::move(*data_root);
  arguments.options.admin_address = *admin_address;
  arguments.options.admin_bind_text = std::move(admin_bind);
  arguments.options.shutdown_path = std::move(shutdown_path);
  arguments.restart_exit_code = restart_exit_code;
  return arguments;
}

} // namespace kestrum
