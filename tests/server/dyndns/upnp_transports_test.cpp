// The real UPnP transports on loopback: the HTTP client against a scripted server and
// the SSDP search redirected to a scripted responder.

#include "dyndns/upnp_transports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/loopback_udp_socket.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using testing::FakeSkerrowProvider;
using testing::ScriptedAnswer;

TEST(UpnpHttpTransport, PlainExchangesWithinTheirLimits) {
  FakeSkerrowProvider server({{200, "<root/>"},
                              {500, "<errorCode>718</errorCode>"},
                              {302, "", {{"Location", "/elsewhere"}}},
                              {200, std::string(upnp::kUpnpBodyLimit + 1, 'x')},
                              {200, std::string(upnp::kUpnpBodyLimit, 'y')},
                              {200, std::string("\xff\xfe")}});
  upnp::CurlUpnpHttp http;
  EXPECT_EQ(http.get_text(server.origin() + "/d.xml"), "<root/>");
  const upnp::SoapRequest request{"\"urn:x#AddPortMapping\"", "<body/>"};
  const auto refused = http.post_soap(server.origin() + "/ctl", request);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "<errorCode>718</errorCode>");
  const auto moved = http.post_soap(server.origin() + "/ctl", request);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 302); // not followed
  EXPECT_EQ(http.get_text(server.origin() + "/big"), std::nullopt);
  EXPECT_EQ(http.get_text(server.origin() + "/limit")->size(), upnp::kUpnpBodyLimit);
  EXPECT_EQ(http.get_text(server.origin() + "/bytes"), std::nullopt);
  // Never contacted: a host name, a public address, https.
  EXPECT_EQ(http.get_text("http://localhost:1/d.xml"), std::nullopt);
  EXPECT_EQ(http.get_text("http://93.184.216.34/d.xml"), std::nullopt);

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(sent[1].header("SOAPAction"), "\"urn:x#AddPortMapping\"");
  EXPECT_EQ(sent[1].body, "<body/>");
}

// Answers the first datagram it gets with `replies`, each as one datagram.
class ScriptedSsdpResponder {
public:
  explicit ScriptedSsdpResponder(std::vector<std::string> replies) : replies_(std::move(replies)) {
    const testing::LoopbackUdpSocket bound = testing::bind_loopback_udp();
    fd_ = bound.fd;
    port_ = bound.port;
    timeval wait{5, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSsdpResponder() {
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& received() const { return received_; }

private:
  void serve() {
    char buffer[4096];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got <= 0) {
      return;
    }
    received_.assign(buffer, static_cast<std::size_t>(got));
    for (const std::string& reply : replies_) {
      (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

class SsdpTargetVariable {
public:
  explicit SsdpTargetVariable(const std::string& value) {
    ::setenv(std::string(upnp::kSsdpTargetVariable).c_str(), value.c_str(), 1);
  }
  ~SsdpTargetVariable() { ::unsetenv(std::string(upnp::kSsdpTargetVariable).c_str()); }
};

TEST(UpnpSsdpSearch, TheLoopbackOverrideGetsTheSearchUnicast) {
  std::vector<std::string> replies{"\xff not text"};
  for (int i = 0; i < 17; ++i) {
    replies.push_back("HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:" + std::to_string(i) + "/\r\n");
  }
  ScriptedSsdpResponder responder(replies);
  const SsdpTargetVariable target("127.0.0.1:" + std::to_string(responder.port()));
  upnp::UdpSsdpSearch search;
  const std::string request = upnp::m_search_request(upnp::ssdp_search_targets()[0]);
  const std::vector<std::string> got = search.search(request);
  ASSERT_EQ(got.size(), 16u); // the invalid one skipped, the seventeenth not read
  EXPECT_NE(got[0].find("127.0.0.1:0/"), std::string::npos);
  EXPECT_NE(got[15].find("127.0.0.1:15/"), std::string::npos);
  EXPECT_EQ(responder.received(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(UpnpSsdpSearch, AnyOtherOverrideIsRefusedWithoutASearch) {
  for (const char* value : {"192.168.1.1:1900", "127.0.0.1", "127.0.0.1:0", "localhost:1900",
                            "[::1]:1900", "127.0.0.1:1900x"}) {
    const SsdpTargetVariable target(value);
    upnp::UdpSsdpSearch search;
    testing::CapturedLines lines;
    EXPECT_TRUE(search.search("M-SEARCH").empty()) << value;
    ASSERT_EQ(lines.lines.size(), 1u) << value;
    EXPECT_TRUE(lines.lines[0].starts_with("KESTRUM_UPNP_SSDP_TARGET_REFUSED")) << lines.lines[0];
  }
}

} // namespace
} // namespace kestrum
