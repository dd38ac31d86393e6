// Login gates against the real `serve`: with login consent on, a user is sent the consent
// notice after the greeting, answers the accept phrase to the consent pseudo-user (here in
// full-width characters) and is not asked again at the next login. A registered user whose
// old connection once answered the server's ping and then stopped reading is taken over
// by a new login with the same nick and password; an old connection that answers the
// liveness probe keeps its name and the newcomer is refused as a duplicate. A temporary
// password that expired before the start is removed at the start.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// Consent on, with an English phrase and body; the consent pseudo-user is the default
// login notice sender, "LoginIMBot".
const std::string kConsentOnSql = runtime_settings_sql(
    {{"consent",
      "json('{\"enabled\":true,\"acceptPhrase\":\"I agree\",\"body\":\"Type {phrase} to LoginIMBot\"}')"}});

// What a user who has not answered the phrase is told right after the greeting.
const Frame kConsentNotice{205, "LoginIMBot Type I agree to LoginIMBot"};

class OpenNapLoginGatesEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-login-gates", [](unsigned short port) {
      // The probes below write to users who are not online: with MsgServ on, those
      // messages would be kept and answered, and handed over at the next login.
      return open_nap_settings_sql(port, "Hello") + kConsentOnSql +
             runtime_settings_sql({{"enableMsgserv", "json('false')"}}) +
             registered_account_sql("5A000000000000000000000000000007", "Member", 1) +
             // A temporary password of Member that expired long ago.
             "INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, "
             "expires_at, issued_by) VALUES (X'5A000000000000000000000000000007', 'x', 100, "
             "1000, 'e2e');";
    });
  }

  // Logs `nick` in and reads the four greeting frames (acknowledgement, version line,
  // server line, one line of the message of the day).
  static void log_in(Client& client, const std::string& nick, const std::string& password) {
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(2, nick + " " + password + " 6699 \"e2e client 1.0\" 3"));
    const std::vector<Frame> greeting = client.frames(4, 20s);
    ASSERT_EQ(greeting.size(), 4U);
    EXPECT_EQ(greeting[0].type, 3);
    EXPECT_EQ(greeting[3], (Frame{621, "Hello"}));
  }

  // Logs `nick` in as log_in does; the consent notice must come next.
  static void log_in_asked_for_consent(Client& client, const std::string& nick,
                                       const std::string& password) {
    log_in(client, nick, password);
    EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{kConsentNotice}));
  }

  // A round trip through the session: a message to nobody is answered "not online".
  static void round_trip(Client& client) {
    client.send(frame_bytes(205, "nobody x"));
    EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{404, "user nobody is not online"}}));
  }

};

TEST_F(OpenNapLoginGatesEndToEnd, ConsentIsAskedUntilTheUserAnswersThePhrase) {
  // A user who has answered the phrase (so may chat) and watches for reader's logout.
  Client watcher(port_);
  log_in_asked_for_consent(watcher, "watcher", "anything");
  watcher.send(frame_bytes(205, "LoginIMBot I agree"));
  round_trip(watcher);
  {
    Client first(port_);
    log_in_asked_for_consent(first, "reader", "anything");
    // A wrong answer is only counted; the phrase in full-width letters with an
    // ideographic space (CP932) is accepted. Neither is delivered or answered.
    first.send(frame_bytes(205, "LoginIMBot no thanks"));
    first.send(frame_bytes(205, "loginimbot \x82\x89\x81\x40\x82\x81\x82\x87\x82\x92\x82\x85\x82\x85"));
    round_trip(first);
  }
  // The next login of the same name (in another case) is not asked again.
  ASSERT_TRUE(wait_until_offline(watcher, "reader")) << server_->err_so_far();
  Client again(port_);
  log_in(again, "READER", "anything");
  EXPECT_TRUE(again.frames(1, 500ms).empty());
  // Another user still is.
  Client other(port_);
  log_in_asked_for_consent(other, "other", "anything");
}

TEST_F(OpenNapLoginGatesEndToEnd, ExpiredTemporaryPasswordsAreRemovedAtStart) {
  const std::string pending = "SELECT COUNT(*) FROM password_reissue_pending";
  EXPECT_TRUE(sqlite_answer_becomes(root_ / "main.sqlite", pending, "0", 10s))
      << sqlite_query(root_ / "main.sqlite", pending);
}

TEST_F(OpenNapLoginGatesEndToEnd, SilentOldConnectionIsTakenOverAndAnsweringOneKeepsItsName) {
  Client old(port_);
  log_in_asked_for_consent(old, "Member", "e2e-secret");
  old.send(frame_bytes(752, "server"));
  round_trip(old);

  // The old connection answers the probe: it keeps the name, the newcomer is refused.
  {
    Client rival(port_);
    ASSERT_TRUE(rival.connected());
    rival.send(frame_bytes(2, "Member e2e-secret 6699 \"e2e client 1.0\" 3"));
    EXPECT_EQ(old.frames(1, 10s), (std::vector<Frame>{{751, "server"}}));
    old.send(frame_bytes(752, "server"));
    EXPECT_TRUE(rival.closed_within(20s));
    const std::vector<Frame> warned = old.frames(1, 10s);
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].type, 404);
    EXPECT_TRUE(warned[0].payload.starts_with("Someone (")) << warned[0];
    EXPECT_FALSE(old.closed_within(100ms));
  }

  // Now the old connection stops reading: the next login takes the name over.
  Client fresh(port_);
  log_in(fresh, "Member", "e2e-secret");
  const std::vector<Frame> last = old.frames(2, 10s);
  EXPECT_EQ(last, (std::vector<Frame>{{751, "server"}, {404, "killed by Member: ghosting"}}))
      << server_->err_so_far();
  EXPECT_TRUE(old.closed_within(10s));
  EXPECT_FALSE(fresh.closed_within(200ms));
  EXPECT_TRUE(wait_for_err(*server_, "KESTRUM_GHOST_RECLAIM_", 30s)) << server_->err_so_far();
}

} // namespace
} // namespace kestrum::e2e
