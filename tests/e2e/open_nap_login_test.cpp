// Logins against the real `serve` on loopback: an unregistered user (where the settings
// allow it) and a registered account are greeted with the login acknowledgement, the
// version and server lines and the message of the day; a wrong password and an invalid
// nickname get their error message before the close; a login that cannot be read and an
// oversize first frame are closed. Two logged-in users exchange private messages (the
// text passed on byte for byte in the sessions' CP932) and pings, and a message to a user
// who is not online is answered. A server with a display name announces it in the
// greeting. Users whose connections close and who log in again at once under the same
// names are all let in, however many do so together, with multi-login on or off.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

class OpenNapLoginEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-login", [](unsigned short port) {
      return open_nap_settings_sql(port, R"(Welcome to the e2e server\nEnjoy your stay)") +
             registered_account_sql("5A000000000000000000000000000001", "Member", 1);
    });
  }

  // The greeting a login of `nick` gets: the acknowledgement, the version line, the
  // server line and the two lines of the message of the day.
  static void expect_greeting(const std::vector<Frame>& frames) {
    ASSERT_EQ(frames.size(), 5U);
    EXPECT_EQ(frames[0], (Frame{3, "anon@e2e.example"}));
    EXPECT_EQ(frames[1].type, 621);
    EXPECT_TRUE(frames[1].payload.find("version: ") != std::string::npos) << frames[1];
    EXPECT_EQ(frames[2], (Frame{621, "server: e2e.example"}));
    EXPECT_EQ(frames[3], (Frame{621, "Welcome to the e2e server"}));
    EXPECT_EQ(frames[4], (Frame{621, "Enjoy your stay"}));
  }

  // Logs `client` in unregistered as `nick` and checks its greeting.
  static void log_in_greeted(Client& client, const std::string& nick) {
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(2, nick + " anything 6699 \"e2e client 1.0\" 3"));
    expect_greeting(client.frames(5, 10s));
  }
};

TEST_F(OpenNapLoginEndToEnd, UnregisteredAndRegisteredUsersAreGreeted) {
  Client guest(port_);
  ASSERT_NO_FATAL_FAILURE(log_in_greeted(guest, "guest"));

  Client member(port_);
  ASSERT_TRUE(member.connected());
  member.send(frame_bytes(2, "Member e2e-secret 6699 \"e2e client 1.0\" 3"));
  expect_greeting(member.frames(5, 20s));

  // Both stay logged in.
  EXPECT_FALSE(guest.closed_within(200ms));
  EXPECT_FALSE(member.closed_within(200ms));
  EXPECT_TRUE(wait_for_err(*server_, "KESTRUM_LOGIN_ENDPOINT user=Member ip=127.0.0.1", 30s))
      << server_->err_so_far();
}

// A server with a display name announces it beside its server name in the greeting.
class OpenNapDisplayNameEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-display-name", [](unsigned short port) {
      std::string sql = open_nap_settings_sql(port, "Hello");
      const std::string fqdn = R"("serverFqdn":)";
      sql.replace(sql.find(fqdn), fqdn.size(), R"("displayName":"Lounge_E2E","serverFqdn":)");
      return sql;
    });
  }
};

TEST_F(OpenNapDisplayNameEndToEnd, TheGreetingsServerLineCarriesTheDisplayName) {
  Client guest(port_);
  ASSERT_TRUE(guest.connected());
  guest.send(frame_bytes(2, "guest anything 6699 \"e2e client 1.0\" 3"));
  const std::vector<Frame> frames = guest.frames(4, 10s);
  ASSERT_EQ(frames.size(), 4U);
  EXPECT_EQ(frames[0], (Frame{3, "anon@Lounge_E2E"}));
  EXPECT_EQ(frames[2], (Frame{621, "server: e2e.example [Lounge_E2E]"}));
  EXPECT_EQ(frames[3], (Frame{621, "Hello"}));
}

