// Three real servers in a line, west.example - mid.example - east.example: mid dials
// west, and later east dials mid. When east's link to mid comes up, mid tells west that
// a new server is behind it, so an operator on west (which has no link to east) hears
// that east linked through mid.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

std::string established(const std::string& direction, const LinkedServer& peer) {
  return "KESTRUM_SERVER_LINK_TLS_ESTABLISHED direction=" + direction + " host=" + peer.name +
         " port=" + std::to_string(peer.port) + "\n";
}

// True once `client` received a frame whose payload holds `text`, within `limit`.
bool hears(Client& client, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Frame& frame : client.frames(1, 1s)) {
      if (frame.payload.find(text) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

class LinkedServerLineEndToEnd : public LinkedServersTest {};

TEST_F(LinkedServerLineEndToEnd, AnOperatorOnTheFarServerIsToldOfTheNewServer) {
  LinkedServer& west = add_server("west.example", "WestConsole");
  LinkedServer& mid = add_server("mid.example", "MidConsole");
  LinkedServer& east = add_server("east.example", "EastConsole");
  // Each link is dialled by one side only; the other keeps a row to accept it.
  LinkRow accepting;
  accepting.auto_reconnect = false;
  configure_link(mid, west, LinkRow{});
  configure_link(west, mid, accepting);
  configure_link(east, mid, LinkRow{});
  configure_link(mid, east, accepting);
  sqlite_exec(west.database(), registered_account_sql("5A000000000000000000000000000093", "warden", 2));

  start(west);
  start(mid);
  ASSERT_TRUE(wait_for_count(mid, established("outbound", west), 1)) << mid.err();
  ASSERT_TRUE(wait_for_count(west, established("inbound", mid), 1)) << west.err();
  Client warden(west.port);
  ASSERT_EQ(login_answer(warden, "warden", "e2e-secret"), 3) << west.err();
  (void)warden.until_quiet();

  start(east);
  ASSERT_TRUE(wait_for_count(east, established("outbound", mid), 1)) << east.err();
  EXPECT_TRUE(hears(warden, "Server east.example linked thru mid.example.", 30s))
      << "west:\n" << west.err() << "\nmid:\n" << mid.err();
}

} // namespace
} // namespace kestrum::e2e
