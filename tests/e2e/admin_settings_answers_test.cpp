// What a script written from docs/ADMIN-API.md meets on the settings pages of the real
// `serve` beyond a plain save: the refusals of the pages that answer otherwise than the
// rest (the meta ports, an oversized body), the mail relay a fresh server has not set,
// a linked server's port change, a page that flags a stored secret sent back as read, and
// pages saved at the same moment.

#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

class AdminSettingsAnswersEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-settings-answers",
                 [](unsigned short port) { return open_nap_settings_sql(port, "Welcome"); });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  std::string read(const std::string& path) {
    return http_body(admin_call(admin_port_, "GET", path));
  }
  // The settings page's revision as a read shows it.
  std::string revision(const std::string& page) {
    return revision_in(read("/api/v1/admin/settings/" + page));
  }
  std::string save(const std::string& page, const std::string& body, const std::string& shown) {
    return admin_call(admin_port_, "PUT", "/api/v1/admin/settings/" + page,
                      "If-Match: \"" + shown + "\"\r\n", body);
  }

  unsigned short admin_port_ = 0;
};

TEST_F(AdminSettingsAnswersEndToEnd, RefusalsAnswerAsTheDocumentSays) {
  const std::string linked = "/api/v1/admin/linked-servers";
  const std::string added = admin_call(
      admin_port_, "POST", linked, "",
      R"({"hostname":"peer.example","port":8888,"enabled":false,"password":"link pass"})");
  ASSERT_TRUE(added.starts_with("HTTP/1.1 201 ")) << added;

  struct Case {
    std::string what;
    std::string method;
    std::string path;
    std::string body;
    bool if_match = false; // the revision the page's read shows
    std::string status;
    std::string answer; // the body, or its beginning where it ends with "..."
  };
  const std::string redirect = "/api/v1/admin/settings/redirect";
  const std::string upnp = "/api/v1/admin/settings/upnp";
  const std::string smtp = "/api/v1/admin/settings/smtp";
  const std::string relay = R"({"host":"mail.example","port":587,"transportSecurity":"STARTTLS",)"
                            R"("authMode":"username/password","passwordConfigured":false,)";
  const std::vector<Case> cases{
      // The meta ports read their body as the linked-server routes do.
      {"meta ports: a key of the wrong type", "PUT", redirect,
       R"({"redirectEnabled":"yes","redirectPorts":[]})", true, "400",
       R"({"error":"invalid_request"})"},
      {"meta ports: a key it does not know", "PUT", redirect,
       R"({"redirectEnabled":true,"redirectPorts":[],"port":1})", true, "400",
       R"({"error":"invalid_request"})"},
      {"meta ports: port 0", "PUT", redirect, R"({"redirectEnabled":true,"redirectPorts":[0]})",
       true, "400", R"({"error":"invalid_linked_server"})"},
      // A page with a revision reads up to 4 MiB behind If-Match; the page itself 2 MiB.
      {"a page's body over 4 MiB with If-Match", "PUT", upnp, std::string(4'194'305, ' '), true,
       "413", ""},
      {"a page's body over 2 MiB", "PUT", upnp, std::string(2'097'153, ' '), false, "413",
       "Failed to buffer the request body: ..."},
      // A relay never set: the host alone is not enough under the default authentication.
      {"mail relay: the host alone", "PUT", smtp,
       relay + R"("username":"","senderAddress":"kestrum@example.org"})", false, "400",
       R"({"detail":"SMTP username is required for username/password authentication",)"
       R"("error":"invalid_smtp_settings"})"},
      {"mail relay: a user name without a password", "PUT", smtp,
       relay + R"("username":"relay","senderAddress":"kestrum@example.org"})", false, "400",
       R"({"detail":"SMTP password is required for username/password authentication",)"
       R"("error":"invalid_smtp_settings"})"},
      {"mail relay: no sender", "PUT", smtp,
       relay + R"("username":"relay","password":"p","senderAddress":""})", false, "400",
       R"({"detail":"SMTP sender address is required","error":"invalid_smtp_settings"})"},
      {"mail relay: everything its row names", "PUT", smtp,
       relay + R"("username":"relay","password":"p","senderAddress":"kestrum@example.org"})", false,
       "200", R"({"host":"mail.example",...)"},
      {"mail relay: no authentication", "PUT", smtp,
       R"({"host":"mail.example","port":25,"transportSecurity":"none","authMode":"none",)"
       R"("username":"","senderAddress":"kestrum@example.org"})",
       false, "200", R"({"host":"mail.example","port":25,...)"},
      // A linked server's port is not changed by an update: the answer says so.
      {"a linked server's port changed", "PUT", linked,
       R"({"hostname":"peer.example","port":8899,"enabled":true})", false, "404",
       R"({"error":"linked_server_not_found","hostname":"peer.example","port":8899,)"
       R"("detail":"no linked server is registered under this host name and port; an update )"
       R"(never changes them: to give a server another port or host name, delete its entry and )"
       R"(add it anew"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string headers =
        c.if_match ? "If-Match: \"" + revision_in(read(c.path)) + "\"\r\n" : std::string();
    const std::string answer = admin_call(admin_port_, c.method, c.path, headers, c.body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer.substr(0, 300);
    const std::string body = http_body(answer);
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << body.substr(0, 300);
    } else {
      EXPECT_EQ(body, c.answer);
    }
  }
  // The refused meta ports changed nothing.
  EXPECT_TRUE(read(redirect).starts_with(R"({"redirectEnabled":false,"redirectPorts":[],)"))
      << read(redirect);
}

