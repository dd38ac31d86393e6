// The management lists and the registered-account endpoints through the real binary,
// with scripted OpenNap clients: paging the online users with their cursor, a login
// between two pages, a user logged in twice, and a friend, a level change and a
// deletion of a registered account. The administration listens on loopback without a
// password, as a fresh root does. The connected users the server-process page weighs a
// restart by are counted as the list shows them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace admin_management {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAliceHex = "0A0000000000400080000000000000A1";
constexpr std::string_view kBobHex = "0A0000000000400080000000000000B0";

// One administration request from the administrator's own machine.
std::string admin_request(unsigned short port, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  return admin_call(port, method, path, "", body);
}

std::string body_of(const std::string& answer) { return http_body(answer); }

std::string text_member(const std::string& body, const std::string& key) {
  return between(body, "\"" + key + "\":\"", '"');
}

class AdminManagementTest : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-management", [](unsigned short port) {
      return open_nap_settings_sql(port, "") + no_reconnect_cooldown_sql() +
             runtime_settings_sql({{"maxSessions", "160"}, {"maxConnectionsPerIp", "0"}}) +
             app_settings_row("multi_login", R"({"enabled":true})") +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql(std::string(kAliceHex), "Alice", 1) +
             registered_account_sql(std::string(kBobHex), "bob", 1);
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  std::string get(const std::string& path) { return admin_request(admin_port_, "GET", path); }

  // A login of `nick` on a fresh connection is answered, and not with the acceptance.
  void expect_login_refused(const std::string& nick) {
    Client again(port_);
    again.send(frame_bytes(2, nick + " x 0 \"e2e client 1.0\" 3"));
    const std::vector<Frame> answer = again.frames(1, 20s);
    ASSERT_FALSE(answer.empty()) << nick;
    EXPECT_NE(answer[0].type, 3) << answer[0];
  }

  unsigned short admin_port_ = 0;
};

TEST_F(AdminManagementTest, OnlineUsersPageWithTheirCursor) {
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(logged_in("Alice", "e2e-secret"));
  clients.push_back(logged_in("Alice", "e2e-secret"));
  for (int i = 0; i < 100; ++i) {
    clients.push_back(logged_in("user" + std::to_string(100 + i)));
  }

  const std::string first = get("/api/v1/admin/users/online?limit=100");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
  const std::string page = body_of(first);
  // The console user and 101 users, Alice's two terminals in one row.
  EXPECT_NE(page.find(R"("totalCount":102,)"), std::string::npos) << page;
  const std::size_t console = page.find(R"("levelName":"Console")");
  ASSERT_NE(console, std::string::npos) << page;
  // The console has no connection, so no address: not the unspecified one.
  const std::string console_row = page.substr(console, page.find('}', console) - console);
  EXPECT_NE(console_row.find(R"("ipAddress":null,)"), std::string::npos) << console_row;
  EXPECT_EQ(occurrences(page, R"("levelName":)"), 100u);
  const std::size_t alice = page.find(R"("name":"Alice")");
  ASSERT_NE(alice, std::string::npos) << page;
  EXPECT_NE(page.find(R"("terminalCount":2,"local":true)", alice), std::string::npos) << page;
  EXPECT_NE(page.find(R"("clientSoftware":"e2e client 1.0","reportedSpeed":"33.6")", alice),
            std::string::npos)
      << page;
  const std::string cursor = text_member(page, "nextCursor");
  ASSERT_EQ(cursor.size(), 104u) << page;
  // The figure a restart or shutdown is weighed by counts people, as the list does:
  // Alice once, the console not at all.
  EXPECT_EQ(body_of(get("/api/v1/admin/server-process")), R"({"connectedUsers":101})");

  const std::string second = body_of(get("/api/v1/admin/users/online?limit=100&cursor=" + cursor));
  EXPECT_EQ(occurrences(second, R"("levelName":)"), 2u) << second;
  EXPECT_NE(second.find(R"("nextCursor":null,"totalCount":102,)"), std::string::npos) << second;
  // Another query with the same cursor is refused; a login in between ends the cursor.
  EXPECT_EQ(body_of(get("/api/v1/admin/users/online?cursor=" + cursor)),
            R"({"error":"cursor_context_mismatch"})");
  clients.push_back(logged_in("latecomer"));
  EXPECT_EQ(body_of(get("/api/v1/admin/users/online?limit=100&cursor=" + cursor)),
            R"({"error":"expired_cursor"})");
}

