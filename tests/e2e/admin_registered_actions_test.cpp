// The registered-user actions of the administration API against the real `serve`, which
// no other test sends: muzzle and cloak toggles of an account online and offline, a new
// level, bans by name and by last address, deletion of an account online and of one that
// is not there, and the requests the route refuses. Each action's answer per account,
// what the account's user and the operators are told, and what the stores hold after.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRegId = "5a000000-0000-0000-0000-000000000052";
constexpr const char* kAwayId = "5a000000-0000-0000-0000-000000000053";
constexpr const char* kMissingId = "5a000000-0000-0000-0000-0000000000ff";

class AdminRegisteredActionsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-registered-actions", [](unsigned short port) {
      return boss_without_cooldown_sql(port, "5A000000000000000000000000000051") +
             registered_account_sql("5A000000000000000000000000000052", "Reg", 1) +
             registered_account_sql("5A000000000000000000000000000053", "Away", 1);
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  // The action's answer body (empty for an answer other than 200) and its status line.
  std::string act(const std::string& document) {
    const std::string answer =
        admin_call(admin_port_, "POST", "/api/v1/admin/users/registered/actions", "", document);
    return answer.substr(0, answer.find("\r\n")) + " " + http_body(answer);
  }

  unsigned short admin_port_ = 0;
};

struct RegisteredActionCase {
  const char* what;
  std::string document;
  std::string answer;
  // What the Admin "Boss" and the user "Reg" are told (both online).
  std::vector<Frame> boss_told;
  std::vector<Frame> reg_told;
};

std::string result_of(const std::string& id, const std::string& result) {
  return R"({"id":")" + id + R"(","result":")" + result + R"("})";
}

std::string ok_answer(const std::string& results) {
  return "HTTP/1.1 200 OK {\"results\":[" + results + "]}";
}

TEST_F(AdminRegisteredActionsEndToEnd, EachActionAnswersPerAccountAndTellsWhomItConcerns) {
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  Client reg(port_);
  ASSERT_EQ(login_answer(reg, "Reg", "e2e-secret"), 3);
  (void)boss.until_quiet();
  (void)reg.until_quiet();
  const std::string reg_id(kRegId);
  const std::string away_id(kAwayId);
  const std::string missing_id(kMissingId);
  const std::string invalid = R"(HTTP/1.1 400 Bad Request {"error":"invalid_user_action"})";
  const std::vector<RegisteredActionCase> cases{
      {"muzzle of an online account",
       R"({"action":"toggleMuzzle","ids":[")" + reg_id + R"("]})",
       ok_answer(result_of(reg_id, "ok")),
       {{404, "Reg was muzzled by Admin"}},
       {{404, "You were muzzled: "}}},
      {"unmuzzle", R"({"action":"toggleMuzzle","ids":[")" + reg_id + R"("]})",
       ok_answer(result_of(reg_id, "ok")),
       {{404, "Reg was unmuzzled by Admin"}},
       {{404, "You were unmuzzled."}}},
      {"muzzle of an offline account", R"({"action":"toggleMuzzle","ids":[")" + away_id + R"("]})",
       ok_answer(result_of(away_id, "ok")),
       {{404, "Away was muzzled by Admin"}},
       {}},
      // A User has no cloak to toggle, online or not.
      {"cloak of a User", R"({"action":"toggleCloak","ids":[")" + reg_id + R"("]})",
       ok_answer(result_of(reg_id, "rejected")), {}, {}},
      {"cloak of an offline User", R"({"action":"toggleCloak","ids":[")" + away_id + R"("]})",
       ok_answer(result_of(away_id, "rejected")), {}, {}},
      {"a level above Elite", R"({"action":"setLevel","ids":[")" + reg_id + R"("],"level":9})",
       invalid, {}, {}},
      {"a level change without a level", R"({"action":"setLevel","ids":[")" + reg_id + R"("]})",
       invalid, {}, {}},
      {"an empty list of accounts", R"({"action":"delete","ids":[]})", invalid, {}, {}},
      {"a new level", R"({"action":"setLevel","ids":[")" + reg_id + R"("],"level":2})",
       ok_answer(result_of(reg_id, "ok")),
       {{404, "e2e.example set Reg to level 2 (Moderator)"}},
       {{404, "e2e.example set Reg to level 2 (Moderator)"}}},
      {"a ban of a name", R"({"action":"idBan","ids":[")" + away_id + R"("],"reason":"bye"})",
       ok_answer(result_of(away_id, "ok")),
       {{404, "<Admin> banned away!* for 31d 0h 0m 0s: bye"}},
       {{404, "<Admin> banned away!* for 31d 0h 0m 0s: bye"}}},
      // Away never logged in: there is no address to ban.
      {"a ban of an address never seen",
       R"({"action":"ipBan","ids":[")" + away_id + R"("],"reason":"bye"})",
       ok_answer(result_of(away_id, "rejected")), {}, {}},
      {"a ban of an account that is not there", R"({"action":"idBan","ids":[")" + missing_id + R"("]})",
       ok_answer(result_of(missing_id, "not_found")), {}, {}},
      {"deletion of one account there and one not",
       R"({"action":"delete","ids":[")" + away_id + R"(",")" + missing_id + R"("]})",
       ok_answer(result_of(away_id, "ok") + "," + result_of(missing_id, "not_found")),
       {{404, "Admin unregistered Away's account: "}},
       {{404, "Admin unregistered Away's account: "}}},
  };
  for (const RegisteredActionCase& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(act(row.document), row.answer);
    EXPECT_EQ(without_server_pushes(boss.until_quiet(500ms)), row.boss_told);
    EXPECT_EQ(without_server_pushes(reg.until_quiet(300ms)), row.reg_told);
  }

  // The address ban of an account seen online bans that address, with the name in the
  // reason; the deletion of an online account ends its session.
  EXPECT_EQ(act(R"({"action":"ipBan","ids":[")" + reg_id + R"("],"reason":"bye"})"),
            ok_answer(result_of(reg_id, "ok")));
  EXPECT_EQ(act(R"({"action":"delete","ids":[")" + reg_id + R"("]})"),
            ok_answer(result_of(reg_id, "ok")));
  EXPECT_TRUE(holds_frame(frames_until_holding(reg, 404, "You were killed.", 20s),
                          Frame{404, "You were killed."}));
  EXPECT_TRUE(reg.closed_within(10s));
  (void)boss.until_quiet();
  boss.send(frame_bytes(615, ""));
  const std::vector<Frame> bans = without_server_pushes(boss.drain());
  ASSERT_EQ(bans.size(), 3U) << ::testing::PrintToString(bans);
  EXPECT_TRUE(bans[0].payload.starts_with("away * \"bye\" ")) << bans[0];
  EXPECT_TRUE(bans[1].payload.starts_with("* 127.0.0.1 \"Reg: bye\" ")) << bans[1];
  EXPECT_EQ(bans[2], (Frame{615, ""}));
  const std::string listed = http_body(admin_call(admin_port_, "GET", "/api/v1/admin/users/registered", "", ""));
  EXPECT_EQ(occurrences(listed, "\"username\":"), 1U) << listed;
  EXPECT_NE(listed.find("\"username\":\"Boss\""), std::string::npos) << listed;
}

} // namespace
} // namespace kestrum::e2e
