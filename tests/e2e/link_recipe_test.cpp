// The README's link recipe, step by step, through two real servers that start as a new
// operator's do: both under the same name (the host name). Step 1 names each through the
// page's server-name route and restarts it, step 2 takes each pin from the line every
// start prints, step 3 adds each side on the other through the linked-servers route with
// the fields the README lists; the one-sided entry in between is refused with a line on
// both sides, and once both sides are added each logs that the link is up.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace link_recipe {
namespace {

using namespace std::chrono_literals;

class LinkRecipeTest : public LinkedServersTest {
protected:
  static unsigned short admin_port(const LinkedServer& server) { return listening_port(server.err()); }

  // Step 1: the server's own name, saved on Settings › Server name, then a restart.
  void name_and_restart(LinkedServer& server, const std::string& name) {
    const unsigned short admin = admin_port(server);
    ASSERT_NE(admin, 0) << server.err();
    const std::string read = http_body(admin_call(admin, "GET", "/api/v1/admin/settings/server-name"));
    const std::string revision = between(read, R"("revision":)", ',');
    ASSERT_FALSE(revision.empty()) << read;
    const std::string saved =
        admin_call(admin, "PUT", "/api/v1/admin/settings/server-name", "If-Match: \"" + revision + "\"\r\n",
                   R"({"serverName":")" + name + R"(","displayName":""})");
    ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved << "\nread:\n" << read;
    stop(server);
    server.name = name;
    start(server);
  }

  // Step 2: the pin, from the line of this start.
  static std::string pin_of(const LinkedServer& server) {
    return between(server.err(), "KESTRUM_OPEN_NAP_TLS_FINGERPRINT fingerprint=", '\n');
  }

  // Step 3: `from` adds `to`, with the README's fields.
  static void add_peer(const LinkedServer& from, const LinkedServer& to, const std::string& pin) {
    const std::string body = R"({"hostname":")" + to.name + R"(","port":)" + std::to_string(to.port) +
                             R"(,"enabled":true,"password":"one-link-password","authentication":"password",)"
                             R"("tlsFingerprint":")" + pin + R"(","lanOverrideIp":"127.0.0.1"})";
    const std::string added = admin_call(admin_port(from), "POST", "/api/v1/admin/linked-servers", "", body);
    ASSERT_TRUE(added.starts_with("HTTP/1.1 201 ")) << added;
  }
};

TEST_F(LinkRecipeTest, TwoNewServersFollowingTheReadmeComeUpLinked) {
  // Both start as a fresh install does: under the one host name.
  LinkedServer& north = add_server("vm", "NorthConsole");
  LinkedServer& south = add_server("vm", "SouthConsole");
  start(north);
  start(south);

  ASSERT_NO_FATAL_FAILURE(name_and_restart(north, "north.example"));
  ASSERT_NO_FATAL_FAILURE(name_and_restart(south, "south.example"));

  const std::string north_pin = pin_of(north);
  const std::string south_pin = pin_of(south);
  EXPECT_EQ(north_pin, north.fingerprint) << north.err();
  EXPECT_EQ(south_pin, south.fingerprint) << south.err();

  // North's entry alone: south refuses it as not listed, and north says how far it came.
  ASSERT_NO_FATAL_FAILURE(add_peer(north, south, south_pin));
  const std::string north_port = std::to_string(north.port);
  const std::string south_port = std::to_string(south.port);
  EXPECT_TRUE(wait_for_count(south, "KESTRUM_SERVER_LINK_REJECTED error_id=not-configured direction=inbound "
                                    "host=north.example port=" + north_port + "\n",
                             1, 120s))
      << south.err();
  EXPECT_TRUE(wait_for_count(north, "KESTRUM_SERVER_LINK_UNANSWERED direction=outbound host=south.example port=" +
                                        south_port + " stage=before-password\n",
                             1, 120s))
      << north.err();

  // South's entry too: each side logs the link up, once.
  ASSERT_NO_FATAL_FAILURE(add_peer(south, north, north_pin));
  EXPECT_TRUE(wait_for_count(north, "KESTRUM_SERVER_LINK_LINKED direction=", 1, 120s)) << north.err();
  EXPECT_TRUE(wait_for_count(south, "KESTRUM_SERVER_LINK_LINKED direction=", 1, 120s)) << south.err();
  EXPECT_NE(north.err().find(" host=south.example port=" + south_port + " dialect=Kestrum tls=on\n"),
            std::string::npos)
      << north.err();
  EXPECT_NE(south.err().find(" host=north.example port=" + north_port + " dialect=Kestrum tls=on\n"),
            std::string::npos)
      << south.err();
  // The page's list shows the link up (its state follows the line within a moment).
  std::string listed;
  for (int i = 0; i < 100; ++i) {
    listed = http_body(admin_call(admin_port(north), "GET", "/api/v1/admin/linked-servers"));
    if (listed.find(R"("state":"linked")") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(listed.find(R"("state":"linked")"), std::string::npos) << listed;
  EXPECT_EQ(north.err().find("password-mismatch"), std::string::npos) << north.err();
  EXPECT_EQ(south.err().find("password-mismatch"), std::string::npos) << south.err();
}

} // namespace
} // namespace link_recipe
} // namespace kestrum::e2e
