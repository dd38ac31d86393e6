/*
 * Checks the address of the page opened at startup and the opening itself, with a fake opener that
 * records each URL and returns a result the test chooses.
 */
#include "startup/start_page.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/admin/socket_address.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

TEST(StartPage, OpensTheLoopbackAddressOfAnUnspecifiedListener) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"0.0.0.0:38080", "http://127.0.0.1:38080/"},
      {"192.0.2.7:8080", "http://192.0.2.7:8080/"},
      {"[::]:9", "http://[::1]:9/"},
      {"[2001:db8::1]:38080", "http://[2001:db8::1]:38080/"},
  };
  for (const auto& [listener, url] : cases) {
    EXPECT_EQ(start_page_address(testing::address(listener)), url);
  }
}

TEST(StartPage, OpensOnlyWhenAskedAndReportsAFailure) {
  std::vector<std::string> opened;
  // Starts as success. The opener reads it by reference, so the assignment further down makes the
  // next call fail.
  std::expected<void, std::string> outcome;
  const UrlOpener opener = [&](std::string_view url) {
    opened.emplace_back(url);
    return outcome;
  };
  const auto listener = testing::address("0.0.0.0:38080");
  testing::CapturedLines lines;
  EXPECT_FALSE(open_startup_browser(opener, false, listener));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(open_startup_browser(opener, true, listener));
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:38080/"});
  EXPECT_TRUE(lines.lines.empty());
  outcome = std::unexpected(std::string("no desktop session"));
  EXPECT_FALSE(open_startup_browser(opener, true, listener));
  EXPECT_EQ(lines.lines, std::vector<std::string>{
                             "KESTRUM_STARTUP_BROWSER_DEGRADED error=no desktop session\n"});
}

} // namespace
} // namespace kestrum
