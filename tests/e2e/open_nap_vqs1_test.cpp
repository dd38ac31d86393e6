// A client on the encrypted framed stream against the real `serve` on loopback: it
// completes the handshake, logs in, is greeted and exchanges private messages and pings
// with a plain client; its close frame ends the session, which answers with its own. A
// hello with a low-order key is refused with one diagnostic line and no reply.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/vqs1_test_client.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapVqs1EndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-vqs1", [](unsigned short port) {
      return open_nap_settings_sql(port, "Encrypted welcome");
    });
  }

  // The acknowledgement, the version and server lines and the message of the day.
  static void expect_greeting(const std::vector<Frame>& frames) {
    ASSERT_EQ(frames.size(), 4U);
    EXPECT_EQ(frames[0], (Frame{3, "anon@e2e.example"}));
    EXPECT_EQ(frames[1].type, 621);
    EXPECT_EQ(frames[2], (Frame{621, "server: e2e.example"}));
    EXPECT_EQ(frames[3], (Frame{621, "Encrypted welcome"}));
  }
};

TEST_F(OpenNapVqs1EndToEnd, AnEncryptedClientLogsInAndTalksWithAPlainOne) {
  Vqs1Client alice(port_);
  ASSERT_TRUE(alice.connected());
  ASSERT_TRUE(alice.handshake(10s)) << server_->err_so_far();
  alice.send(frame_bytes(2, "alice anything 6699 \"e2e client 1.0\" 3"));
  expect_greeting(alice.frames(4, 10s));

  Client bob(port_);
  ASSERT_TRUE(bob.connected());
  bob.send(frame_bytes(2, "bob anything 6699 \"e2e client 1.0\" 3"));
  expect_greeting(bob.frames(4, 10s));

  // Two OpenNap frames in one encrypted frame, and one OpenNap frame over two.
  alice.send(frame_bytes(205, "bob hello bob") + frame_bytes(205, "bob second"));
  EXPECT_EQ(bob.frames(2, 10s),
            (std::vector<Frame>{{205, "alice hello bob"}, {205, "alice second"}}));
  const std::string split = frame_bytes(205, "bob split across frames");
  alice.send(split.substr(0, 7));
  alice.send(split.substr(7));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice split across frames"}}));

  bob.send(frame_bytes(205, "alice hi alice"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{205, "bob hi alice"}}));
  bob.send(frame_bytes(751, "alice"));
  next_frame_starting(alice, 751, "bob");
  alice.send(frame_bytes(752, "bob"));
  next_frame_starting(bob, 752, "");

  // Alice's close frame ends her session: the server answers with its own close frame
  // and closes the connection; Bob stays.
  alice.send("");
  EXPECT_TRUE(alice.close_frame_within(10s)) << server_->err_so_far();
  EXPECT_FALSE(alice.failed());
  EXPECT_TRUE(alice.socket_closed_within(10s));
  EXPECT_FALSE(bob.closed_within(200ms));
}

TEST_F(OpenNapVqs1EndToEnd, AHelloWithALowOrderKeyIsRefusedWithoutAReply) {
  Vqs1Client mallory(port_);
  ASSERT_TRUE(mallory.connected());
  mallory.send_raw("VQS1C" + std::string(32, '\0') + "0123456789abcdef");
  EXPECT_TRUE(mallory.socket_closed_within(10s));
  EXPECT_TRUE(
      wait_for_err(*server_, "KESTRUM_VQS1_HANDSHAKE_FAILED ip=127.0.0.1 error=weak-key\n", 30s))
      << server_->err_so_far();
  EXPECT_EQ(mallory.unread_bytes(), 0U);
}

} // namespace
} // namespace kestrum::e2e
