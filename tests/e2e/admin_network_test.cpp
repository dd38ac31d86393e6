// The network as the administration changes it, through the real binaries: two servers
// whose link is created through their administration APIs (no restart) come up linked,
// and a redirect settings change needs the current revision.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace admin_network {
namespace {

using namespace std::chrono_literals;

// Reads the port out of what the server has logged so far, so the server must have been started;
// the test below takes 0 to mean that no port was found.
unsigned short admin_port_of(const LinkedServer& server) {
  return listening_port(server.err());
}

// Both ends get the same password and differ in autoReconnect alone, which follows dial. The
// peer's name is pasted in unescaped, so it must not hold a quote or backslash.
std::string link_body(const LinkedServer& peer, bool dial) {
  return R"({"hostname":")" + peer.name + R"(","port":)" + std::to_string(peer.port) +
         R"(,"enabled":true,"password":"api-secret","authentication":"password",)"
         R"("lanOverrideIp":"127.0.0.1","reconnectSeconds":1,"autoReconnect":)" +
         (dial ? "true" : "false") + R"(,"tlsFingerprint":")" + peer.fingerprint + "\"}";
}

class AdminNetworkEndToEnd : public LinkedServersTest {};

TEST_F(AdminNetworkEndToEnd, ALinkCreatedThroughTheApiComesUp) {
  LinkedServer& north = add_server("north.example", "NorthConsole");
  LinkedServer& south = add_server("south.example", "SouthConsole");
  start(south);
  start(north);
  const unsigned short north_admin = admin_port_of(north);
  const unsigned short south_admin = admin_port_of(south);
  ASSERT_NE(north_admin, 0) << north.err();
  ASSERT_NE(south_admin, 0) << south.err();

  // South only accepts north; north dials south.
  const std::string accepted =
      admin_call(south_admin, "POST", "/api/v1/admin/linked-servers", "", link_body(north, false));
  // South's entry has to exist before north is told to dial, hence an ASSERT and this order of the
  // two POSTs.
  ASSERT_TRUE(accepted.starts_with("HTTP/1.1 201 ")) << accepted;
  // The answer reports the password only as hasPassword.
  EXPECT_EQ(http_body(accepted), R"({"hostname":"north.example","port":)" + std::to_string(north.port) +
                                     R"(,"enabled":true,"hasPassword":true,"restartRequired":false})");
  const std::string dialled =
      admin_call(north_admin, "POST", "/api/v1/admin/linked-servers", "", link_body(south, true));
  ASSERT_TRUE(dialled.starts_with("HTTP/1.1 201 ")) << dialled;

  // The leading space ends the port number in the searched text, so port 4000 does not match a
  // line with port=40001.
  const std::string dialect = " network_build=19 dialect=Kestrum";
  // The 201 does not wait for the link, so both logs are polled; the 409 below relies on the link
  // being up by then.
  EXPECT_TRUE(wait_for_count(north, "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=south.example port=" +
                                        std::to_string(south.port) + dialect, 1))
      << north.err();
  EXPECT_TRUE(wait_for_count(south, "KESTRUM_SERVER_LINK_DIALECT direction=inbound host=north.example", 1))
      << south.err();
  // Already up: asking again is refused as linked.
  const std::string again = admin_call(north_admin, "POST", "/api/v1/admin/linked-servers/connect", "",
                                       R"({"hostname":"south.example","port":)" +
                                           std::to_string(south.port) + "}");
  EXPECT_TRUE(again.starts_with("HTTP/1.1 409 ")) << again;
  const std::string listed = http_body(admin_call(north_admin, "GET", "/api/v1/admin/linked-servers"));
  EXPECT_NE(listed.find(R"("hostname":"south.example")"), std::string::npos) << listed;
  // The check above shows that the entry is listed, so an empty answer cannot pass for one that
  // hides the password.
  EXPECT_EQ(listed.find("api-secret"), std::string::npos);
  EXPECT_EQ(north.err().find("api-secret"), std::string::npos);

  // The redirect view: its revision follows its values, a change needs the current one.
  const std::string redirect = http_body(admin_call(north_admin, "GET", "/api/v1/admin/settings/redirect"));
  // Takes the text up to the next brace, so revision must stay the last member: "revision":12}
  // gives 12.
  const std::string revision = between(redirect, R"("revision":)", '}');
  ASSERT_FALSE(revision.empty()) << redirect;
  const std::string body = R"({"redirectEnabled":true,"redirectPorts":[8875,8875,7000]})";
  EXPECT_TRUE(admin_call(north_admin, "PUT", "/api/v1/admin/settings/redirect", "If-Match: 1\r\n", body)
                  .starts_with("HTTP/1.1 412 "));
  // Same body as the refused PUT, so only If-Match decides. The revision was read before that
  // refusal, so a 200 also shows the refusal left it current.
  const std::string changed = admin_call(north_admin, "PUT", "/api/v1/admin/settings/redirect",
                                         "If-Match: \"" + revision + "\"\r\n", body);
  EXPECT_TRUE(changed.starts_with("HTTP/1.1 200 ")) << changed;
  // The repeated 8875 is dropped and the order sent is kept, not sorted: 8875,8875,7000 becomes
  // 8875,7000.
  EXPECT_TRUE(http_body(changed).starts_with(R"({"redirectEnabled":true,"redirectPorts":[8875,7000],)"))
      << changed;
}

} // namespace
} // namespace admin_network
} // namespace kestrum::e2e
