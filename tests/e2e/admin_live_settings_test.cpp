// Settings saved through the administration API while clients are on, against the real
// `serve`: the next request after the save follows the new value, with no restart and no
// join or part in between. Consent switched on records a user's reply to the consent
// pseudo-user and holds back a pending user's searches, and switched off serves them
// again; a lowered channel message byte limit cuts the next line of a channel whose
// members are already in; hub mode without remote users refuses the next User login and
// admits it again once switched off; the redirect switch decides whether the next
// cooldown refusal carries the linked server to go to; "show operators" switched on
// announces the next Moderator who joins a channel as its operator.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace admin_live_settings {
namespace {

using namespace std::chrono_literals;

// The digits after "revision": in an answer.
std::string revision_in(const std::string& answer) {
  const std::string key = R"("revision":)";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + key.size();
  return answer.substr(start, answer.find_first_not_of("0123456789", start) - start);
}

// A server on loopback without the reconnect cooldown (refused logins are part of the
// tests) and without MsgServ (a message to a user who is not online is answered so at
// once), whose users may open channels and search often; "Mod" is a registered
// Moderator. The administration API is called from loopback, admitted without a session.
class AdminLiveSettingsEndToEnd : public OpenNapServerTest {
protected:
  void start(const std::string& name, const std::string& extra_sql = "") {
    start_server(name, [&](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             runtime_settings_sql({{"enableMsgserv", "json('false')"}}) + repeated_searches_sql() +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql("5A000000000000000000000000000051", "Mod", 2) + extra_sql;
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  std::string page(const std::string& name) {
    return admin_call(admin_port_, "GET", "/api/v1/admin/settings/" + name);
  }
  // Saves settings page `name` under the revision its read shows; the whole answer.
  std::string save(const std::string& name, const std::string& body) {
    return admin_call(admin_port_, "PUT", "/api/v1/admin/settings/" + name,
                      "If-Match: \"" + revision_in(page(name)) + "\"\r\n", body);
  }

  // Logs `nick` in with a data port that answers the server's probe and reads the four
  // frames of the greeting; what may follow it (the consent notice) is left to read.
  void log_in(Client& client, const std::string& nick, const std::string& password = "anything") {
    log_in_for_greeting(client, nick, password, 4, data_ports_.open());
  }

  // The answer to a search for "song": its frames up to the end (202).
  static std::vector<Frame> search(Client& client) {
    client.send(frame_bytes(200, "FILENAME CONTAINS \"song\""));
    return frames_until(client, 202);
  }

  unsigned short admin_port_ = 0;
  LoopbackDataPorts data_ports_;
};

// The consent page with consent on or off, an English phrase and body.
std::string consent_page(bool enabled) {
  return std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
         R"(,"body":"Type {phrase} to LoginIMBot","acceptPhrase":"I agree","chatBlock":true,)"
         R"("transferBlock":false,"mistypeBanEnabled":true,"mistypeBanAttempts":9,)"
         R"("mistypeBanHours":24,"retentionDays":7})";
}

TEST_F(AdminLiveSettingsEndToEnd, ConsentSavedWhileUsersAreOnGatesTheirNextRequests) {
  start("admin-live-consent");
  Client alice(port_);
  offer_share_done(alice);
  log_in(alice, "alice");
  alice.send(frame_bytes(100, "\"C:\\music\\song.mp3\" 0123456789abcdef0123456789abcdef 123456 "
                              "128 44100 300"));
  share_done(alice);
  Client carol(port_);
  log_in(carol, "carol");
  ASSERT_EQ(payloads_of(search(carol), 201).size(), 1U);

  const std::string on = save("consent", consent_page(true));
  ASSERT_TRUE(on.starts_with("HTTP/1.1 200 ")) << on;
  // Carol, on since before, now owes consent: her search ends at once, empty.
  EXPECT_EQ(search(carol), (std::vector<Frame>{{202, ""}}));
  // Her reply to the pseudo-user is recorded, not answered as a message to nobody.
  carol.send(frame_bytes(205, "LoginIMBot I agree"));
  carol.send(frame_bytes(205, "nobody x"));
  EXPECT_EQ(carol.frames(1, 10s), (std::vector<Frame>{{404, "user nobody is not online"}}));
  const std::string approved = "SELECT count(*) FROM login_consent WHERE subject_key = "
                               "CAST('carol' AS BLOB) AND approved_at IS NOT NULL";
  EXPECT_TRUE(sqlite_answer_becomes(root_ / "main.sqlite", approved, "1", 10s))
      << sqlite_query(root_ / "main.sqlite", approved);
  EXPECT_EQ(payloads_of(search(carol), 201).size(), 1U);

  // A user who logs in now is asked, and held back until consent is switched off.
  Client dave(port_);
  log_in(dave, "dave");
  EXPECT_EQ(dave.frames(1, 10s), (std::vector<Frame>{{205, "LoginIMBot Type I agree to LoginIMBot"}}));
  EXPECT_EQ(search(dave), (std::vector<Frame>{{202, ""}}));
  const std::string off = save("consent", consent_page(false));
  ASSERT_TRUE(off.starts_with("HTTP/1.1 200 ")) << off;
  EXPECT_EQ(payloads_of(search(dave), 201).size(), 1U);
  // Off, a message to the pseudo-user is an ordinary message again.
  dave.send(frame_bytes(205, "LoginIMBot I agree"));
  EXPECT_EQ(dave.frames(1, 10s), (std::vector<Frame>{{404, "user LoginIMBot is not online"}}));
}

TEST_F(AdminLiveSettingsEndToEnd, AChannelByteLimitSavedWhileMembersTalkCutsTheNextLine) {
  start("admin-live-channel-limit");
  Client alice(port_);
  log_in(alice, "alice");
  Client bob(port_);
  log_in(bob, "bob");
  join_channel(alice, "#talk");
  join_channel(bob, "#talk");
  (void)alice.until_quiet();
  const auto bob_hears = [&](const std::string& text) {
    return next_frame_where(bob, [](const Frame& frame) { return frame.type == 403; }, 10s)
        .value_or(Frame{})
        .payload == "#talk alice " + text;
  };
  alice.send(frame_bytes(402, "#talk 0123456789abcdef"));
  EXPECT_TRUE(bob_hears("0123456789abcdef"));

  // The channel page as read, with the byte limit lowered to 10.
  std::string body = http_body(page("channel"));
  const std::size_t revision_at = body.find(R"("revision":)");
  ASSERT_NE(revision_at, std::string::npos) << body;
  body.erase(revision_at, body.find(',', revision_at) + 1 - revision_at);
  const std::string limit = R"("channelMessageByteLimit":)";
  const std::size_t at = body.find(limit);
  ASSERT_NE(at, std::string::npos) << body;
  body.replace(at + limit.size(), body.find_first_of(",}", at) - at - limit.size(), "10");
  const std::string saved = save("channel", body);
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  EXPECT_NE(saved.find(R"("channelMessageByteLimit":10)"), std::string::npos) << saved;

  // Nobody joined or left since: the next line is cut to ten bytes.
  alice.send(frame_bytes(402, "#talk 0123456789abcdef"));
  EXPECT_TRUE(bob_hears("0123456789"));
  // An emote's words are held to the same limit, and it keeps both its quotes.
  alice.send(frame_bytes(824, "#talk \"waves at everyone\""));
  const std::string emote =
      next_frame_where(bob, [](const Frame& frame) { return frame.type == 824; }, 10s)
          .value_or(Frame{})
          .payload;
  EXPECT_EQ(emote, "#talk alice \"waves at e\"");
}

// The channel page as read, with `field` set to `value` and the revision left out.
std::string channel_page_with(const std::string& read, const std::string& field,
                              const std::string& value) {
  std::string body = http_body(read);
  const std::size_t revision_at = body.find(R"("revision":)");
  if (revision_at != std::string::npos) {
    body.erase(revision_at, body.find(',', revision_at) + 1 - revision_at);
  }
  const std::string key = "\"" + field + "\":";
  const std::size_t at = body.find(key);
  if (at != std::string::npos) {
    body.replace(at + key.size(), body.find_first_of(",}", at) - at - key.size(), value);
  }
  return body;
}

// "Show operators" announces a Moderator who joins a channel as its operator, to the
// Moderator and to the channel's other operators, from the next join after the save.
TEST_F(AdminLiveSettingsEndToEnd, ShowOperatorsSavedWhileTheServerRunsAnnouncesTheNextStaffJoin) {
  start("admin-live-show-operators",
        registered_account_sql("5A000000000000000000000000000052", "Ada", 2));
  Client mod(port_);
  log_in(mod, "Mod", "e2e-secret");
  Client ada(port_);
  log_in(ada, "Ada", "e2e-secret");
  (void)mod.until_quiet();
  (void)ada.until_quiet();
  join_channel(mod, "#ops");
  const auto notices = [](const std::vector<Frame>& frames) {
    std::vector<std::string> texts;
    for (const Frame& frame : frames) {
      if (frame.type == 403 && frame.payload.find(" as operator on channel #ops") != std::string::npos) {
        texts.push_back(frame.payload);
      }
    }
    return texts;
  };

  // Off (the default): Ada's join is announced to nobody as an operator's.
  ada.send(frame_bytes(400, "#ops"));
  EXPECT_TRUE(notices(ada.drain()).empty());
  EXPECT_TRUE(notices(mod.until_quiet()).empty());
  ada.send(frame_bytes(401, "#ops"));
  (void)ada.until_quiet();
  (void)mod.until_quiet();

  const std::string saved = save("channel", channel_page_with(page("channel"), "showOperators", "true"));
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  EXPECT_NE(saved.find(R"("showOperators":true)"), std::string::npos) << saved;

  ada.send(frame_bytes(400, "#ops"));
  const std::vector<std::string> own = notices(ada.drain());
  ASSERT_EQ(own.size(), 1U) << server_->err_so_far();
  EXPECT_NE(own[0].find("set you as operator on channel #ops."), std::string::npos) << own[0];
  const std::vector<std::string> others = notices(mod.until_quiet());
  ASSERT_EQ(others.size(), 1U);
  EXPECT_NE(others[0].find("set Ada as operator on channel #ops."), std::string::npos) << others[0];
}

// The link settings of a server that admits operators only: hub mode on, remote users
// not accepted.
std::string link_settings(bool hub_only) {
  return std::string(R"({"hubMode":)") + (hub_only ? "true" : "false") +
         R"(,"syncBans":true,"syncRegistered":true,"acceptRemoteUsers":)" +
         (hub_only ? "false" : "true") + "}";
}

TEST_F(AdminLiveSettingsEndToEnd, HubModeSavedWhileTheServerRunsDecidesTheNextLogin) {
  // Started admitting operators only.
  start("admin-live-hub-mode",
        "UPDATE server_link_settings SET hub_mode = 1, accept_remote_users = 0 WHERE id = 1;");
  const auto admitted = [&](const std::string& nick, const std::string& password) {
    Client client(port_);
    return login_answer(client, nick, password) == 3;
  };
  EXPECT_FALSE(admitted("walt", "anything"));
  EXPECT_TRUE(admitted("Mod", "e2e-secret"));

  const auto put = [&](bool hub_only) {
    return admin_call(admin_port_, "PUT", "/api/v1/admin/link-settings", "", link_settings(hub_only));
  };
  const std::string off = put(false);
  ASSERT_TRUE(off.starts_with("HTTP/1.1 200 ")) << off;
  EXPECT_TRUE(admitted("walt", "anything")) << server_->err_so_far();

  const std::string on = put(true);
  ASSERT_TRUE(on.starts_with("HTTP/1.1 200 ")) << on;
  EXPECT_FALSE(admitted("wendy", "anything"));
  EXPECT_TRUE(admitted("Mod", "e2e-secret"));
}

// North dials south; south has room for a hundred users, so north may send reconnecting
// clients there. North keeps the reconnect cooldown of a fresh root.
class AdminLiveRedirectEndToEnd : public LinkedServersTest {};

TEST_F(AdminLiveRedirectEndToEnd, TheRedirectSwitchDecidesTheNextCooldownRefusal) {
  LinkedServer& north = add_server("north.example", "NorthConsole");
  LinkedServer& south = add_server("south.example", "SouthConsole");
  sqlite_exec(south.database(), runtime_settings_sql({{"maxSessions", "100"}}));
  link(north, south);
  start(south);
  start(north);
  ASSERT_TRUE(wait_for_count(north, dialled_line(south), 1)) << north.err();
  const unsigned short admin = listening_port(north.err());
  ASSERT_NE(admin, 0) << north.err();

  // A refused login (a reserved name) starts the cooldown of the address; every login
  // from it is refused for now, which keeps it cooling down.
  {
    Client reserved(north.port);
    ASSERT_NE(login_answer(reserved, "NickServ", "anything"), 3);
  }
  const auto refusal = [&] {
    Client client(north.port);
    client.send(frame_bytes(2, "walt anything 0 \"e2e client 1.0\" 3"));
    return client.drain();
  };
  const Frame redirect{821, "south.example " + std::to_string(south.port)};
  const std::vector<Frame> plain = refusal();
  ASSERT_FALSE(plain.empty());
  EXPECT_NE(plain.back().payload.find("reconnecting too fast"), std::string::npos)
      << ::testing::PrintToString(plain);
  EXPECT_FALSE(holds_frame(plain, redirect)) << ::testing::PrintToString(plain);

  const auto put = [&](bool enabled) {
    const std::string shown =
        revision_in(admin_call(admin, "GET", "/api/v1/admin/settings/redirect"));
    return admin_call(admin, "PUT", "/api/v1/admin/settings/redirect",
                      "If-Match: \"" + shown + "\"\r\n",
                      std::string(R"({"redirectEnabled":)") + (enabled ? "true" : "false") +
                          R"(,"redirectPorts":[]})");
  };
  const std::string on = put(true);
  ASSERT_TRUE(on.starts_with("HTTP/1.1 200 ")) << on;
  // South's figures reach north with the link's sync; until they have, south is no
  // candidate yet.
  std::vector<Frame> sent;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!holds_frame(sent, redirect) && std::chrono::steady_clock::now() < deadline) {
    sent = refusal();
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), redirect) << ::testing::PrintToString(sent);
  EXPECT_NE(sent.back().payload.find("reconnecting too fast"), std::string::npos)
      << ::testing::PrintToString(sent);

  const std::string off = put(false);
  ASSERT_TRUE(off.starts_with("HTTP/1.1 200 ")) << off;
  const std::vector<Frame> after = refusal();
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(holds_frame(after, redirect)) << ::testing::PrintToString(after);
}

} // namespace
} // namespace admin_live_settings
} // namespace kestrum::e2e