TEST_F(AdminManagementTest, RegisteredAccountsFriendLevelAndDeletion) {
  const std::string listed = body_of(get("/api/v1/admin/users/registered?sort=username"));
  EXPECT_NE(listed.find(R"({"id":")" + std::string(kAliceHex) + R"(","username":"Alice",)"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"("totalCount":2,)"), std::string::npos) << listed;

  const std::string bob = "/api/v1/admin/users/registered/" + std::string(kBobHex);
  auto watcher = logged_in("bob", "e2e-secret");
  EXPECT_EQ(body_of(admin_request(admin_port_, "PUT", bob + "/friend")), R"({"isFriend":true})");
  EXPECT_EQ(body_of(admin_request(admin_port_, "PUT", bob + "/friend")), R"({"isFriend":true})");
  EXPECT_NE(body_of(get("/api/v1/admin/users/registered")).find(R"("isFriend":true)"),
            std::string::npos);

  EXPECT_EQ(body_of(admin_request(admin_port_, "PUT", bob + "/level", R"({"level":2})")),
            R"({"ok":true})");
  const std::string online = body_of(get("/api/v1/admin/users/online"));
  EXPECT_NE(online.find(R"("name":"bob","levelName":"Moderator","level":2)"), std::string::npos)
      << online;
  EXPECT_EQ(body_of(admin_request(admin_port_, "PUT", bob + "/level", R"({"level":5})")),
            R"({"error":"invalid_user_level"})");

  // Deleting an online user's account disconnects the user.
  EXPECT_EQ(body_of(admin_request(admin_port_, "DELETE", bob)), R"({"ok":true})");
  EXPECT_TRUE(watcher->closed_within(10s));
  EXPECT_EQ(body_of(admin_request(admin_port_, "DELETE", bob)),
            R"({"error":"registered_user_not_found"})");
  EXPECT_NE(body_of(get("/api/v1/admin/users/registered")).find(R"("totalCount":1,)"),
            std::string::npos);
}

// A path id that reads as no account's: a UUID nobody has is the neighbours' 404, a text
// that is no UUID at all the documented refusal of its form.
TEST_F(AdminManagementTest, APathIdOfNoAccountIsRefusedByItsForm) {
  const std::string nobody = "/api/v1/admin/users/registered/0A0000000000400080000000000000EE";
  struct Case {
    std::string method;
    std::string path;
    std::string status_line;
    std::string body_start;
  };
  const std::vector<Case> cases{
      {"DELETE", nobody, "HTTP/1.1 404 ", R"({"error":"registered_user_not_found"})"},
      {"PUT", nobody + "/friend", "HTTP/1.1 404 ", R"({"error":"registered_user_not_found"})"},
      {"DELETE", nobody + "/friend", "HTTP/1.1 404 ", R"({"error":"registered_user_not_found"})"},
      {"DELETE", "/api/v1/admin/users/registered/zzz", "HTTP/1.1 400 ",
       "Invalid URL: Cannot parse `id` with value `zzz`: UUID parsing failed: "},
      {"PUT", "/api/v1/admin/users/registered/bob/friend", "HTTP/1.1 400 ",
       "Invalid URL: Cannot parse `id` with value `bob`: UUID parsing failed: "},
      {"GET", "/api/v1/admin/users/zzz/points", "HTTP/1.1 400 ", R"({"error":"invalid_user_id"})"},
  };
  for (const Case& c : cases) {
    const std::string answer = admin_request(admin_port_, c.method, c.path);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.method << " " << c.path << ": " << answer;
    EXPECT_TRUE(body_of(answer).starts_with(c.body_start)) << c.method << " " << c.path << ": " << answer;
  }
  // Nothing was deleted.
  EXPECT_NE(body_of(get("/api/v1/admin/users/registered")).find(R"("totalCount":2,)"),
            std::string::npos);
}

