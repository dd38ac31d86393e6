// Every action an access rule can take, against the real `serve`: each rule added through
// the administration API for a loopback address of its own, then a login from that
// address. One table says what the client sees (the first answer, whether it is asked
// for consent again, whether the server closes it) and what the server records; after
// each login a user who has been on since the start still gets an answer, and the
// server ends cleanly at the end: no action may take the server down with it.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRuleAdminPassword = "access rules pass 7";

// Consent on: a user who has not answered (or whose answer was cleared) is told this
// right after the greeting.
const Frame kAskedForConsent{205, "LoginIMBot Type I agree to LoginIMBot"};

// The registered users of the table, each with the password "e2e-secret", and each with
// an answered consent, as the unregistered nick "roamer" has.
struct RegisteredNick {
  const char* id_hex;
  const char* name;
};
const RegisteredNick kRuledAccounts[] = {
    {"5A0000000000000000000000000000A1", "Denied"},
    {"5A0000000000000000000000000000A2", "Careful"},
    {"5A0000000000000000000000000000A3", "Sloppy"},
    {"5A0000000000000000000000000000A4", "Asked"},
    {"5A0000000000000000000000000000A5", "Reflected"},
    {"5A0000000000000000000000000000A6", "Unruled"},
};

std::string ruled_server_sql(unsigned short port) {
  std::string sql = open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
                    runtime_settings_sql({{"consent", "json('{\"enabled\":true,\"acceptPhrase\":"
                                                      "\"I agree\",\"body\":\"Type {phrase} to "
                                                      "LoginIMBot\"}')"},
                                          {"enableMsgserv", "json('false')"}});
  const auto approved = [](std::string key) {
    return "INSERT INTO login_consent (subject_key, approved_at) VALUES (CAST('" + key +
           "' AS BLOB), CAST(strftime('%s', 'now') AS INTEGER));";
  };
  for (const RegisteredNick& account : kRuledAccounts) {
    sql += registered_account_sql(account.id_hex, account.name, 1);
    std::string key = account.name;
    for (char& c : key) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    sql += approved(key);
  }
  return sql + approved("roamer");
}

class AccessRuleLoginEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("access-rule-logins", ruled_server_sql);
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
    const std::string set = set_admin_password(admin_port_, kRuleAdminPassword);
    ASSERT_TRUE(set.starts_with("HTTP/1.1 200 ")) << set;
    const std::string signed_in = admin_sign_in(admin_port_, kRuleAdminPassword);
    ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 200 ")) << signed_in;
    session_ = admin_session_lines(signed_in);
  }

  std::string add_rule(const std::string& value, const std::string& action, bool enabled) {
    return admin_call(admin_port_, "POST", "/api/v1/admin/access-control/rules", session_,
                      R"({"value":")" + value + R"(","action":")" + action + R"(","enabled":)" +
                          (enabled ? "true" : "false") + "}");
  }

  unsigned short admin_port_ = 0;
  std::string session_;
};

// A login from `source`: the connection, and every frame it got until it was quiet.
struct LoginSeen {
  Client client;
  std::vector<Frame> frames;
};

LoginSeen log_in_from(unsigned short port, std::uint32_t source, const std::string& nick,
                      const std::string& password) {
  LoginSeen seen{Client::from(port, source), {}};
  if (!seen.client.connected()) {
    ADD_FAILURE() << "no connection from the source address";
    return seen;
  }
  seen.client.send(frame_bytes(2, nick + " " + password + " 0 \"e2e client 1.0\" 3"));
  seen.frames = seen.client.drain(600ms, 20s);
  return seen;
}

