/*
 * Checks how the words of the serve command line become options, and how strictly a listener
 * address is read. Accepted words are compared field by field, defaults included, while refused
 * ones must give exit code 2. The address table goes through the parser and back to text, so it
 * pins both what is accepted and how it is written afterwards.
 */
#include "startup/serve_options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin_start_error.hpp"
#include "core/asio_ip_address.hpp"

namespace kestrum {
namespace {

TEST(ServeOptions, Defaults) {
  auto read = read_serve_arguments({});
  ASSERT_TRUE(read) << read.error().message;
  // The expected data root is asked for rather than written out, since it depends on where the
  // test program lies.
  const auto directory = program_directory();
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_TRUE(directory->is_absolute());
  EXPECT_EQ(read->options.data_root, *directory);
  EXPECT_EQ(socket_address_text(read->options.admin_address), "127.0.0.1:38080");
  EXPECT_FALSE(read->options.admin_bind_text);
  EXPECT_FALSE(read->options.shutdown_path);
  EXPECT_FALSE(read->restart_exit_code);
}

TEST(ServeOptions, AcceptedValues) {
  // "007" must be read as decimal 7 with its leading zeros ignored. The byte 0xff is not valid
  // UTF-8 and must reach the path unchanged.
  const std::vector<std::string> words = {
      "--restart-exit-code", "007",           "--shutdown-path", "/api/v1/ready/now",
      "--admin-bind",        "0.0.0.0:38080", "--data-root",     "/srv/\xff-kestrum"};
  auto read = read_serve_arguments(words);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->options.data_root, std::filesystem::path("/srv/\xff-kestrum"));
  EXPECT_EQ(socket_address_text(read->options.admin_address), "0.0.0.0:38080");
  EXPECT_EQ(read->options.admin_bind_text, "0.0.0.0:38080");
  EXPECT_EQ(read->options.shutdown_path, "/api/v1/ready/now");
  EXPECT_EQ(read->restart_exit_code, 7);

  for (const char* path : {"/", "/shutdown", "/api/v1/statuses"}) {
    const std::vector<std::string> shutdown = {"--data-root", "/srv", "--shutdown-path", path};
    EXPECT_TRUE(read_serve_arguments(shutdown)) << path;
  }
  // 1 and 255 are accepted codes, and the long form shows that the value is judged, not the number
  // of digits.
  for (const char* code : {"1", "255", "0000000000000000000000255"}) {
    const std::vector<std::string> restart = {"--data-root", "/srv", "--restart-exit-code", code};
    EXPECT_TRUE(read_serve_arguments(restart)) << code;
  }
}

TEST(ServeOptions, RefusalsAreUsageErrors) {
  // In order: a flag without its value, a flag given twice even with equal values, a code of zero,
  // a code too large for 64 bits, a code that is not all digits, and an empty path.
  const std::vector<std::vector<std::string>> refused = {
      {"--data-root"},
      {"--admin-bind", "127.0.0.1:1", "--admin-bind", "127.0.0.1:1"},
      {"--restart-exit-code", "00"},
      {"--restart-exit-code", "99999999999999999999"},
      {"--restart-exit-code", "1.0"},
      {"--data-root", "/srv", "--shutdown-path", ""},
  };
  for (const auto& words : refused) {
    auto read = read_serve_arguments(words);
    ASSERT_FALSE(read) << words[0];
    EXPECT_EQ(read.error().exit_code, 2);
  }
}

TEST(ServeOptions, NumericSocketAddresses) {
  struct Case {
    std::string text;
    std::string parsed; // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:38080", "127.0.0.1:38080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.1.2.3:00080", "10.1.2.3:80"},
      {"[::1]:38080", "[::1]:38080"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.1:80 ", ""},
      {" 127.0.0.1:80", ""},
      {"127.0.0.01:80", ""},
      {"127.0.0:80", ""},
      {"localhost:80", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"[127.0.0.1]:80", ""},
      {"[fe80::1%1]:80", ""},
      {"[::1]:80:", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_numeric_socket_address(c.text);
    // A refused address becomes empty text, which matches the empty expectation in the table.
    EXPECT_EQ(parsed ? socket_address_text(*parsed) : std::string(), c.parsed) << c.text;
  }
}

} // namespace
} // namespace kestrum
