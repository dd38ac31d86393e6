#include "import/readers/vantrel_servers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using namespace std::string_literals;

using ServersKind = VantrelServersError::Kind;
using ServersField = VantrelServersError::Field;

constexpr std::string_view kServersHeader = "# Version 2\r\n";

// A valid line with one field (0-based) replaced.
std::string peer_line(std::size_t field = 99, std::string_view value = {}) {
  std::string fields[] = {"Peer.Example", "8888", "mine", "theirs", "1", "2", "5", "\"a peer\"", "192.0.2.7"};
  if (field < 9) {
    fields[field] = std::string(value);
  }
  std::string line;
  for (const auto& f : fields) {
    line += (line.empty() ? "" : " ") + f;
  }
  return line + "\r\n";
}

TEST(VantrelServers, ReadsAPeer) {
  const auto servers =
      import_vantrel_servers(std::string(kServersHeader) + "# peers\r\n\r\n" + peer_line(8, "\"\""));
  ASSERT_TRUE(servers.has_value()) << error_text(servers.error());
  ASSERT_EQ(servers->size(), 1u);
  const auto& peer = (*servers)[0];
  EXPECT_EQ(peer.host, "peer.example");
  EXPECT_EQ(peer.port, 8888);
  EXPECT_EQ(peer.my_password, "mine");
  EXPECT_EQ(peer.remote_password, "theirs");
  EXPECT_TRUE(peer.authentication);
  EXPECT_EQ(peer.compression, LinkCompressionMode::Auto);
  EXPECT_EQ(peer.relink_secs, 300u);
  EXPECT_EQ(peer.comment, "a peer");
  EXPECT_FALSE(peer.forced_ip.has_value());
  EXPECT_EQ(peer.line, 4u);

  const auto only_header = import_vantrel_servers(kServersHeader);
  ASSERT_TRUE(only_header.has_value());
  EXPECT_TRUE(only_header->empty());
}

TEST(VantrelServers, RelinkCountsMinutesThenSeconds) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"0", std::nullopt}, {"1", 60}, {"5", 300}, {"60", 3600}, {"61", 61}, {"35791", 35791}};
  for (const auto& [relink, secs] : cases) {
    const auto servers = import_vantrel_servers(std::string(kServersHeader) + peer_line(6, relink));
    ASSERT_TRUE(servers.has_value()) << relink;
    EXPECT_EQ((*servers)[0].relink_secs, secs) << relink;
  }
}

TEST(VantrelServers, TheFirstFaultRefusesTheFileWithItsLineAndField) {
  const std::string header(kServersHeader);
  const std::string host253(253, 'h');
  struct ServersCase {
    std::string bytes;
    std::string text;
  };
  const ServersCase cases[] = {
      {"", "Vantrel servers does not start with '# Version 2'"},
      {"# version 2\r\n", "Vantrel servers line 1 does not start with '# Version 2'"},
      {"# Version 2 \r\n", "Vantrel servers line 1 does not start with '# Version 2'"},
      {"# Version 2\n", "Vantrel servers line 1 ends with LF without CR"},
      {header + "a\rb\r\n", "Vantrel servers line 2 has CR that is not followed by LF"},
      {header + "a\0\r\n"s, "Vantrel servers line 2 contains NUL"},
      {header + " " + peer_line(), "Vantrel servers line 2 (host) is not graphic ASCII (0x21-0x7E)"},
      {header + peer_line(0, std::string(254, 'h')), "Vantrel servers line 2 (host) is too long"},
      {header + peer_line(0, "\"a\tb\""), "Vantrel servers line 2 (host) is not graphic ASCII (0x21-0x7E)"},
      {header + peer_line(0, "h\xa0"), "Vantrel servers line 2 (host) is not graphic ASCII (0x21-0x7E)"},
      {header + peer_line(0, "\"\""), "Vantrel servers line 2 (host) is empty"},
      {header + peer_line(2, "a\"b"), "Vantrel servers line 2 (my-password) contains a double quote"},
      {header + peer_line(3, std::string(1025, 'p')), "Vantrel servers line 2 (remote-password) is too long"},
      {header + peer_line(1, "0"), "Vantrel servers line 2 (port) is out of range"},
      {header + peer_line(1, "65536"), "Vantrel servers line 2 (port) is out of range"},
      {header + peer_line(1, "+1"), "Vantrel servers line 2 (port) is not a decimal number"},
      {header + peer_line(1, "18446744073709551616"), "Vantrel servers line 2 (port) is out of range"},
      {header + peer_line(4, "2"), "Vantrel servers line 2 (authentication) is neither 0 nor 1"},
      {header + peer_line(5, "1"),
       "Vantrel servers line 2 (compression) is 1 (fastest), which has no decided Kestrum mode"},
      {header + peer_line(5, "00"), "Vantrel servers line 2 (compression) is not 0, 2 or 3"},
      {header + peer_line(6, "35792"), "Vantrel servers line 2 (relink) is out of range"},
      {header + peer_line(7, "\x82"), "Vantrel servers line 2 (comment) is not valid CP932"},
      {header + peer_line(7, "\"a\tb\""), "Vantrel servers line 2 (comment) contains a control character"},
      {header + peer_line(8, "192.0.2.07"), "Vantrel servers line 2 (forced-ip) is not an IPv4 address"},
      {header + peer_line(8, "\"192.0.2.7 \""), "Vantrel servers line 2 (forced-ip) is not an IPv4 address"},
      {header + peer_line() + peer_line(1, "9999"), "Vantrel servers line 3 (host) repeats the host of line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto servers = import_vantrel_servers(c.bytes);
    ASSERT_FALSE(servers.has_value());
    EXPECT_EQ(error_text(servers.error()), c.text);
  }
  const auto longest = import_vantrel_servers(header + peer_line(0, host253));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ((*longest)[0].host, host253);
}

TEST(VantrelServers, ErrorsKeepTheirPartsApart) {
  const auto servers = import_vantrel_servers(std::string(kServersHeader) + peer_line(1, "0"));
  ASSERT_FALSE(servers.has_value());
  EXPECT_EQ(servers.error().line, 2u);
  EXPECT_EQ(servers.error().field, ServersField::Port);
  EXPECT_EQ(servers.error().kind, ServersKind::OutOfRange);
  EXPECT_EQ(error_code(servers.error()), "out-of-range");
  const auto sign = import_vantrel_servers(std::string(kServersHeader) + peer_line(1, "+1"));
  ASSERT_FALSE(sign.has_value());
  EXPECT_EQ(error_code(sign.error()), "not-decimal");
}

} // namespace
} // namespace kestrum
