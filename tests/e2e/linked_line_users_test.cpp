// A line of three real servers, a - b - c, and what a user's state looks like on each when
// links break and come back: the operators of a server that drops a link are told of every
// server that went with it, the members of a channel see a linked member part at the split
// as they see him join at the relink, a registered user is online once, and his transfer
// totals and points balance (an import's among them) are the same on every server.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/vantrel_install_files.hpp"

namespace kestrum::e2e {
namespace linked_line_users_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBossHex = "B0550000000000000000000000000195";
constexpr const char* kRitaHex = "0717A000000000000000000000000195";

// The transfer totals `server` stores for rita, "<downloads> <uploads>".
std::string stored_totals(const LinkedServer& server) {
  return sqlite_query(server.database(),
                      std::string("SELECT downloads || ' ' || uploads FROM user_link_sync WHERE "
                                  "user_id = X'") +
                          kRitaHex + "'");
}

// Waits until every one of `servers` stores `wanted` for rita (20 s); the totals of the
// first that does not, by name, else empty.
std::string totals_become(const std::vector<LinkedServer*>& servers, const std::string& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::string differing;
    for (const LinkedServer* server : servers) {
      if (const std::string stored = stored_totals(*server); stored != wanted) {
        differing = server->name + " stores " + stored;
        break;
      }
    }
    if (differing.empty()) {
      return differing;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const LinkedServer* server : servers) {
        differing += "; " + server->name + " " + stored_totals(*server);
      }
      return differing;
    }
    std::this_thread::sleep_for(50ms);
  }
}