TEST_F(AccessRuleLoginEndToEnd, EveryActionMeetsALoginFromItsAddressAndTheServerStaysUp) {
  // On since before any rule: answers the consent phrase, then must keep being answered.
  Client watcher(port_);
  ASSERT_EQ(login_answer(watcher, "watcher", "x"), 3) << server_->err_so_far();
  watcher.send(frame_bytes(205, "LoginIMBot I agree"));
  const auto still_answered = [&] {
    watcher.send(frame_bytes(205, "nobody x"));
    return watcher.frames(1, 10s) == std::vector<Frame>{{404, "user nobody is not online"}};
  };
  ASSERT_TRUE(still_answered()) << server_->err_so_far();

  const Frame refused{0, "Invalid user name or password"};
  struct Case {
    std::string action;
    bool enabled;
    std::uint32_t source; // the rule's value and the login's address
    std::string nick;
    std::string password;
    std::optional<Frame> refusal; // none: the login is accepted (first frame 3)
    bool asked_for_consent;       // the consent notice follows the greeting
    std::string stored_check;     // SQL whose answer must become `stored_answer`
    std::string stored_answer;
  };
  const std::string consent_of = "SELECT count(*) FROM login_consent WHERE approved_at IS NOT NULL "
                                 "AND subject_key = CAST('";
  const std::vector<Case> cases{
      {"deny-always", true, 0x7f00000b, "Denied", "e2e-secret", refused, false, "", ""},
      {"deny-always", false, 0x7f00000c, "Unruled", "e2e-secret", std::nullopt, false, "", ""},
      {"deny-bad-auth", true, 0x7f00000d, "Careful", "e2e-secret", std::nullopt, false, "", ""},
      {"deny-bad-auth", true, 0x7f00000d, "Sloppy", "wrong-secret", refused, false, "", ""},
      {"deny-bad-auth", true, 0x7f00000d, "stranger", "x", refused, false, "", ""},
      {"clear-consent", true, 0x7f000005, "Asked", "e2e-secret", std::nullopt, true,
       consent_of + "asked' AS BLOB)", "0"},
      {"clear-consent", true, 0x7f000005, "roamer", "x", std::nullopt, true,
       consent_of + "roamer' AS BLOB)", "0"},
      // The ban is recorded before the login is decided, so the login meets it at once.
      {"reflect-ban", true, 0x7f00000e, "Reflected", "e2e-secret",
       Frame{0, "You are banned: access restriction rule"}, false,
       "SELECT count(*) FROM ban_entries WHERE ip_address = '127.0.0.14'", "1"},
  };
  std::vector<std::string> added;
  for (const Case& c : cases) {
    const std::string value = "127.0.0." + std::to_string(c.source & 0xff);
    SCOPED_TRACE(c.action + (c.enabled ? "" : " (disabled)") + " " + value + " " + c.nick);
    const std::string rule = value + "/" + c.action + (c.enabled ? "" : "/off");
    if (std::find(added.begin(), added.end(), rule) == added.end()) {
      const std::string answer = add_rule(value, c.action, c.enabled);
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
      added.push_back(rule);
    }

    LoginSeen seen = log_in_from(port_, c.source, c.nick, c.password);
    ASSERT_FALSE(seen.frames.empty()) << "no answer; the server's output:\n"
                                      << server_->err_so_far();
    if (c.refusal) {
      EXPECT_EQ(seen.frames, std::vector<Frame>{*c.refusal});
      EXPECT_TRUE(seen.client.closed_within(10s));
    } else {
      EXPECT_EQ(seen.frames.front().type, 3) << seen.frames.front();
      EXPECT_FALSE(seen.client.closed_within(100ms));
      const auto is_notice = [](const Frame& frame) { return frame == kAskedForConsent; };
      const bool asked_at_once = std::ranges::any_of(seen.frames, is_notice);
      if (c.asked_for_consent) {
        EXPECT_TRUE(asked_at_once || next_frame_where(seen.client, is_notice, 10s));
      } else {
        EXPECT_FALSE(asked_at_once);
      }
    }
    if (!c.stored_check.empty()) {
      EXPECT_TRUE(
          sqlite_answer_becomes(root_ / "main.sqlite", c.stored_check, c.stored_answer, 10s))
          << sqlite_query(root_ / "main.sqlite", c.stored_check);
    }
    ASSERT_TRUE(still_answered()) << server_->err_so_far();
  }
}

} // namespace
} // namespace kestrum::e2e
