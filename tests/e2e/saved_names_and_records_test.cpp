// Settings saved through the administration API of a real `serve` while clients are on,
// as the next request sees them: the display name reaches the greeting, whois, the server
// list, the pings and the channel operator notices at once, while the server host name
// (the name linked servers know this server by) waits for the next start, as the save's
// answer and the status document say until then; the Leech history switch governs the next
// Leech login; the status document shows the retention the maintenance keeps; and the
// statistics a client asks for count the console user.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace saved_names_and_records_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModHex = "5A000000000000000000000000000041";
constexpr std::string_view kAdaHex = "5A000000000000000000000000000045";
const std::vector<std::string> kLeechHexes = {"5A000000000000000000000000000042",
                                              "5A000000000000000000000000000043",
                                              "5A000000000000000000000000000044"};

class SavedNamesAndRecordsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("saved-names-and-records", [](unsigned short port) {
      std::string sql =
          open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
          runtime_settings_sql({{"retentionDays", "45"}, {"showOperators", "json('true')"}}) +
          registered_account_sql(std::string(kModHex), "Mod", 2) +
          registered_account_sql(std::string(kAdaHex), "Ada", 2);
      for (std::size_t i = 0; i < kLeechHexes.size(); ++i) {
        sql += registered_account_sql(kLeechHexes[i], "Leech" + std::to_string(i), 0);
      }
      return sql;
    });
    find_admin_port();
  }

  void find_admin_port() {
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  // Saves `body` on the settings page `name` under the revision a read of it shows.
  std::string save(const std::string& name, const std::string& body) {
    const std::string path = "/api/v1/admin/settings/" + name;
    const std::string page = admin_call(admin_port_, "GET", path);
    const std::size_t at = page.find(R"("revision":)");
    const std::size_t start = at == std::string::npos ? page.size() : at + 11;
    const std::string revision =
        page.substr(start, page.find_first_not_of("0123456789", start) - start);
    return admin_call(admin_port_, "PUT", path, "If-Match: \"" + revision + "\"\r\n", body);
  }

  // A new login's greeting: its acknowledgement (3) and its "server:" line (621).
  std::pair<std::string, std::string> greeting_of(const std::string& nick) {
    Client client(port_);
    client.send(frame_bytes(2, nick + " x 0 \"e2e client 1.0\" 3"));
    std::vector<Frame> frames = client.frames(1, 20s);
    for (Frame& frame : client.until_quiet()) {
      frames.push_back(std::move(frame));
    }
    std::pair<std::string, std::string> seen;
    for (const Frame& frame : frames) {
      if (frame.type == 3) {
        seen.first = frame.payload;
      } else if (frame.type == 621 && frame.payload.starts_with("server: ")) {
        seen.second = frame.payload;
      }
    }
    return seen;
  }

  // The names the status document shows: the one the server runs with and the saved one.
  std::pair<std::string, std::string> status_names() {
    const std::string status = http_body(admin_call(admin_port_, "GET", "/api/v1/status"));
    return {between(status, R"("serverName":)", ','),
            between(status, R"("savedServerName":)", '}')};
  }

  // The 404 lines `client` gets for `request` until it is quiet.
  static std::vector<std::string> notices_for(Client& client, const std::string& request) {
    client.send(request);
    std::vector<std::string> lines;
    for (const Frame& frame : client.drain()) {
      if (frame.type == 404) {
        lines.push_back(frame.payload);
      }
    }
    return lines;
  }

  // Whether the registered account of `id_hex` has a login recorded (its last-seen time).
  bool login_recorded(const std::string& id_hex) const {
    return sqlite_query(root_ / "main.sqlite",
                        "SELECT last_seen > 0 FROM user_link_sync WHERE user_id = X'" + id_hex +
                            "';") == "1";
  }

  unsigned short admin_port_ = 0;
};

