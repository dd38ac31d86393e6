#include "links/link_text_formatting.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

TEST(LinkTextFormatting, DialectLineCleansPeerTexts) {
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
  log_link_dialect("inbound", "PeerHost\t", 8888, 1, LinkDialect::Kestrum, "1.3.20");
  log_link_dialect("outbound", "H\xC2\x85x", 1, 0, LinkDialect::Vantrel, "V\x01" "2");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "KESTRUM_SERVER_LINK_DIALECT direction=inbound host=peerhost  port=8888 "
                      "network_build=19 dialect=Kestrum version=1.3.20\n");
  EXPECT_EQ(lines[1], "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=h x port=1 "
                      "network_build=18 dialect=Vantrel version=V 2\n");
}

TEST(LinkTextFormatting, EndpointTexts) {
  EXPECT_EQ(link_endpoint_text("peer.example", 8888), "peer.example:8888");
  EXPECT_EQ(link_endpoint_text("2001:db8::1", 8888), "[2001:db8::1]:8888");
  EXPECT_EQ(link_endpoint_text("peer\nexample", 8888), std::nullopt);
  EXPECT_EQ(link_endpoint_text("peer\xC2\x9F", 1), std::nullopt);
  EXPECT_EQ(link_endpoint_text("srv\x01.example", 8888), std::nullopt);
  EXPECT_EQ(link_endpoint_text("srv\xC2\x85.example", 8888), std::nullopt); // U+0085
  EXPECT_EQ(join_with_space("", "abc"), "abc");
  EXPECT_EQ(join_with_space("abc", ""), "abc");
  EXPECT_EQ(join_with_space("a", "b"), "a b");
}

// The peer address of a real loopback connection, over each kind of listener.
TEST(LinkTextFormatting, PeerIpText) {
  struct Case {
    const char* listen;
    const char* connect;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", "::1"},
      {"::", "127.0.0.1", "127.0.0.1"}, // seen as ::ffff:127.0.0.1 by a dual-stack listener
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint listen(asio::ip::make_address(c.listen), 0);
    boost::system::error_code error;
    (void)acceptor.open(listen.protocol(), error);
    if (!error && listen.address().is_v6()) {
      (void)acceptor.set_option(asio::ip::v6_only(false), error);
    }
    if (!error) {
      (void)acceptor.bind(listen, error);
    }
    if (error) {
      GTEST_SKIP() << "no " << c.listen << " on this host: " << error.message();
    }
    acceptor.listen();
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address(c.connect), acceptor.local_endpoint().port()});
    asio::ip::tcp::socket accepted = acceptor.accept();
    EXPECT_EQ(peer_ip_text(accepted), c.expected);
  }
  asio::io_context io;
  const asio::ip::tcp::socket unconnected(io);
  EXPECT_EQ(peer_ip_text(unconnected), "");
}

} // namespace
} // namespace kestrum
