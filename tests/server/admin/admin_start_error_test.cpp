/*
 * Pins the text that reports a failed start of the administration server: the JSON object with its
 * sorted keys, the error sentence, and the name given to an operating system error. The errors
 * come from the factory functions of AdminStartError, and whole strings are compared, so an added
 * key, a changed order or different escaping fails here.
 */
#include "admin/admin_start_error.hpp"

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

namespace ip = boost::asio::ip;

TEST(AdminStartError, ReportsWithSortedKeys) {
  EXPECT_EQ(admin_start_failure_json(AdminStartError::invalid_address("localhost:38080")),
            R"({"address":"localhost:38080","stage":"validate-admin-address"})");

  // The quotes in the recovery text must come out escaped inside the JSON string.
  const auto busy = AdminStartError::bind_failed(
      ip::tcp::endpoint(ip::make_address("127.0.0.1"), 38080), "stop the other \"server\"",
      std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_EQ(error_text(busy),
            "failed to bind administration listener at 127.0.0.1:38080: Address already in use");
  EXPECT_EQ(
      admin_start_failure_json(busy),
      R"({"address":"127.0.0.1:38080","errorKind":"AddrInUse",)"
      R"("recovery":"stop the other \"server\"",)"
      R"("source":"failed to bind administration listener at 127.0.0.1:38080: Address already in use",)"
      R"("stage":"bind-admin"})");

  // An IPv6 address is bracketed to keep its colons apart from the port: ::1 with port 1 reads
  // [::1]:1.
  const auto v6 = AdminStartError::bind_failed(ip::tcp::endpoint(ip::make_address("::1"), 1), "r",
                                               std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(admin_start_failure_json(v6),
            R"({"address":"[::1]:1","errorKind":"PermissionDenied","recovery":"r",)"
            R"("source":"failed to bind administration listener at [::1]:1: Permission denied",)"
            R"("stage":"bind-admin"})");

  EXPECT_EQ(admin_start_failure_json(AdminStartError::server_failed("accept failed")),
            R"({"source":"administration server failed: accept failed","stage":"serve-admin"})");
}

TEST(AdminStartError, OsErrorKinds) {
  const std::pair<int, std::string_view> kinds[] = {
      {EADDRINUSE, "AddrInUse"},   {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"}, {EADDRNOTAVAIL, "AddrNotAvailable"},
      {EXDEV, "Uncategorized"},
  };
  for (const auto& [value, name] : kinds) {
    EXPECT_EQ(os_error_kind_name(std::error_code(value, std::system_category())), name) << value;
  }
  // A future_errc code belongs to another category, so its number must not be read as an errno.
  EXPECT_EQ(os_error_kind_name(std::make_error_code(std::future_errc::no_state)), "Uncategorized");
}

} // namespace
} // namespace kestrum