TEST_F(OpenNapLoginEndToEnd, RefusedAndUnreadableLoginsAreClosed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::uint16_t> types; // of the frames that come before the close
    std::string first = {};           // the first frame's payload, when it is told
  };
  // A two-character name in CP932, which only the two-byte switch (off here) refuses.
  const std::string two_byte = "\x96\xbc\x91\x4f";
  const Case cases[] = {
      {"a wrong password gets its error",
       frame_bytes(2, "Member wrong 6699 \"e2e client 1.0\" 3"),
       {0}},
      {"an invalid nickname is told so",
       frame_bytes(2, "bad:nick x 6699 \"e2e client 1.0\" 3"),
       {0},
       "Invalid user name: bad:nick"},
      {"a CP932 name while two-byte names are off is told so, in CP932",
       frame_bytes(2, two_byte + " x 6699 \"e2e client 1.0\" 3"),
       {0},
       "Invalid user name: " + two_byte},
      // "JＡn" in UTF-8: EF BC does not decode in CP932 and shows as "?", A1 is a
      // katakana full stop there.
      {"a nickname in UTF-8 from a client that did not announce it is told so, readably",
       frame_bytes(2, "J\xef\xbc\xa1n x 6699 \"e2e client 1.0\" 3"),
       {0},
       "Invalid user name: J?\xa1n"},
      {"a nickname with a quote inside is told so",
       frame_bytes(2, "a\"b x 6699 \"e2e client 1.0\" 3"),
       {0},
       "Invalid user name: a\"b"},
      // The client text: one that decodes in neither code page the login reads (FF),
      // one in UTF-8 from a client that did not announce it ("あ").
      {"a client text that cannot be read is told so",
       frame_bytes(2, "carol x 6699 \"e2e\xff client\" 3"),
       {0},
       "Invalid client software."},
      {"a client text in UTF-8 from a client that did not announce it is told so",
       frame_bytes(2, "carol x 6699 \"\xe3\x81\x82 client\" 3"),
       {0},
       "Invalid client software."},
      {"a login without its fields", frame_bytes(2, "lonely"), {}},
      {"a first frame over the payload limit", std::string("\xff\xff\x02\x00", 4), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_NO_FATAL_FAILURE(send_and_expect_closed(client, c.bytes, 20s));
    std::vector<std::uint16_t> types;
    const std::vector<Frame> frames = client.frames(16, 0ms);
    for (const Frame& frame : frames) {
      types.push_back(frame.type);
    }
    EXPECT_EQ(types, c.types) << server_->err_so_far();
    if (!c.first.empty() && !frames.empty()) {
      EXPECT_EQ(frames[0].payload, c.first);
    }
  }
}

TEST_F(OpenNapLoginEndToEnd, LoggedInUsersExchangePrivateMessagesAndPings) {
  Client alice(port_);
  Client bob(port_);
  ASSERT_NO_FATAL_FAILURE(log_in_greeted(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(log_in_greeted(bob, "bob"));

  // ASCII, then CP932 text ("konnichiwa" in kana), both ways.
  const std::string kana = "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd";
  alice.send(frame_bytes(205, "bob hello bob"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice hello bob"}}));
  bob.send(frame_bytes(205, "alice " + kana));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{205, "bob " + kana}}));

  // A ping reaches the other user with the sender's name, and so does the pong.
  alice.send(frame_bytes(751, "bob"));
  next_frame_starting(bob, 751, "alice");
  bob.send(frame_bytes(752, "alice"));
  next_frame_starting(alice, 752, "bob");

  // Nobody called "carol" is online.
  alice.send(frame_bytes(205, "carol are you there"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{404, "user carol is not online"}}));

  // Nothing else reached either side, and both stay logged in.
  EXPECT_TRUE(bob.frames(1, 200ms).empty());
  EXPECT_FALSE(alice.closed_within(100ms));
  EXPECT_FALSE(bob.closed_within(100ms));
}