TEST_F(SavedNamesAndRecordsEndToEnd, ASavedDisplayNameAppliesAtOnceAndTheHostNameAtTheNextStart) {
  {
    Client mod(port_);
    ASSERT_EQ(login_answer(mod, "Mod", "e2e-secret"), 3) << server_->err_so_far();
    Client alice(port_);
    ASSERT_EQ(login_answer(alice, "alice", "x"), 3) << server_->err_so_far();
    EXPECT_EQ(greeting_of("before"),
              (std::pair<std::string, std::string>{"anon@e2e.example", "server: e2e.example"}));

    EXPECT_EQ(status_names(),
              (std::pair<std::string, std::string>{R"("e2e.example")", R"("e2e.example")"}));
    const std::string saved =
        save("server-name", R"({"serverName":"renamed.example","displayName":" Hub One "})");
    ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
    EXPECT_NE(http_body(saved).find(R"("serverName":"renamed.example")"), std::string::npos)
        << saved;
    // The answer says that the host name waits for a restart, and so does the status,
    // which keeps the running name apart from the saved one.
    EXPECT_NE(http_body(saved).find(R"("restartRequired":true)"), std::string::npos) << saved;
    EXPECT_EQ(status_names(),
              (std::pair<std::string, std::string>{R"("e2e.example")", R"("renamed.example")"}));
    // A second save that leaves the host name as saved still waits for the restart.
    const std::string again =
        save("server-name", R"({"serverName":"renamed.example","displayName":"Hub One"})");
    EXPECT_NE(http_body(again).find(R"("restartRequired":true)"), std::string::npos) << again;

    // The next login is greeted under the new display name beside the name the server
    // started with.
    EXPECT_EQ(greeting_of("after"), (std::pair<std::string, std::string>{
                                        "anon@Hub_One", "server: e2e.example [Hub_One]"}));
    // A user already on sees it in its own whois...
    alice.send(frame_bytes(603, "alice"));
    const std::optional<Frame> whois = next_frame_where(
        alice, [](const Frame& frame) { return frame.type == 604; }, 10s);
    ASSERT_TRUE(whois.has_value());
    EXPECT_NE(whois->payload.find("Hub_One"), std::string::npos) << whois->payload;
    EXPECT_EQ(whois->payload.find("renamed.example"), std::string::npos) << whois->payload;
    // ...an operator in the server list, one name for the server throughout...
    const std::vector<std::string> routes = notices_for(mod, frame_bytes(8119, ""));
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ(routes[0], "e2e.example  \tHub_One");
    // ...and a ping names the server by the display name or by the name it runs under; the
    // saved host name is nobody here until the next start.
    const auto answer_to_ping = [&alice](const std::string& name) {
      alice.send(frame_bytes(750, name));
      return next_frame_where(
          alice, [](const Frame& frame) { return frame.type == 750 || frame.type == 404; }, 10s);
    };
    for (const std::string name : {"Hub_One", "e2e.example"}) {
      EXPECT_EQ(answer_to_ping(name), (Frame{750, name})) << name;
    }
    const std::optional<Frame> unknown = answer_to_ping("renamed.example");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->type, 404) << *unknown;
  }

  // From the next start on the server runs under the saved host name.
  ASSERT_NO_FATAL_FAILURE(restart_server());
  find_admin_port();
  EXPECT_EQ(status_names(),
            (std::pair<std::string, std::string>{R"("renamed.example")", R"("renamed.example")"}));
  EXPECT_EQ(greeting_of("restarted"), (std::pair<std::string, std::string>{
                                          "anon@Hub_One", "server: renamed.example [Hub_One]"}));
  Client again(port_);
  ASSERT_EQ(login_answer(again, "Mod", "e2e-secret"), 3) << server_->err_so_far();
  const std::vector<std::string> renamed = notices_for(again, frame_bytes(8119, ""));
  ASSERT_FALSE(renamed.empty());
  EXPECT_EQ(renamed[0], "renamed.example  \tHub_One");

  // A display name taken away again leaves the server name in the greeting at once; the
  // host name is the running one, so nothing waits for a restart.
  const std::string plain =
      save("server-name", R"({"serverName":"renamed.example","displayName":""})");
  ASSERT_TRUE(plain.starts_with("HTTP/1.1 200 ")) << plain;
  EXPECT_NE(http_body(plain).find(R"("restartRequired":false)"), std::string::npos) << plain;
  EXPECT_EQ(greeting_of("plain"), (std::pair<std::string, std::string>{"anon@renamed.example",
                                                                       "server: renamed.example"}));
}