TEST_F(AdminManagementTest, BansAddedAndLifted) {
  const std::string ban = R"({"username":"Mallory","durationSecs":0,"reason":"spam"})";
  const std::string added = admin_request(admin_port_, "POST", "/api/v1/admin/bans", ban);
  EXPECT_TRUE(added.starts_with("HTTP/1.1 201 ")) << added;
  EXPECT_EQ(body_of(admin_request(admin_port_, "POST", "/api/v1/admin/bans", ban)),
            R"({"error":"ban_exists"})");
  EXPECT_TRUE(
      admin_request(admin_port_, "POST", "/api/v1/admin/bans", R"({"ipAddress":"2001:db8::/64"})")
          .starts_with("HTTP/1.1 201 "));
  // A name no user can bear (over 50 bytes) is no target: nothing is stored.
  const std::string overlong = admin_request(admin_port_, "POST", "/api/v1/admin/bans",
                                             R"({"username":")" + std::string(51, 'm') + R"("})");
  EXPECT_TRUE(overlong.starts_with("HTTP/1.1 400 ")) << overlong;
  EXPECT_EQ(body_of(overlong), R"({"error":"invalid_ban_target"})");
  const std::string bans = body_of(get("/api/v1/admin/bans"));
  EXPECT_NE(bans.find(R"("totalCount":2,)"), std::string::npos) << bans;
  EXPECT_NE(bans.find(R"("reason":"spam")"), std::string::npos) << bans;

  // The ban refuses the next login of the name.
  Client refused(port_);
  refused.send(frame_bytes(2, "mallory x 0 \"e2e client 1.0\" 3"));
  const std::vector<Frame> answer = refused.frames(1, 20s);
  ASSERT_FALSE(answer.empty());
  EXPECT_NE(answer[0].type, 3) << answer[0];

  EXPECT_EQ(body_of(admin_request(admin_port_, "POST", "/api/v1/admin/bans/unban",
                                  R"({"username":"MALLORY"})")),
            R"({"ok":true})");
  EXPECT_EQ(body_of(admin_request(admin_port_, "POST", "/api/v1/admin/bans/unban",
                                  R"({"username":"mallory"})")),
            R"({"error":"ban_not_found"})");
  auto back = logged_in("Mallory");
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT count(*) FROM ban_entries"), "1");
}

TEST_F(AdminManagementTest, OnlineActionsOnScriptedClients) {
  const std::string path = "/api/v1/admin/users/online/actions";
  auto carol = logged_in("carol");
  auto dave = logged_in("dave");
  auto erin = logged_in("erin");
  (void)carol->until_quiet();

  // The muzzle reaches the user; the answer names users as they were sent.
  EXPECT_EQ(body_of(admin_request(admin_port_, "POST", path,
                                  R"({"action":"toggleMuzzle","names":["CAROL"]})")),
            R"({"results":[{"name":"CAROL","result":"ok"}]})");
  bool told = false;
  for (const Frame& frame : carol->drain()) {
    told = told || frame.payload.find("muzzled") != std::string::npos;
  }
  EXPECT_TRUE(told);

  EXPECT_EQ(
      body_of(admin_request(admin_port_, "POST", path,
                            R"({"action":"disconnect","names":["dave","nobody"]})")),
      R"({"results":[{"name":"dave","result":"ok"},{"name":"nobody","result":"not_found"}]})");
  EXPECT_TRUE(dave->closed_within(10s));

  // A ban by name disconnects, and the next login of the name is refused.
  EXPECT_EQ(body_of(admin_request(admin_port_, "POST", path,
                                  R"({"action":"idBan","names":["erin"],"reason":"spam"})")),
            R"({"results":[{"name":"erin","result":"ok"}]})");
  EXPECT_TRUE(erin->closed_within(10s));
  expect_login_refused("erin");
}

TEST_F(AdminManagementTest, AddressBanDisconnectsAndRefusesTheAddressUnderAnyName) {
  auto frank = logged_in("frank");
  (void)frank->until_quiet();
  EXPECT_EQ(body_of(admin_request(admin_port_, "POST", "/api/v1/admin/users/online/actions",
                                  R"({"action":"ipBan","names":["FRANK"],"reason":"spam"})")),
            R"({"results":[{"name":"FRANK","result":"ok"}]})");
  EXPECT_TRUE(frank->closed_within(10s));
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT count(*) FROM ban_entries"), "1");

  // Every client here comes from loopback: another name is refused as well.
  expect_login_refused("grace");
}