// A page that flags whether a secret is stored, sent back as a fresh server reads it:
// nothing changes, the flag included.
TEST_F(AdminSettingsAnswersEndToEnd, AFreshReadSentBackChangesNothing) {
  for (const std::string page :
       {"/api/v1/admin/settings/generated-password", "/api/v1/admin/settings/vantrel-compat"}) {
    const std::string before = read(page);
    ASSERT_NE(before.find(":false}"), std::string::npos) << page << ": " << before;
    const std::string saved = admin_call(admin_port_, "PUT", page, "", before);
    EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << page << ": " << saved;
    EXPECT_EQ(http_body(saved), before) << page;
    EXPECT_EQ(read(page), before) << page;
  }
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT count(*) FROM generated_password_settings"),
            "0");
}

// Pages saved at the same moment by several administrators (or tabs): each page has a
// revision of its own, so a save that only met other pages' saves is made, however many
// pages are saved with it; one page saved twice from one read still conflicts.
TEST_F(AdminSettingsAnswersEndToEnd, PagesSavedAtOnceAreAllMade) {
  // Each page's document of round `r`, a value of its own in each round.
  struct Page {
    std::string name;
    std::string (*body)(int r);
  };
  static const auto enabled = [](int r) {
    return R"({"enabled":)" + std::string(r % 2 == 0 ? "true" : "false") + "}";
  };
  const std::vector<Page> pages{
      {"upnp", +[](int r) { return enabled(r); }},
      {"startup-browser", +[](int r) { return enabled(r); }},
      {"msgserv", +[](int r) { return enabled(r + 1); }},
      {"leech-history", +[](int r) { return enabled(r); }},
      {"ban",
       +[](int r) { return R"({"defaultBanTimeoutSecs":)" + std::to_string(600 + r) + "}"; }},
      {"private-message",
       +[](int r) { return R"({"byteLimit":)" + std::to_string(1000 + r) + "}"; }},
      {"logging",
       +[](int r) {
         return R"({"retentionDays":)" + std::to_string(30 + r) + R"(,"wallopServerBans":false})";
       }},
      {"motd", +[](int r) { return R"({"body":"Round )" + std::to_string(r) + R"("})"; }},
      {"local2global",
       +[](int r) {
         return R"({"moderatorOnly":)" + std::string(r % 2 == 0 ? "true" : "false") +
                R"(,"externalAddress":null})";
       }},
      {"share-limits",
       +[](int r) {
         return R"({"perUserCap":)" + std::to_string(500 + r) + R"(,"serverTotalCap":null})";
       }},
      {"minimum-share",
       +[](int r) {
         return R"({"graceSecs":)" + std::to_string(30 + r) +
                R"(,"banCombination":"and","leechCombination":"or"})";
       }},
      {"update-check",
       +[](int r) {
         return R"({"enabled":false,"endpoint":"https://updates.example/check/)" +
                std::to_string(r) + R"("})";
       }},
  };
  constexpr int kRounds = 5;
  // One administrator per page, all starting together; each reads its page and saves it,
  // round after round. What each save answered, by page and round.
  std::vector<std::vector<std::string>> answers(pages.size(), std::vector<std::string>(kRounds));
  std::latch start(static_cast<std::ptrdiff_t>(pages.size()));
  std::vector<std::thread> administrators;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    administrators.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        answers[p][r] = save(pages[p].name, pages[p].body(r), revision(pages[p].name));
      }
    });
  }
  for (std::thread& administrator : administrators) {
    administrator.join();
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_TRUE(answers[p][r].starts_with("HTTP/1.1 200 "))
          << pages[p].name << " round " << r << ": " << answers[p][r];
    }
    // The page shows what its last round saved (its first member stands for it).
    const std::string shown = read("/api/v1/admin/settings/" + pages[p].name);
    const std::string last = pages[p].body(kRounds - 1);
    const std::string member = last.substr(1, last.find_first_of(",}") - 1);
    EXPECT_NE(shown.find(member), std::string::npos) << pages[p].name << ": " << shown;
  }

  // One page saved twice from the same read still conflicts.
  const std::string shown = revision("ban");
  EXPECT_TRUE(save("ban", R"({"defaultBanTimeoutSecs":900})", shown).starts_with("HTTP/1.1 200 "));
  const std::string stale = save("ban", R"({"defaultBanTimeoutSecs":901})", shown);
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 412 ")) << stale;
  EXPECT_EQ(http_body(stale), R"({"error":"revision_conflict"})");
}

} // namespace
} // namespace kestrum::e2e
