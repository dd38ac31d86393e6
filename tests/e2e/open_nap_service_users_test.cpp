// The service pseudo-users against the real `serve` on loopback: MsgServ keeps messages
// for users who are not online (written to MsgServ, or simply sent to an offline user)
// and hands them over at the next login only, and tells a writer when a recipient can
// take no more; a client's own MsgServ requests (10500 to
// 10504) list, deliver and clear them; NickServ changes a registered user's password once
// it was typed twice. OperServ answers a query as itself, with its own lines, where the
// client message would have answered the figures' own message.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapServiceUsersEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-service-users", [](unsigned short port) {
      // Users log in again at once here: the reconnect cooldown would hold them back.
      return open_nap_settings_sql(port, "Welcome") +
             no_reconnect_cooldown_sql() +
             registered_account_sql("5A000000000000000000000000000011", "bob", 1) +
             registered_account_sql("5A000000000000000000000000000012", "Mod", 2);
    });
  }

  // A logged-in client and the frames that followed the acknowledgement of its login
  // (read until the connection was quiet).
  struct LoggedIn {
    std::unique_ptr<Client> client;
    std::vector<Frame> greeting;
  };

  // Logs `nick` in; none when the login was refused. A nick still held by a session that
  // is ending is tried again for up to twenty seconds.
  std::optional<LoggedIn> login(const std::string& nick, const std::string& password) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto client = std::make_unique<Client>(port_);
      client->send(frame_bytes(2, nick + " " + password + " 0 \"e2e client 1.0\" 3"));
      const std::vector<Frame> first = client->frames(1, 20s);
      if (!first.empty() && first[0].type == 3) {
        std::vector<Frame> greeting = client->drain();
        return LoggedIn{std::move(client), std::move(greeting)};
      }
      const bool duplicate =
          !first.empty() && first[0].payload.find("is online") != std::string::npos;
      if (!duplicate) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  // The private messages among `frames` whose payload starts with `prefix`.
  static std::vector<std::string> messages_from(const std::vector<Frame>& frames,
                                                const std::string& prefix) {
    std::vector<std::string> found;
    for (const Frame& frame : frames) {
      if (frame.type == 205 && frame.payload.rfind(prefix, 0) == 0) {
        found.push_back(frame.payload);
      }
    }
    return found;
  }
};

TEST_F(OpenNapServiceUsersEndToEnd, OfflineMessagesReachTheirRecipientsAtTheNextLoginOnly) {
  auto alice = login("alice", "alicepass");
  ASSERT_TRUE(alice);
  alice->client->send(frame_bytes(205, "MsgServ write Bob see you at eight"));
  EXPECT_EQ(alice->client->frames(1, 20s), (std::vector<Frame>{{205, "MsgServ Message stored."}}));
  alice->client->send(frame_bytes(205, "carol are you there"));
  EXPECT_EQ(alice->client->frames(2, 20s), (std::vector<Frame>{{404, "user carol is not online"},
                                                               {205, "MsgServ Message stored."}}));

  auto bob = login("bob", "e2e-secret");
  ASSERT_TRUE(bob);
  const std::vector<std::string> delivered = messages_from(bob->greeting, "alice ");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].starts_with("alice [msg] ")) << delivered[0];
  EXPECT_TRUE(delivered[0].ends_with(" see you at eight")) << delivered[0];
  bob.reset();

  auto carol = login("carol", "carolpass");
  ASSERT_TRUE(carol);
  EXPECT_EQ(messages_from(carol->greeting, "alice ").size(), 1u);
  carol.reset();

  // The next logins bring nothing: the messages were read.
  const auto bob_again = login("bob", "e2e-secret");
  ASSERT_TRUE(bob_again);
  EXPECT_TRUE(messages_from(bob_again->greeting, "alice ").empty());
  const auto carol_again = login("carol", "carolpass");
  ASSERT_TRUE(carol_again);
  EXPECT_TRUE(messages_from(carol_again->greeting, "alice ").empty());
}

// A recipient holds at most a thousand messages: the next one, written to MsgServ or sent
// to the user while offline, is stored nowhere and the writer is told so.
TEST_F(OpenNapServiceUsersEndToEnd, AFullStoreRefusesTheWriterInWords) {
  const std::filesystem::path database = root_ / "main.sqlite";
  sqlite_exec(database,
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
              "INSERT INTO msgserv_messages (recipient, unread, stamp_date, stamp_time, sender, "
              "body) SELECT 'dave', 1, '2027/01/01', '00:00:00', 'eve', 'note ' || i FROM n");
  auto alice = login("alice", "alicepass");
  ASSERT_TRUE(alice);
  alice->client->send(frame_bytes(205, "MsgServ write Dave one more"));
  EXPECT_EQ(alice->client->frames(1, 20s),
            (std::vector<Frame>{{205, "MsgServ Not stored: Dave has too many messages waiting."}}));
  alice->client->send(frame_bytes(205, "dave are you there"));
  EXPECT_EQ(alice->client->frames(2, 20s),
            (std::vector<Frame>{{404, "user dave is not online"},
                                {205, "MsgServ Not stored: dave has too many messages waiting."}}));
  EXPECT_EQ(sqlite_query(database, "SELECT count(*) FROM msgserv_messages WHERE recipient = 'dave'"),
            "1000");
}

