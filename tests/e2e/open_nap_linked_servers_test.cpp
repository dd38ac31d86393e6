// The configured peer servers of a real `serve`: a stored peer whose password does not
// open under this installation's secret (as if sealed under another one) makes the link
// start report its configuration unreadable once and run without links, while clients
// log in and talk as usual.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapLinkedServersEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-linked-servers", [](unsigned short port) {
      return open_nap_settings_sql(port, "Hello") +
             "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, "
             "remote_password_ciphertext) VALUES ('peer.example', 8888, 1, randomblob(40), "
             "randomblob(40));";
    });
  }
};

TEST_F(OpenNapLinkedServersEndToEnd, AnUnreadablePeerLeavesTheServerWithoutLinksAndUsersChat) {
  Client alice(port_);
  ASSERT_EQ(login_answer(alice, "alice", "x"), 3) << server_->err_so_far();
  Client bob(port_);
  ASSERT_EQ(login_answer(bob, "bob", "x"), 3) << server_->err_so_far();
  alice.send(frame_bytes(205, "bob hello bob"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice hello bob"}}));

  const std::string degraded =
      "KESTRUM_SERVER_LINKS_DEGRADED error_id=linked-server-settings-unavailable\n";
  // The links start beside the sessions: their line comes when they have read the rows.
  EXPECT_TRUE(wait_for_err(*server_, degraded, 10s)) << server_->err_so_far();
  const std::string output = server_->err_so_far();
  const std::size_t first = output.find(degraded);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(degraded, first + 1), std::string::npos) << output;
  EXPECT_EQ(output.find("KESTRUM_SERVER_LINK_DIALECT"), std::string::npos) << output;
}

} // namespace
} // namespace kestrum::e2e