class LinkedLineUsersEndToEnd : public NamedLineTest {
protected:
  // A login of `nick` on `server`, tried again while a busy machine leaves the first ones
  // unanswered.
  static Client logged_in(const LinkedServer& server, const std::string& nick,
                          const std::string& password = "x") {
    for (int attempt = 0; attempt < 50; ++attempt) {
      Client client(server.port);
      if (login_answer(client, nick, password) == 3) {
        return client;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << nick << " cannot log in on " << server.name << ":\n" << server.err();
    return Client(server.port);
  }

  // The line with rita and boss registered on every server (and `more`, SQL run on each),
  // a and b linked, b and c apart: b dials c only when its operator asks (link_b_to_c).
  void start_line_apart(const std::string& more = "") {
    a_ = &add_server("a.example", "AConsole");
    b_ = &add_server("b.example", "BConsole");
    c_ = &add_server("c.example", "CConsole");
    link(*a_, *b_);
    LinkRow asked;
    asked.auto_reconnect = false;
    link(*b_, *c_, asked);
    for (LinkedServer* server : {a_, b_, c_}) {
      sqlite_exec(server->database(), sealed_registered_account_sql(*server, kRitaHex, "rita", 1) +
                                          sealed_registered_account_sql(*server, kBossHex, "boss", 4) +
                                          more);
    }
    start(*c_);
    start(*b_);
    start(*a_);
    ASSERT_TRUE(wait_for_count(*a_, dialled_line(*b_), 1)) << a_->err();
  }

  // `boss`, an operator on b, links b to c.
  void link_b_to_c(Client& boss) {
    boss.send(frame_bytes(10100, "c.example:" + std::to_string(c_->port)));
    ASSERT_FALSE(frames_until_holding(boss, 404, "Linked to c.example.", 30s).empty()) << b_->err();
  }
};

TEST_F(LinkedLineUsersEndToEnd, ADisconnectTellsTheOperatorsOfEachServerBehindTheDroppedLink) {
  const std::vector<LinkedServer*> line = add_named_line(3);
  sqlite_exec(a_->database(), sealed_registered_account_sql(*a_, kBossHex, "boss", 4));
  ASSERT_NO_FATAL_FAILURE(start_from_far_end(line));
  Client boss = logged_in(*a_, "boss", "e2e-secret");
  (void)boss.until_quiet();

  boss.send(frame_bytes(10101, "b.example"));
  const std::string behind = "Disconnected from c.example (was linked thru b.example).";
  const std::vector<Frame> got = frames_until_holding_then_quiet(boss, 404, behind, 30s);
  EXPECT_EQ(count_holding(got, 404, behind), 1U) << testing::PrintToString(got) << a_->err();
}

TEST_F(LinkedLineUsersEndToEnd, MembersSeeALinkedMemberPartAtTheSplitAndJoinAtTheRelink) {
  struct Case {
    const char* what;
    int operator_on; // the server whose operator drops the link: 0 a, 1 b
    const char* peer;  // none: the server at `killed` is killed and started again
    int killed = -1;
    const char* bob_sees = nullptr; // whom the member on b sees part and join again
  };
  const std::vector<Case> cases = {
      {"the member's own link dropped", 0, "b.example", -1, "alice"},
      {"a link one hop away dropped", 1, "c.example", -1, "carol"},
      {"the middle server killed", 0, nullptr, 1},
      {"the member's server killed", 0, nullptr, 2, "carol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    servers_.clear();
    const std::vector<LinkedServer*> line = add_named_line(3);
    allow_channel_creation({a_, b_, c_});
    LinkedServer& op_server = c.operator_on == 0 ? *a_ : *b_;
    sqlite_exec(op_server.database(), sealed_registered_account_sql(op_server, kBossHex, "boss", 4));
    ASSERT_NO_FATAL_FAILURE(start_from_far_end(line));
    Client alice = logged_in(*a_, "alice");
    Client carol = logged_in(*c_, "carol");
    Client bob = logged_in(*b_, "bob");
    join_channel(alice, "#room");
    join_channel(carol, "#room");
    join_channel(bob, "#room");
    ASSERT_TRUE(members_become(alice, "#room", {"alice", "bob", "carol"})) << a_->err();
    ASSERT_TRUE(members_become(carol, "#room", {"alice", "bob", "carol"})) << c_->err();
    (void)alice.until_quiet();
    (void)carol.until_quiet();

    std::optional<Client> boss;
    if (c.peer != nullptr) {
      boss.emplace(logged_in(op_server, "boss", "e2e-secret"));
      boss->send(frame_bytes(10101, c.peer));
    } else {
      line[c.killed]->process->signal(SIGKILL);
      (void)line[c.killed]->process->wait();
      line[c.killed]->process.reset();
    }
    // The next part or join of `nick` that `watcher` sees in #room is of `type`.
    const auto sees = [](Client& watcher, std::uint16_t type, const std::string& nick) {
      const std::optional<Frame> next = next_frame_where(
          watcher,
          [&](const Frame& frame) {
            return (frame.type == 407 || frame.type == 406) &&
                   frame.payload.starts_with("#room " + nick + " ");
          },
          30s);
      return next && next->type == type
                 ? ::testing::AssertionSuccess()
                 : ::testing::AssertionFailure()
                       << "expected " << type << " of " << nick << ", got "
                       << (next ? testing::PrintToString(*next) : std::string("nothing"));
    };
    EXPECT_TRUE(sees(alice, 407, "carol")) << a_->err();
    if (c.killed != 2) {
      EXPECT_TRUE(sees(carol, 407, "alice")) << c_->err();
    }
    if (c.bob_sees != nullptr) {
      EXPECT_TRUE(sees(bob, 407, c.bob_sees)) << b_->err();
    }

    // The link comes back by itself: carol joins again.
    std::optional<Client> carol_again;
    if (c.peer == nullptr) {
      start(*line[c.killed]);
      if (c.killed == 2) {
        carol_again.emplace(logged_in(*c_, "carol"));
        join_channel(*carol_again, "#room");
      }
    }
    EXPECT_TRUE(sees(alice, 406, "carol")) << a_->err();
    if (c.killed != 2) {
      EXPECT_TRUE(sees(carol, 406, "alice")) << c_->err();
    }
    if (c.bob_sees != nullptr) {
      EXPECT_TRUE(sees(bob, 406, c.bob_sees)) << b_->err();
    }
    for (LinkedServer* server : line) {
      stop(*server);
    }
  }
}

// rita's transfers, made in sessions on one server after the other, add up once on every
// server: what a server takes from a departure it has seen before is not counted again.
TEST_F(LinkedLineUsersEndToEnd, TransferTotalsAreTheSameOnEveryServerAfterSessionsOnEach) {
  const std::vector<LinkedServer*> line = add_named_line(3);
  for (LinkedServer* server : line) {
    sqlite_exec(server->database(),
                sealed_registered_account_sql(*server, kRitaHex, "rita", 1) +
                    sealed_registered_account_sql(*server, kBossHex, "boss", 4));
  }
  ASSERT_NO_FATAL_FAILURE(start_from_far_end(line));

  // A session that reports `downloads` and `uploads` on `server` and then ends.
  const auto session = [](const LinkedServer& server, int downloads, int uploads) {
    Client rita = logged_in(server, "rita", "e2e-secret");
    std::string reports;
    for (int i = 0; i < downloads; ++i) {
      reports += frame_bytes(218, "");
    }
    for (int i = 0; i < uploads; ++i) {
      reports += frame_bytes(220, "");
    }
    rita.send(reports + frame_bytes(10203, ""));
    ASSERT_EQ(rita.frames(1, 10s).size(), 1U) << server.name;
  };
  ASSERT_NO_FATAL_FAILURE(session(*c_, 2, 0));
  EXPECT_EQ(totals_become(line, "2 0"), "");
  ASSERT_NO_FATAL_FAILURE(session(*a_, 0, 1));
  EXPECT_EQ(totals_become(line, "2 1"), "");

  // On b, in a session of hers, an operator reads her totals so far.
  {
    Client rita = logged_in(*b_, "rita", "e2e-secret");
    Client boss = logged_in(*b_, "boss", "e2e-secret");
    EXPECT_TRUE(whois_becomes(boss, "rita", "\"e2e client 1.0\" 2 1 ")) << b_->err();
    rita.send(frame_bytes(218, "") + frame_bytes(10203, ""));
    ASSERT_EQ(rita.frames(1, 10s).size(), 1U);
  }
  EXPECT_EQ(totals_become(line, "3 1"), "");
  ASSERT_NO_FATAL_FAILURE(session(*c_, 1, 1));
  EXPECT_EQ(totals_become(line, "4 2"), "");
}

// rita is online on a and on c while b and c are apart, and b links to c. With multi-login
// off one session keeps the name, the one that logged in first, wherever it is; the
// other is told and ended, and every server delivers to the one that stays. With
// multi-login on both stay, terminals of one user that every server finds.
TEST_F(LinkedLineUsersEndToEnd, ARegisteredUserOnlineOnBothSidesOfALinkUpIsOneUserAfterIt) {
  struct Case {
    const char* what;
    bool multi_login;
    bool first_on_a; // else on c
  };
  const std::vector<Case> cases = {
      {"multi-login off, first on the dialling side", false, true},
      {"multi-login off, first on the far side", false, false},
      {"multi-login on", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    servers_.clear();
    ASSERT_NO_FATAL_FAILURE(start_line_apart(
        no_chat_flood_sql() +
        app_settings_row("multi_login", c.multi_login ? R"({"enabled":true})" : R"({"enabled":false})")));

    LinkedServer& first_server = c.first_on_a ? *a_ : *c_;
    LinkedServer& later_server = c.first_on_a ? *c_ : *a_;
    Client first = logged_in(first_server, "rita", "e2e-secret");
    // Login times are whole seconds: the second login is a later one.
    std::this_thread::sleep_for(1100ms);
    Client later = logged_in(later_server, "rita", "e2e-secret");
    Client boss = logged_in(*b_, "boss", "e2e-secret");
    ASSERT_NO_FATAL_FAILURE(link_b_to_c(boss));

    if (!c.multi_login) {
      const std::optional<Frame> told = next_frame_where(
          later, [](const Frame& frame) { return frame.type == 404; }, 30s);
      ASSERT_TRUE(told.has_value()) << later_server.err();
      EXPECT_EQ(told->payload, "Another user with this name is online") << later_server.err();
      EXPECT_TRUE(later.closed_within(10s)) << later_server.err();
      EXPECT_TRUE(whois_becomes(boss, "rita", " " + first_server.name)) << b_->err();
    }
    // A line to her from a user of each server reaches her.
    std::vector<Client> writers;
    for (LinkedServer* server : {a_, b_, c_}) {
      const std::string writer_nick = std::string("w") + server->name[0];
      Client& writer = writers.emplace_back(logged_in(*server, writer_nick));
      EXPECT_TRUE(whois_becomes(writer, "rita", "")) << server->err();
      writer.send(frame_bytes(205, "rita hello from " + server->name));
      const Frame heard{205, writer_nick + " hello from " + server->name};
      std::vector<Client*> terminals{&first};
      if (c.multi_login) {
        terminals.push_back(&later);
      }
      bool reached = false;
      for (Client* terminal : terminals) {
        reached = reached ||
                  next_frame_where(*terminal, [&](const Frame& frame) { return frame == heard; }, 10s)
                      .has_value();
      }
      EXPECT_TRUE(reached) << heard << "\n" << server->err();
      EXPECT_EQ(count_holding(writer.until_quiet(), 404, "is not online"), 0U) << server->name;
    }
    EXPECT_TRUE(first.connected());
    for (LinkedServer* server : {a_, b_, c_}) {
      stop(*server);
    }
  }
}

// rita's points adjusted on c and then on a while b and c are apart: once b links to c,
// every server holds the balance of the change made last.
TEST_F(LinkedLineUsersEndToEnd, PointsChangedOnTwoServersApartEndEqualOnEveryServer) {
  for (const bool last_on_a : {true, false}) {
    SCOPED_TRACE(last_on_a ? "the last change on a" : "the last change on c");
    servers_.clear();
    ASSERT_NO_FATAL_FAILURE(start_line_apart(points_enabled_sql()));

    const std::string path = "/api/v1/admin/users/0717a000-0000-0000-0000-000000000195/points/adjustments";
    const auto adjust = [&](const LinkedServer& server, int delta) {
      const unsigned short admin = listening_port(server.err());
      const std::string answer = admin_call(admin, "POST", path, "",
                                            R"({"delta":)" + std::to_string(delta) + R"(,"reason":"e2e"})");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    };
    adjust(last_on_a ? *c_ : *a_, 10);
    std::this_thread::sleep_for(20ms); // the stored times are milliseconds
    adjust(last_on_a ? *a_ : *c_, 25);
    const std::string expected = "25";

    Client boss = logged_in(*b_, "boss", "e2e-secret");
    ASSERT_NO_FATAL_FAILURE(link_b_to_c(boss));
    const std::string balance = std::string("SELECT balance FROM point_accounts WHERE user_id = X'") +
                                kRitaHex + "'";
    for (const LinkedServer* server : {a_, b_, c_}) {
      EXPECT_TRUE(sqlite_answer_becomes(server->database(), balance, expected, 20s))
          << server->name << " holds " << sqlite_query(server->database(), balance);
    }
    for (LinkedServer* server : {a_, b_, c_}) {
      stop(*server);
    }
  }
}

// rita's transfers made in sessions on a and on c while b and c are apart: once b links to
// c, every server holds both.
TEST_F(LinkedLineUsersEndToEnd, TransfersMadeApartAreCountedOnEveryServerOnceLinked) {
  ASSERT_NO_FATAL_FAILURE(start_line_apart());
  for (const auto& [server, report] : {std::pair{c_, 218}, std::pair{a_, 220}}) {
    Client rita = logged_in(*server, "rita", "e2e-secret");
    rita.send(frame_bytes(static_cast<std::uint16_t>(report), "") +
              frame_bytes(static_cast<std::uint16_t>(report), "") + frame_bytes(10203, ""));
    ASSERT_EQ(rita.frames(1, 10s).size(), 1U) << server->name;
  }
  EXPECT_EQ(totals_become({c_}, "2 0"), "");
  EXPECT_EQ(totals_become({a_, b_}, "0 2"), "");

  Client boss = logged_in(*b_, "boss", "e2e-secret");
  ASSERT_NO_FATAL_FAILURE(link_b_to_c(boss));
  EXPECT_EQ(totals_become({a_, b_, c_}, "2 2"), "");
}

// An import on c of an earlier server's users file naming rita, whom every server holds
// already, with her password or another, made while the line is whole or while b and c
// are apart: the file's account, and the points balance it gives her, are hers on every
// server of the line.
TEST_F(LinkedLineUsersEndToEnd, AnImportNamingAHeldAccountGivesItsBalanceToEveryServer) {
  struct Case {
    const char* password;
    bool apart;
  };
  for (const Case& c : {Case{"rita-from-file", false}, Case{"e2e-secret", false},
                        Case{"rita-from-file", true}, Case{"e2e-secret", true}}) {
    SCOPED_TRACE(std::string(c.password) + (c.apart ? " apart" : " linked"));
    servers_.clear();
    ASSERT_NO_FATAL_FAILURE(start_line_apart(points_enabled_sql()));
    Client boss = logged_in(*b_, "boss", "e2e-secret");
    if (!c.apart) {
      ASSERT_NO_FATAL_FAILURE(link_b_to_c(boss));
    }
    const std::string balance =
        std::string("SELECT balance FROM point_accounts WHERE user_id = X'") + kRitaHex + "'";

    const std::filesystem::path install = c_->scratch / "install";
    write_installation(install, {"rita"}, c.password);
    const std::string started = start_users_import(listening_port(c_->err()), install);
    ASSERT_TRUE(started.starts_with("HTTP/1.1 202 ")) << started;
    // The file gives rita -50 points.
    ASSERT_TRUE(sqlite_answer_becomes(c_->database(), balance, "-50", 30s))
        << "c holds " << sqlite_query(c_->database(), balance) << "\n" << c_->err();
    if (c.apart) {
      ASSERT_NO_FATAL_FAILURE(link_b_to_c(boss));
    }
    for (const LinkedServer* server : {a_, b_}) {
      EXPECT_TRUE(sqlite_answer_becomes(server->database(), balance, "-50", 20s))
          << server->name << " holds " << sqlite_query(server->database(), balance) << "\n"
          << c_->err() << server->err();
    }
    Client rita = logged_in(*a_, "rita", c.password);
    EXPECT_TRUE(rita.connected()) << a_->err();
    for (LinkedServer* server : {a_, b_, c_}) {
      stop(*server);
    }
  }
}

} // namespace
} // namespace linked_line_users_test
} // namespace kestrum::e2e