// One write of many messages from one sender, longer than a session's run of inline
// events before it lets other tasks run, with a ping (handed over to the event executor)
// and a message to nobody (which waits for MsgServ's store) among them: the recipient gets every message
// once and in sending order, the ping in its place, and the sender only the
// not-online notice with MsgServ's word that it kept the message.
TEST_F(OpenNapLoginEndToEnd, ABurstOfPrivateMessagesArrivesWholeAndInOrder) {
  Client alice(port_);
  Client bob(port_);
  ASSERT_NO_FATAL_FAILURE(log_in_greeted(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(log_in_greeted(bob, "bob"));

  constexpr int kMessages = 300;
  std::string burst;
  std::vector<Frame> expected;
  for (int i = 0; i < kMessages; ++i) {
    if (i == 100) {
      burst += frame_bytes(751, "bob");
      expected.push_back({751, "alice"});
    }
    if (i == 200) {
      burst += frame_bytes(205, "carol are you there");
    }
    burst += frame_bytes(205, "bob line " + std::to_string(i));
    expected.push_back({205, "alice line " + std::to_string(i)});
  }
  alice.send(burst);
  EXPECT_EQ(bob.frames(expected.size(), 20s), expected);
  // MsgServ keeps the message to nobody for a later login, and says so.
  EXPECT_EQ(alice.frames(2, 10s), (std::vector<Frame>{{404, "user carol is not online"},
                                                      {205, "MsgServ Message stored."}}));
  EXPECT_TRUE(bob.until_quiet(200ms).empty());
  EXPECT_TRUE(alice.until_quiet(200ms).empty());
}

// The parameter: whether the multi-login switch is on (it is off by default).
class OpenNapReconnectEndToEnd : public OpenNapServerTest,
                                 public ::testing::WithParamInterface<bool> {
protected:
  static constexpr int kUsers = 200;

  void SetUp() override {
    const bool multi_login = GetParam();
    start_server("open-nap-reconnect", [multi_login](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             runtime_settings_sql({{"maxSessions", std::to_string(2 * kUsers)}}) +
             (multi_login ? app_settings_row("multi_login", R"({"enabled":true})") : "");
    });
  }

  // Sends the login of `nick` on a new connection without waiting for its answer.
  std::unique_ptr<Client> login_sent(const std::string& nick) {
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->connected()) << nick;
    client->send(frame_bytes(2, nick + " x 0 \"e2e client 1.0\" 3"));
    return client;
  }

  // The nicks of `clients` (client i logged in as back<i>) whose first answer is not the
  // login's acknowledgement.
  static std::vector<std::string> not_admitted(std::vector<std::unique_ptr<Client>>& clients) {
    std::vector<std::string> refused;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const std::vector<Frame> first = clients[i]->frames(1, 20s);
      if (first.empty() || first[0].type != 3) {
        refused.push_back("back" + std::to_string(i) +
                          (first.empty() ? std::string(" (no answer)") : ": " + first[0].payload));
      }
    }
    return refused;
  }
};

// A client that closes its connection and logs in again at once finds its name free,
// even while the server is still ending the old sessions of many such clients: the
// connection it closed is no holder of the name. (Refusing it would also hold the whole
// address back for the reconnect cooldown.)
TEST_P(OpenNapReconnectEndToEnd, UsersWhoCloseAndLogInAgainAtOnceAreLetIn) {
  std::vector<std::unique_ptr<Client>> first;
  for (int i = 0; i < kUsers; ++i) {
    first.push_back(login_sent("back" + std::to_string(i)));
  }
  ASSERT_EQ(not_admitted(first), std::vector<std::string>{});

  std::vector<std::unique_ptr<Client>> again;
  for (int i = 0; i < kUsers; ++i) {
    first[static_cast<std::size_t>(i)].reset();
    again.push_back(login_sent("back" + std::to_string(i)));
  }
  EXPECT_EQ(not_admitted(again), std::vector<std::string>{}) << server_->err_so_far();
}

INSTANTIATE_TEST_SUITE_P(MultiLogin, OpenNapReconnectEndToEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("On") : std::string("Off");
                         });

} // namespace
} // namespace kestrum::e2e
