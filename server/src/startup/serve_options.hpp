#pragma once

// The `serve` command: its options, their checks and the run of the serve body on the
// multi-threaded runtime.
//
//   serve [--data-root <absolute-path>] [--admin-bind <loopback-address>]
//         [--shutdown-path <path>] [--restart-exit-code <1-255>]
//
// Options come as option-value pairs in any order, each at most once. The data-root
// value is kept as the operating system gave it (it need not be UTF-8); the others
// must be UTF-8. Every usage error is one line on standard error and exit code 2.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace kestrum {

inline constexpr std::string_view kDefaultAdminAddress = "127.0.0.1:38080";

// What the serve body is given.
struct ServeOptions {
  // Root of all stored state; default: the directory of the running executable.
  std::filesystem::path data_root;
  // The address the administration listener binds (default 127.0.0.1:38080). Whether
  // it is a loopback address is the serve body's decision.
  boost::asio::ip::tcp::endpoint admin_address;
  // The --admin-bind value exactly as given; none when the option was not given (the
  // exposure setting then chooses the interface).
  std::optional<std::string> admin_bind_text;
  // Server-relative path of the administration server's shutdown route, when given.
  std::optional<std::string> shutdown_path;
};

// The options as read, before anything is stored or started.
struct ServeArguments {
  ServeOptions options;
  std::optional<std::uint8_t> restart_exit_code; // 1 to 255
};

// A refused `serve` invocation: the line to print and the exit code (always 2).
struct ServeUsageError {
  std::string message;
  int exit_code = 2;
};

// The directory that holds the running executable, or the error's display text (the
// operating system's message, or "the executable has no parent directory").
[[nodiscard]] std::expected<std::filesystem::path, std::string> program_directory();

// A numeric socket address: a dotted IPv4 address, ":" and a port, or an IPv6 address
// in square brackets, ":" and a port (decimal digits, leading zeros allowed, at most
// 65535). Host names and zone indexes are refused.
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint>
parse_numeric_socket_address(std::string_view text);

// Reads and checks the words after `serve` (operating-system strings, bytes). Uses
// program_directory when --data-root is absent; touches nothing else.
[[nodiscard]] std::expected<ServeArguments, ServeUsageError>
read_serve_arguments(std::span<const std::string> words);

} // namespace kestrum