TEST_F(AdminManagementTest, CreatedAccountLogsInWithItsGeneratedPassword) {
  const std::string made = admin_request(admin_port_, "POST", "/api/v1/admin/users/registered",
                                         R"({"username":"Zora","password":"","level":2})");
  ASSERT_NE(made.find(" 201 "), std::string::npos) << made;
  const std::string password = text_member(body_of(made), "generatedPassword");
  ASSERT_EQ(password.size(), 12u) << made;
  auto zora = logged_in("zora", password);
  EXPECT_NE(body_of(get("/api/v1/admin/users/online")).find(R"("name":"zora")"), std::string::npos);
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT level FROM users WHERE username = 'Zora'"),
            "2");
}

// An account is created at User to Elite: Leech and Console are refused and store
// nothing (the page's form offers the same four levels).
TEST_F(AdminManagementTest, AccountsAreCreatedAtUserToEliteOnly) {
  for (const int level : {0, 1, 4, 5}) {
    SCOPED_TRACE(level);
    const std::string name = "level" + std::to_string(level);
    const std::string made =
        admin_request(admin_port_, "POST", "/api/v1/admin/users/registered",
                      R"({"username":")" + name + R"(","password":"pass-)" + name +
                          R"(","level":)" + std::to_string(level) + "}");
    const std::string stored = sqlite_query(
        root_ / "main.sqlite", "SELECT level FROM users WHERE username = '" + name + "'");
    if (level == 1 || level == 4) {
      EXPECT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;
      EXPECT_EQ(stored, std::to_string(level));
    } else {
      EXPECT_TRUE(made.starts_with("HTTP/1.1 400 ")) << made;
      EXPECT_EQ(body_of(made), R"({"error":"invalid_user_level"})");
      EXPECT_EQ(stored, "");
    }
  }
}

