// What an operator sees of a real `serve` on loopback: ">server list" shows the stored
// linked servers to an Elite, ">admin blocked" names each session whose files the block
// list refused, the statistics peaks rise on every path that computes the figures (here
// the message of the day's) though nobody asks '>server stats', the message of the day
// counts the logins, transfers and searches '>server stats' counts and the most users
// online at once, the listener status lists the configured endpoints and not their IPv6
// twins, and a server that takes no links ends a legacy link opener at once.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// "第二ハブ" as the store keeps it (UTF-8) and as a CP932 session reads it.
const std::string kSecondHubUtf8 = "\xe7\xac\xac\xe4\xba\x8c\xe3\x83\x8f\xe3\x83\x96";
const std::string kSecondHubCp932 = "\x91\xe6\x93\xf1\x83\x6e\x83\x75";

class OperatorViewsEndToEnd : public OpenNapServerTest {
protected:
  // The server of most tests: an Elite "Boss" and an Admin "Adm", two stored linked servers
  // whose passwords this installation cannot open (so it runs without links and takes
  // none), users' blocked files kept (uncounted) and one block rule, "forbidden".
  void start_operator_server(const std::string& extra_sql = {}, const std::string& motd = "Welcome") {
    start_server("operator-views", [&extra_sql, &motd](unsigned short port) {
      return open_nap_settings_sql(port, motd) + no_reconnect_cooldown_sql() +
             runtime_settings_sql({{"blockAllowShare", "json('true')"}}) +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql("5A0000000000000000000000000000B1", "Boss", 4) +
             registered_account_sql("5A0000000000000000000000000000B2", "Adm", 3) +
             "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, "
             "remote_password_ciphertext, auth_mode, comment) VALUES "
             "('hub3.example', 7777, 0, randomblob(40), randomblob(40), 'password', ''),"
             "('hub2.example', 8888, 1, randomblob(40), randomblob(40), 'resolve', '" +
             kSecondHubUtf8 + "');" +
             "INSERT INTO filename_block_rules (sort_order, rule_text) VALUES (0, 'forbidden');" +
             extra_sql;
    });
  }

  // A client logged in and sitting in #ops, with its greeting read.
  Client operator_in_ops(const std::string& nick, const std::string& password = "e2e-secret") {
    Client client(port_);
    log_in_for_greeting(client, nick, password, 4, data_ports_.open());
    (void)client.until_quiet(); // a registered login's level notice
    join_channel(client, "#ops");
    (void)client.until_quiet();
    return client;
  }

  // The last line of the message of the day a new login of `nick` is greeted with (the
  // server's own lines come first).
  std::string motd_of(const std::string& nick) {
    Client client(port_);
    client.send(frame_bytes(2, nick + " x 0 \"e2e client 1.0\" 3"));
    const std::vector<std::string> lines = payloads_of(client.frames(4, 20s), 621);
    return lines.empty() ? std::string() : lines.back();
  }

  // The "Server" lines of #ops `client` gets for `line`, until `count` have come (or
  // until quiet when `count` is 0).
  static std::vector<std::string> server_lines(Client& client, const std::string& line,
                                               std::size_t count = 0) {
    client.send(frame_bytes(402, "#ops " + line));
    const std::string prefix = "#ops Server ";
    std::vector<std::string> texts;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && (count == 0 || texts.size() < count)) {
      const std::vector<Frame> frames = count == 0 ? client.drain() : client.frames(1, 1s);
      for (const Frame& frame : frames) {
        if (frame.type == 403 && frame.payload.starts_with(prefix)) {
          texts.push_back(frame.payload.substr(prefix.size()));
        }
      }
      if (count == 0) {
        break;
      }
    }
    return texts;
  }

  // Shares `files` (full paths, CP932) from `client`, which offered share-done, and waits
  // until its spool has written them.
  static void share(Client& client, const std::vector<std::string>& files) {
    std::string batch;
    for (const std::string& file : files) {
      batch += frame_bytes(100, "\"" + file + "\" 0123456789abcdef0123456789abcdef 4000000 128 44100 240");
    }
    client.send(batch);
    share_done(client);
  }

  LoopbackDataPorts data_ports_;
};

