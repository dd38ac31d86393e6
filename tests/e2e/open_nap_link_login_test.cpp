// Server-link logins that do not parse, against the real `serve` on loopback: a legacy
// opener 920 "00" followed by a big-endian link login whose name list lacks its own
// console name, and a little-endian link login with a repeated server id, are each
// closed without a line and without the payload reaching the log, while two logged-in
// users go on exchanging private messages.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapLinkLoginEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-link-login", [](unsigned short port) {
      return open_nap_settings_sql(port, "Hello");
    });
  }
};

TEST_F(OpenNapLinkLoginEndToEnd, UnreadableLinkLoginsAreRefusedWhileUsersChat) {
  Client alice(port_);
  Client bob(port_);
  log_in_for_greeting(alice, "alice", "anything", 4);
  log_in_for_greeting(bob, "bob", "anything", 4);
  (void)alice.until_quiet(200ms);
  (void)bob.until_quiet(200ms);

  const std::string secret_word = "s3cret-console";
  struct Attempt {
    const char* name;
    std::string bytes;
  };
  const std::vector<Attempt> attempts = {
      {"920 \"00\" then a big-endian login whose names lack its console name",
       link_frame_bytes(920, "00") +
           link_frame_bytes(8000, "e2e.example 8888 peer.example 19 7 " + secret_word +
                                      " \"KESTRUM 1.3.20\" other 7")},
      {"a little-endian login with a repeated id",
       frame_bytes(8000, "e2e.example 8888 peer.example 19 7 " + secret_word +
                             " \"KESTRUM 1.3.20\" " + secret_word + " \"7 9 7\"")},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    Client peer(port_);
    ASSERT_NO_FATAL_FAILURE(send_and_expect_closed(peer, attempt.bytes, 10s));
    EXPECT_TRUE(peer.frames(1, 0ms).empty()) << "a refused link hears nothing";

    // The users keep talking, both ways.
    alice.send(frame_bytes(205, "bob still here?"));
    EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice still here?"}}));
    bob.send(frame_bytes(205, "alice yes"));
    EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{205, "bob yes"}}));
  }
  EXPECT_EQ(server_->err_so_far().find(secret_word), std::string::npos)
      << "the payload of a refused login is never written";
  EXPECT_EQ(server_->err_so_far().find("LINK_LOGIN"), std::string::npos) << server_->err_so_far();
}

} // namespace
} // namespace kestrum::e2e