TEST_F(AdminManagementTest, RegisteredChannelsMadeByTheChannelCommands) {
  const std::string path = "/api/v1/admin/channels/registered";
  const std::string lounge =
      R"({"name":"lounge","topic":"Lounge talk","private":false,"minLevel":"user","memberLimit":5})";
  const std::string made = admin_request(admin_port_, "POST", path, lounge);
  ASSERT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made << server_->err_so_far();
  EXPECT_EQ(body_of(made), R"({"channel":"#lounge"})");
  EXPECT_EQ(body_of(admin_request(admin_port_, "POST", path, lounge)),
            R"({"error":"channel_exists"})");
  // A limit below 2 is refused before any command runs: no channel comes to be.
  EXPECT_EQ(body_of(admin_request(admin_port_, "POST", path,
                                  R"({"name":"tiny","topic":"","private":false,)"
                                  R"("minLevel":"user","memberLimit":1})")),
            R"({"error":"invalid_channel"})");
  EXPECT_EQ(body_of(admin_request(admin_port_, "DELETE", path, R"({"name":"#tiny"})")),
            R"({"error":"channel_not_found"})");
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT topic || '|' || member_limit || '|' || min_level FROM "
                         "registered_channels WHERE name = '#lounge'"),
            "Lounge talk|5|1");
  EXPECT_EQ(body_of(admin_request(admin_port_, "PUT", "/api/v1/admin/channels/%23LOUNGE/motd",
                                  R"({"motd":"Be nice here"})")),
            R"({"channel":"#lounge"})");

  // A member meets the topic and the message of the day, and sees the next topic change.
  auto carol = logged_in("carol");
  (void)carol->until_quiet();
  carol->send(frame_bytes(400, "#lounge"));
  const std::vector<Frame> joined = carol->drain();
  EXPECT_TRUE(any_payload_holds(joined, "Lounge talk")) << server_->err_so_far();
  EXPECT_TRUE(any_payload_holds(joined, "Be nice here"));
  EXPECT_EQ(body_of(admin_request(admin_port_, "PUT", path,
                                  R"({"name":"#lounge","topic":"Quiet now","private":false,)"
                                  R"("minLevel":"user","memberLimit":9})")),
            R"({"channel":"#lounge"})");
  EXPECT_TRUE(any_payload_holds(carol->drain(), "Quiet now"));
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT topic || '|' || member_limit || '|' || motd FROM "
                         "registered_channels WHERE name = '#lounge'"),
            "Quiet now|9|Be nice here");

  // A live channel that is not registered: changed live only, refused with anonymity,
  // registered by a POST.
  carol->send(frame_bytes(400, "#chat"));
  (void)carol->until_quiet();
  const std::string chat = R"({"name":"#chat","topic":"Chat","private":false,"minLevel":"user")";
  EXPECT_EQ(body_of(admin_request(admin_port_, "PUT", path, chat + "}")), R"({"channel":"#chat"})");
  EXPECT_EQ(body_of(admin_request(admin_port_, "PUT", path, chat + R"(,"anonymous":true})")),
            R"({"error":"invalid_channel"})");
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT count(*) FROM registered_channels WHERE name = '#chat'"),
            "0");
  EXPECT_EQ(body_of(admin_request(admin_port_, "POST", path, chat + "}")), R"({"channel":"#chat"})");
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT topic FROM registered_channels WHERE name = '#chat'"),
            "Chat");

  EXPECT_EQ(body_of(admin_request(admin_port_, "DELETE", path, R"({"name":"#LOUNGE"})")),
            R"({"channel":"#lounge"})");
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT count(*) FROM registered_channels WHERE name = '#lounge'"),
            "0");
  EXPECT_EQ(body_of(admin_request(admin_port_, "DELETE", path, R"({"name":"#lounge"})")),
            R"({"error":"channel_not_found"})");
  EXPECT_EQ(body_of(admin_request(admin_port_, "PUT", "/api/v1/admin/channels/%23lounge/motd",
                                  R"({"motd":"gone"})")),
            R"({"error":"channel_not_found"})");
}

// A topic or a message-of-the-day line whose join frame would not fit the payload limit
// is refused with its size, also one too long for any frame at all, and nothing is kept.
TEST_F(AdminManagementTest, ATopicOrMotdTooLongToSendIsRefusedWithItsSize) {
  const std::string path = "/api/v1/admin/channels/registered";
  for (const std::size_t length : {20000u, 70000u}) {
    SCOPED_TRACE(length);
    const std::string refused = admin_request(
        admin_port_, "POST", path,
        R"({"name":"#long","topic":")" + std::string(length, 'x') +
            R"(","private":false,"minLevel":"user"})");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused.substr(0, 200);
    EXPECT_EQ(body_of(refused), R"({"error":"payload_too_large","limit":8192,"size":)" +
                                    std::to_string(length + 6) + "}");
    EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                           "SELECT count(*) FROM registered_channels WHERE name = '#long'"),
              "0");
  }
  ASSERT_TRUE(admin_request(admin_port_, "POST", path,
                            R"({"name":"#long","topic":"","private":false,"minLevel":"user"})")
                  .starts_with("HTTP/1.1 201 "));
  for (const std::size_t length : {20000u, 70000u}) {
    SCOPED_TRACE(length);
    // Each line goes as "#long Server" and the line in double quotes.
    const std::string refused =
        admin_request(admin_port_, "PUT", "/api/v1/admin/channels/%23long/motd",
                      R"({"motd":"Welcome\n)" + std::string(length, 'y') + R"("})");
    EXPECT_EQ(body_of(refused), R"({"error":"payload_too_large","limit":8192,"size":)" +
                                    std::to_string(length + 15) + "}");
  }
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT count(*) FROM registered_channels WHERE motd LIKE '%yyy%'"),
            "0");
}

TEST_F(AdminManagementTest, RefusedWithoutAnAdministratorOrAntiForgeryHeader) {
  // A credential makes the loopback peer sign in like any other.
  const std::string set = admin_request(
      admin_port_, "PUT", "/api/v1/admin/settings/admin-access",
      R"({"exposure":"loopback","passwordEnabled":true,"username":"root","password":"pw-123456"})");
  ASSERT_TRUE(set.starts_with("HTTP/1.1 200 ")) << set;
  EXPECT_TRUE(get("/api/v1/admin/users/online").starts_with("HTTP/1.1 401 "));
  const std::string signed_in = admin_request(admin_port_, "POST", "/api/v1/auth/login",
                                              R"({"username":"root","password":"pw-123456"})");
  const std::string cookie = signed_in.substr(signed_in.find("kestrum_admin_session="));
  const std::string token = cookie.substr(0, cookie.find(';'));
  const std::string host = "127.0.0.1:" + std::to_string(admin_port_);
  const std::string request = "PUT /api/v1/admin/users/registered/" + std::string(kBobHex) +
                              "/friend HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                              "\r\nConnection: close\r\nCookie: " + token +
                              "\r\nContent-Length: 0\r\n\r\n";
  const std::string refused = http_exchange(admin_port_, request);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT count(*) FROM friend_accounts"), "0");
}

} // namespace
} // namespace admin_management
} // namespace kestrum::e2e