TEST_F(OperatorViewsEndToEnd, ServerListShowsTheStoredLinkedServersToAnElite) {
  start_operator_server();
  Client boss = operator_in_ops("Boss");
  Client adm = operator_in_ops("Adm");

  // One line per stored server in host-name order, the mode as its text, the comment in
  // the session's CP932.
  EXPECT_EQ(server_lines(boss, ">server list", 2),
            (std::vector<std::string>{
                "hub2.example:8888           \tResolve host name       \t" + kSecondHubCp932,
                "hub3.example:7777           \tCheck password       \t"}));
  EXPECT_EQ(server_lines(adm, ">server list"), std::vector<std::string>{"permission denied"});
}

TEST_F(OperatorViewsEndToEnd, BlockedNamesEachSessionWhoseFilesTheBlockListRefused) {
  start_operator_server();
  Client adm = operator_in_ops("Adm");
  Client alice(port_);
  offer_share_done(alice);
  log_in_for_greeting(alice, "alice", "x", 4, data_ports_.open());
  Client bob(port_);
  offer_share_done(bob);
  log_in_for_greeting(bob, "bob", "x", 4, data_ports_.open());
  share(alice, {"C:\\music\\forbidden song.mp3", "C:\\music\\song.mp3", "C:\\music\\old forbidden tune.mp3"});
  share(bob, {"C:\\music\\clean.mp3"});

  // The moderators' note (their allowance is off), alice's two refused files, the total.
  EXPECT_EQ(server_lines(adm, ">admin blocked", 3),
            (std::vector<std::string>{
                "Note: mods+ cannot share blocked files, so those files are not counted.",
                "User alice (127.0.0.1) tried to share 2 blocked files.", "Total: 2 items."}));
}

TEST_F(OperatorViewsEndToEnd, ThePeaksRiseOnEveryPathThatComputesTheFigures) {
  start_operator_server({}, "Files: $files_local$");
  Client alice(port_);
  offer_share_done(alice);
  log_in_for_greeting(alice, "alice", "x", 4, data_ports_.open());
  share(alice, {"C:\\music\\one.mp3", "C:\\music\\two.mp3", "C:\\music\\three.mp3"});
  // The greeting of a login computes the figures: three files now, then none.
  EXPECT_EQ(motd_of("bob"), "Files: 3");
  alice.send(frame_bytes(110, ""));
  share_done(alice);
  EXPECT_EQ(motd_of("carol"), "Files: 0");

  Client boss = operator_in_ops("Boss");
  const std::vector<std::string> stats = server_lines(boss, ">server stats", 17);
  ASSERT_EQ(stats.size(), 17U);
  EXPECT_NE(stats[1].find(" 0 files, "), std::string::npos) << stats[1];
  // The peak the greeting raised: the three files, here and over the network.
  EXPECT_EQ(stats[6], "Maximum files: 3 local, 3 network.");
}

// The message of the day's activity counts are those '>server stats' shows: the logins,
// the accepted transfers and the searches since the start.
TEST_F(OperatorViewsEndToEnd, TheMotdCountsTheConnectionsTransfersAndSearches) {
  start_operator_server({}, "c=$connections$ t=$transfers$ s=$searches$");
  Client alice(port_);
  offer_share_done(alice);
  log_in_for_greeting(alice, "alice", "x", 4, data_ports_.open());
  share(alice, {"C:\\music\\one.mp3"});
  Client bob(port_);
  log_in_for_greeting(bob, "bob", "x", 4, data_ports_.open());
  {
    Client carol(port_);
    log_in_for_greeting(carol, "carol", "x", 4, data_ports_.open());
  }
  Client boss = operator_in_ops("Boss");
  for (int search = 0; search < 2; ++search) {
    bob.send(frame_bytes(200, "FILENAME CONTAINS \"one\""));
    EXPECT_EQ(payloads_of(frames_until(bob, 202), 201).size(), 1U);
  }
  bob.send(frame_bytes(203, "alice \"C:\\music\\one.mp3\""));
  ASSERT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{607, "bob \"C:\\music\\one.mp3\" 3"}}));
  alice.send(frame_bytes(608, "bob \"C:\\music\\one.mp3\""));
  ASSERT_EQ(bob.frames(1, 10s).size(), 1U);

  const std::vector<std::string> stats = server_lines(boss, ">server stats", 17);
  ASSERT_EQ(stats.size(), 17U);
  EXPECT_EQ(stats[8], "4 connections, 1 transfers. ");
  EXPECT_TRUE(stats[9].starts_with("2 searches, ")) << stats[9];
  // bob asks for the message of the day until its counts have come (each count is
  // added as its step ends; a request within the post-login delay is not answered).
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (line != "c=4 t=1 s=2" && std::chrono::steady_clock::now() < deadline) {
    bob.send(frame_bytes(621, ""));
    const std::vector<std::string> lines = payloads_of(bob.frames(3, 10s), 621);
    line = lines.empty() ? std::string() : lines.back();
  }
  EXPECT_EQ(line, "c=4 t=1 s=2");
}