TEST_F(OpenNapServiceUsersEndToEnd, MsgServRequestsByMessageTypeWriteListDeliverAndClear) {
  auto alice = login("alice", "alicepass");
  ASSERT_TRUE(alice);
  alice->client->send(frame_bytes(10502, "dave first note"));
  EXPECT_EQ(alice->client->frames(1, 20s), (std::vector<Frame>{{205, "MsgServ Message stored."}}));

  auto dave = login("dave", "davepass");
  ASSERT_TRUE(dave);
  EXPECT_EQ(messages_from(dave->greeting, "alice [msg] ").size(), 1u);
  alice->client->send(frame_bytes(10502, "dave second note"));
  EXPECT_EQ(alice->client->frames(1, 20s), (std::vector<Frame>{{205, "MsgServ Message stored."}}));

  // The unread one comes from its sender; then both are listed, newest first.
  dave->client->send(frame_bytes(10501, ""));
  const std::vector<Frame> delivered = dave->client->frames(1, 20s);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].payload.starts_with("alice [msg] ")) << delivered[0].payload;
  EXPECT_TRUE(delivered[0].payload.ends_with(" second note")) << delivered[0].payload;
  dave->client->send(frame_bytes(10500, ""));
  const std::vector<Frame> listed = dave->client->frames(2, 20s);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].payload.starts_with("MsgServ old ")) << listed[0].payload;
  EXPECT_TRUE(listed[0].payload.ends_with("<alice> second note")) << listed[0].payload;
  EXPECT_TRUE(listed[1].payload.ends_with("<alice> first note")) << listed[1].payload;

  // After a clear the listing is empty: the next answer is the second clear's.
  dave->client->send(frame_bytes(10504, ""));
  EXPECT_EQ(dave->client->frames(1, 20s),
            (std::vector<Frame>{{205, "MsgServ Deleted every message."}}));
  dave->client->send(frame_bytes(10500, "") + frame_bytes(10504, ""));
  EXPECT_EQ(dave->client->frames(1, 20s),
            (std::vector<Frame>{{205, "MsgServ Deleted every message."}}));
}

TEST_F(OpenNapServiceUsersEndToEnd, NickServChangesAPasswordTypedTwice) {
  {
    auto bob = login("bob", "e2e-secret");
    ASSERT_TRUE(bob);
    bob->client->send(frame_bytes(205, "NickServ pass fresh-pass-77"));
    EXPECT_EQ(bob->client->frames(1, 20s),
              (std::vector<Frame>{
                  {205, "NickServ Please type \"register <pass>\" once more to confirm."}}));
    bob->client->send(frame_bytes(205, "NickServ pass fresh-pass-77"));
    const std::vector<Frame> confirmed = bob->client->frames(2, 20s);
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_EQ(confirmed[0], (Frame{205, "NickServ Password confirmed."}));
    EXPECT_EQ(confirmed[1].type, 205);
    EXPECT_TRUE(confirmed[1].payload.starts_with("NickServ ")) << confirmed[1].payload;
  }
  // The stored password is the new one once the change is answered; bob's session may
  // still be ending, so the check is retried for a while.
  bool changed = false;
  for (int attempt = 0; attempt < 50 && !changed; ++attempt) {
    changed = password_check(port_, "bob fresh-pass-77") == 12;
    if (!changed) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(password_check(port_, "bob e2e-secret"), 0);
  EXPECT_FALSE(login("bob", "e2e-secret"));
  EXPECT_TRUE(login("bob", "fresh-pass-77"));
}

TEST_F(OpenNapServiceUsersEndToEnd, OperServAnswersAQueryAsItself) {
  auto bob = login("bob", "e2e-secret");
  ASSERT_TRUE(bob);
  auto mod = login("Mod", "e2e-secret");
  ASSERT_TRUE(mod);
  Client& asker = *mod->client;

  // Who was bob: the fields of the who-was answer, as OperServ's line.
  asker.send(frame_bytes(205, "OperServ whowas bob"));
  const std::vector<Frame> whowas = asker.drain();
  ASSERT_EQ(whowas.size(), 1U) << ::testing::PrintToString(whowas);
  EXPECT_EQ(whowas[0].type, 205);
  EXPECT_TRUE(whowas[0].payload.starts_with("OperServ bob 16777343 e2e.example ")) << whowas[0];
  EXPECT_TRUE(whowas[0].payload.ends_with(" \"e2e client 1.0\"")) << whowas[0];
  // The client message itself is still answered with its own message.
  asker.send(frame_bytes(10121, "bob"));
  const std::vector<Frame> direct = asker.drain();
  ASSERT_EQ(direct.size(), 1U) << ::testing::PrintToString(direct);
  EXPECT_EQ(direct[0].type, 10121);
  EXPECT_EQ("OperServ " + direct[0].payload, whowas[0].payload);

  // The usage statistics: the one "stats: " line, no 10115 beside it.
  asker.send(frame_bytes(205, "OperServ stats"));
  const std::vector<Frame> stats = asker.drain();
  ASSERT_EQ(stats.size(), 1U) << ::testing::PrintToString(stats);
  EXPECT_EQ(stats[0].type, 205);
  EXPECT_TRUE(stats[0].payload.starts_with("OperServ stats: ")) << stats[0];
}

} // namespace
} // namespace kestrum::e2e