// With "show operators" on, a Moderator who joins a channel is told, and so are its
// operators, that the server set the Moderator as operator: under the display name, as the
// greeting and whois name the server, and with the word "Server" once (it is the sender).
TEST_F(SavedNamesAndRecordsEndToEnd, ChannelOperatorNoticesNameTheServerByItsDisplayName) {
  const auto operator_notices = [](const std::vector<Frame>& frames) {
    std::vector<std::string> lines;
    for (const Frame& frame : frames) {
      if (frame.type == 403 &&
          frame.payload.find(" as operator on channel ") != std::string::npos) {
        lines.push_back(frame.payload);
      }
    }
    return lines;
  };
  struct Case {
    std::string display_name;
    std::string channel;
    std::string shown; // as the notices name the server
  };
  const std::vector<Case> cases = {{"", "#ops", "e2e.example"}, {"Hub One", "#staff", "Hub_One"}};
  Client mod(port_);
  ASSERT_EQ(login_answer(mod, "Mod", "e2e-secret"), 3) << server_->err_so_far();
  Client ada(port_);
  ASSERT_EQ(login_answer(ada, "Ada", "e2e-secret"), 3) << server_->err_so_far();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ASSERT_TRUE(save("server-name",
                     R"({"serverName":"e2e.example","displayName":")" + c.display_name + R"("})")
                    .starts_with("HTTP/1.1 200 "));
    const std::string on = " as operator on channel " + c.channel + ".";
    mod.send(frame_bytes(400, c.channel));
    EXPECT_EQ(operator_notices(mod.drain()),
              std::vector<std::string>{c.channel + " Server " + c.shown + " set you" + on});
    ada.send(frame_bytes(400, c.channel));
    EXPECT_EQ(operator_notices(ada.drain()),
              std::vector<std::string>{c.channel + " Server " + c.shown + " set you" + on});
    EXPECT_EQ(operator_notices(mod.until_quiet()),
              std::vector<std::string>{c.channel + " Server " + c.shown + " set Ada" + on});
  }
}

TEST_F(SavedNamesAndRecordsEndToEnd, TheLeechHistorySwitchGovernsTheNextLeechLogin) {
  // Off (the default): a Leech account's login leaves no visit behind.
  Client first(port_);
  ASSERT_EQ(login_answer(first, "Leech0", "e2e-secret"), 3) << server_->err_so_far();
  EXPECT_FALSE(login_recorded(kLeechHexes[0]));

  // Saved on: the next Leech login is recorded, the one already on is not.
  const std::string on = save("leech-history", R"({"enabled":true})");
  ASSERT_TRUE(on.starts_with("HTTP/1.1 200 ")) << on;
  Client second(port_);
  ASSERT_EQ(login_answer(second, "Leech1", "e2e-secret"), 3) << server_->err_so_far();
  EXPECT_TRUE(login_recorded(kLeechHexes[1]));
  EXPECT_FALSE(login_recorded(kLeechHexes[0]));

  // Saved off again: the next one leaves none.
  ASSERT_TRUE(save("leech-history", R"({"enabled":false})").starts_with("HTTP/1.1 200 "));
  Client third(port_);
  ASSERT_EQ(login_answer(third, "Leech2", "e2e-secret"), 3) << server_->err_so_far();
  EXPECT_FALSE(login_recorded(kLeechHexes[2]));
}

TEST_F(SavedNamesAndRecordsEndToEnd, TheStatusShowsTheRetentionTheMaintenanceKeeps) {
  const auto shown = [this] {
    return between(http_body(admin_call(admin_port_, "GET", "/api/v1/status")),
                   R"("retentionDays":)", ',');
  };
  // The stored value from the start, not the built-in 90...
  EXPECT_EQ(shown(), "45");
  // ...and a saved one from the next read on.
  const std::string saved = save("logging", R"({"retentionDays":30,"wallopServerBans":false})");
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  EXPECT_EQ(shown(), "30");
}

TEST_F(SavedNamesAndRecordsEndToEnd, TheStatisticsAClientAsksForCountTheConsoleUser) {
  Client alice(port_);
  ASSERT_EQ(login_answer(alice, "alice", "x"), 3) << server_->err_so_far();
  alice.send(frame_bytes(214, ""));
  const std::optional<Frame> stats = next_frame_where(
      alice, [](const Frame& frame) { return frame.type == 214; }, 10s);
  ASSERT_TRUE(stats.has_value());
  // One client and the console user; nothing shared.
  EXPECT_EQ(stats->payload, "2 0 0");
}

} // namespace
} // namespace saved_names_and_records_test
} // namespace kestrum::e2e