// The message of the day's peak is the most users online here at once, and it stays when
// users leave. A greeting is built before its login counts: the users it reads are the
// others (the console among them), and so is the peak it reads.
TEST_F(OperatorViewsEndToEnd, TheMotdPeakCountsTheMostUsersOnlineAtOnce) {
  start_operator_server({}, "u=$users$ m=$maxusers$ t=$maxusers_total$");
  // The last line of the greeting of `nick`, logged in on `client`.
  const auto greeting_motd = [](Client& client, const std::string& nick) {
    client.send(frame_bytes(2, nick + " x 0 \"e2e client 1.0\" 3"));
    const std::vector<std::string> lines = payloads_of(client.frames(4, 20s), 621);
    return lines.empty() ? std::string() : lines.back();
  };
  Client alice(port_);
  EXPECT_EQ(greeting_motd(alice, "alice"), "u=1 m=1 t=1") << "the console alone is a peak of one";
  EXPECT_EQ(motd_of("bob"), "u=2 m=2 t=2");
  ASSERT_TRUE(whois_becomes(alice, "bob", std::nullopt));
  {
    Client carol(port_);
    log_in_for_greeting(carol, "carol", "x", 4, 0);
    Client dave(port_);
    log_in_for_greeting(dave, "dave", "x", 4, 0);
    Client erin(port_);
    EXPECT_EQ(greeting_motd(erin, "erin"), "u=4 m=4 t=4");
    // erin's next request is answered once her login has counted her: five at once.
    EXPECT_TRUE(whois(erin, "alice"));
  }
  for (const char* gone : {"carol", "dave", "erin"}) {
    ASSERT_TRUE(whois_becomes(alice, gone, std::nullopt)) << gone;
  }
  EXPECT_EQ(motd_of("fred"), "u=2 m=5 t=5");
}

TEST_F(OperatorViewsEndToEnd, TheListenerStatusListsTheConfiguredEndpointsOnly) {
  start_operator_server(
      app_settings_row("network_ipv6", R"({"listenIpv6":true})") +
      "UPDATE app_settings SET json_value = json_set(json_value, '$.endpoints[0].address', "
      "'0.0.0.0') WHERE section = 'open_nap_listeners';");
  Client alice(port_);
  ASSERT_EQ(login_answer(alice, "alice", "x"), 3) << server_->err_so_far();
  const unsigned short admin_port = listening_port(server_->err_so_far());
  ASSERT_NE(admin_port, 0) << server_->err_so_far();

  const std::string status = http_body(http_exchange(
      admin_port,
      "GET /api/v1/status/open-nap-listeners HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // The IPv6 twin [::] of the port is served beside it, but only the configured endpoint
  // is listed.
  EXPECT_NE(status.find(R"("endpoints":[{"address":"0.0.0.0","port":)" + std::to_string(port_) +
                        R"(,"state":"listening","errorId":null}]})"),
            std::string::npos)
      << status;
}

TEST_F(OperatorViewsEndToEnd, AServerThatTakesNoLinksEndsALegacyOpenerAtOnce) {
  start_operator_server();
  // The login timeout is 20 s: the opener is not held for a login frame.
  Client opener(port_);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(send_and_expect_closed(opener, frame_bytes(920, "00"), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_TRUE(opener.frames(1, 0ms).empty());

  // A link login that does not parse ends as malformed, without a line of its own.
  Client broken(port_);
  ASSERT_NO_FATAL_FAILURE(send_and_expect_closed(broken, frame_bytes(8000, "x y"), 5s));
  Client alice(port_);
  EXPECT_EQ(login_answer(alice, "alice", "x"), 3);
  EXPECT_EQ(server_->err_so_far().find("LINK_LOGIN"), std::string::npos) << server_->err_so_far();
}

} // namespace
} // namespace kestrum::e2e
