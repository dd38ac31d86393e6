#include "admin/admin_start_error.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/asio_ip_address.hpp"
#include "core/console_lines.hpp"
#include "json/json_value.hpp"

namespace kestrum {
namespace {

using Kind = AdminStartError::Kind;

} // namespace

AdminStartError AdminStartError::invalid_address(std::string text) {
  AdminStartError error;
  error.kind = Kind::InvalidAddress;
  error.address_text = std::move(text);
  return error;
}

AdminStartError AdminStartError::bind_failed(boost::asio::ip::tcp::endpoint address,
                                             std::string recovery, std::error_code os_error) {
  AdminStartError error;
  error.kind = Kind::BindFailed;
  error.address = address;
  error.recovery = std::move(recovery);
  error.os_error = os_error;
  return error;
}

AdminStartError AdminStartError::server_failed(std::string server_error) {
  AdminStartError error;
  error.kind = Kind::ServerFailed;
  error.server_error = std::move(server_error);
  return error;
}

std::string_view os_error_kind_name(const std::error_code& error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return "Uncategorized";
  }
  switch (error.value()) {
  case EADDRINUSE:
    return "AddrInUse";
  case EACCES:
  case EPERM:
    return "PermissionDenied";
  case EADDRNOTAVAIL:
    return "AddrNotAvailable";
  case ECONNREFUSED:
    return "ConnectionRefused";
  case ECONNRESET:
    return "ConnectionReset";
  case ECONNABORTED:
    return "ConnectionAborted";
  case ENETUNREACH:
    return "NetworkUnreachable";
  case EHOSTUNREACH:
    return "HostUnreachable";
  case EINVAL:
    return "InvalidInput";
  case EAFNOSUPPORT:
  case EPROTONOSUPPORT:
  case EOPNOTSUPP:
    return "Unsupported";
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
    return "OutOfMemory";
  case ETIMEDOUT:
    return "TimedOut";
  case EINTR:
    return "Interrupted";
  default:
    return "Uncategorized";
  }
}

std::string error_text(const AdminStartError& error) {
  switch (error.kind) {
  case Kind::InvalidAddress:
    return "administration address must be a numeric loopback socket address: " +
           error.address_text;
  case Kind::BindFailed:
    return fmt::format("failed to bind administration listener at {}: {}",
                       socket_address_text(error.address), error.os_error.message());
  case Kind::ServerFailed:
    return "administration server failed: " + error.server_error;
  }
  return "administration start failed";
}

std::string error_debug(const AdminStartError& error) {
  switch (error.kind) {
  case Kind::InvalidAddress:
    return fmt::format("InvalidAddress({:?})", error.address_text);
  case Kind::BindFailed:
    return fmt::format("BindFailed {{ address: {:?}, kind: {:?}, recovery: {:?}, error: {:?} }}",
                       socket_address_text(error.address), os_error_kind_name(error.os_error),
                       error.recovery, error.os_error.message());
  case Kind::ServerFailed:
    return fmt::format("ServerFailed({:?})", error.server_error);
  }
  return "AdminStartError";
}

std::string admin_start_failure_json(const AdminStartError& error) {
  JsonValue::Object report;
  switch (error.kind) {
  case Kind::InvalidAddress:
    report.emplace("address", error.address_text);
    report.emplace("stage", "validate-admin-address");
    break;
  case Kind::BindFailed:
    report.emplace("address", socket_address_text(error.address));
    report.emplace("errorKind", os_error_kind_name(error.os_error));
    report.emplace("recovery", error.recovery);
    report.emplace("source", error_text(error));
    report.emplace("stage", "bind-admin");
    break;
  case Kind::ServerFailed:
    report.emplace("source", error_text(error));
    report.emplace("stage", "serve-admin");
    break;
  }
  return JsonValue(std::move(report)).to_json_text();
}

int report_admin_start_failure(const AdminStartError& error) {
  write_error_line(admin_start_failure_json(error));
  return 1;
}

} // namespace kestrum
