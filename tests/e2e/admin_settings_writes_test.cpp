// The settings pages written by a signed-in administrator through the real `serve`:
// each page saved with the revision its read showed, the refusals before a handler, the
// conflicts between pages, and a change that reaches the running server.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// Each test starts a new server, claims its administration over HTTP, then reads a page, sends it
// back with the revision from that read and checks what the change did. The effects are looked for
// in up to four places: the HTTP answer, the SQLite file under root_, the server's error output or
// log, and protocol clients connected to port_. The fixture carries the signed-in state in two
// ready-made header strings, one enough for reads and one for writes. A save uses up the revision
// it was given, so a test reads it again before it writes the same page, unless the conflict is
// what it is after.
const std::string kWritesPassword = "settings pass 9";
// An Elite, who registers accounts in a test.
constexpr std::string_view kBossHex = "5A000000000000000000000000000031";

// Signs an administrator in before the test body runs and offers page(), revision() and save()
// over that session. They return raw text without asserting, so the same helpers serve tests that
// expect a refusal.
class AdminSettingsWritesEndToEnd : public OpenNapServerTest {
protected:
  // The steps depend on each other: the admin port is known only once the server has printed it,
  // and the sign-in uses the password set just before. A failed ASSERT here makes GoogleTest skip
  // the test body, so no test runs with a half-made session.
  void SetUp() override {
    // A refused login is part of a test: the reconnect cooldown would hold the next back.
    start_server("admin-settings-writes", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             registered_account_sql(std::string(kBossHex), "Boss", 4);
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
    const std::string set = set_admin_password(admin_port_, kWritesPassword);
    ASSERT_TRUE(set.starts_with("HTTP/1.1 200 ")) << set;
    const std::string signed_in = admin_sign_in(admin_port_, kWritesPassword);
    ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 200 ")) << signed_in;
    // Keeps only the value up to the first semicolon, since the attributes after it in the sign-in
    // answer are not part of what a client sends back.
    cookie_ = "Cookie: kestrum_admin_session=" + between(signed_in, "kestrum_admin_session=", ';') +
              "\r\n";
    // Writes need these lines, not the bare cookie: RefusalsBeforeTheHandler shows a PUT with
    // cookie_ alone answered with 403.
    session_ = admin_session_lines(signed_in);
  }

  // Returns the whole HTTP answer, status line and headers included, so a caller that compares
  // documents has to cut the body out first.
  std::string page(const std::string& name) {
    return admin_call(admin_port_, "GET", "/api/v1/admin/settings/" + name, cookie_);
  }
  // The page's revision: the digits after "revision":.
  std::string revision(const std::string& name) {
    // For an answer holding "revision":12,"enabled" this gives 12. An answer without the field
    // gives an empty string, which save() would send as an empty pair of quotes, so a failed read
    // shows up as a refused save or a failed check.
    const std::string answer = page(name);
    const std::size_t at = answer.find(R"("revision":)");
    if (at == std::string::npos) {
      return {};
    }
    const std::size_t start = at + std::string_view(R"("revision":)").size();
    return answer.substr(start, answer.find_first_not_of("0123456789", start) - start);
  }
  // Puts the quotes around if_match itself, so callers pass bare digits. The body goes out as
  // given, which lets a test send broken JSON.
  std::string save(const std::string& name, const std::string& body, const std::string& if_match) {
    return admin_call(admin_port_, "PUT", "/api/v1/admin/settings/" + name,
                      session_ + "If-Match: \"" + if_match + "\"\r\n", body);
  }

  unsigned short admin_port_ = 0;
  // A complete header line with its line end, like session_, so that header strings can be joined
  // by plain concatenation.
  std::string cookie_;
  std::string session_;
};

TEST_F(AdminSettingsWritesEndToEnd, EveryPlainPageIsSavedWithTheRevisionItShowed) {
  // The field shows is a piece of JSON that the answer to the save must contain. It need not be a
  // copy of the body, as the server may add, drop or reorder fields.
  struct Case {
    std::string page;
    std::string body;
    std::string shows;
  };
  // Several cases expect something other than an echo. The transfer limit sends no method, yet the
  // answer shows "block". The blacklist sends ab, ab, AB and gets ab, AB back: the exact duplicate
  // goes, the other case stays. The login case sends a common password while the feature is off,
  // and the answer says only that one is set. The console answer lists its two fields in another
  // order than the body.
  const std::vector<Case> cases{
      {"upnp", R"({"enabled":true})", R"("enabled":true)"},
      {"startup-browser", R"({"enabled":false})", R"("enabled":false)"},
      {"msgserv", R"({"enabled":false})", R"("enabled":false)"},
      {"search",
       R"({"searchDefaultResults":50,"searchPerOwnerResultCapEnabled":true,"searchPerOwnerResultCap":20,)"
       R"("remoteSearchEnabled":true,"remoteSearchMaxResults":100,"combinedQueryRateLimitEnabled":false,)"
       R"("combinedQueryRateLimit":0,"browseMaxResultsEnabled":true,"browseMaxResults":300,)"
       R"("remoteBrowseMaxResultsEnabled":false,"remoteBrowseMaxResults":0})",
       R"("searchDefaultResults":50)"},
      {"share-limits", R"({"perUserCap":500,"serverTotalCap":null})", R"("perUserCap":500)"},
      {"minimum-share", R"({"graceSecs":30,"banCombination":"and","leechCombination":"or"})",
       R"("graceSecs":30)"},
      {"update-check", R"({"enabled":false,"endpoint":"https://updates.example/api/v1/check"})",
       R"("endpoint":"https://updates.example/api/v1/check")"},
      {"transfer-request-limit",
       R"({"enabled":true,"windowMinutes":5,"requestCount":30,"blockDuration":2,"blockUnit":"minutes"})",
       R"("method":"block")"},
      {"ban", R"({"defaultBanTimeoutSecs":3600})", R"("defaultBanTimeoutSecs":3600)"},
      {"private-message", R"({"byteLimit":1024})", R"("byteLimit":1024)"},
      {"extended-report", R"({"enabled":false,"port":1229,"hideSmallOrHub":true,"trueStats":true})",
       R"("port":1229)"},
      {"client-blocklist",
       R"({"rules":[{"enabled":true,"pattern":"bad","matchMode":"contains","rejectionMessage":"no","comment":""}]})",
       R"("pattern":"bad")"},
      {"logging", R"({"retentionDays":30,"wallopServerBans":false})", R"("wallopServerBans":false)"},
      {"login",
       R"({"allowUnregistered":true,"allowTwoByteUsername":false,"multiLoginEnabled":false,)"
       R"("unregisteredLevel":"user","commonPasswordEnabled":false,"commonPassword":"kept secret"})",
       R"("commonPasswordEnabled":false,"commonPasswordSet":true,)"},
      {"user-id-blacklist", R"({"enabled":true,"fragments":["ab","ab","AB"]})",
       R"("fragments":["ab","AB"])"},
      {"password-rules",
       R"({"minimumLengthEnabled":true,"minimumLength":8,"deniedPasswords":["password1"]})",
       R"("deniedPasswords":["password1"])"},
      {"console", R"({"consoleUsername":"Desk","consoleSpeed":7})",
       R"("consoleSpeed":7,"consoleUsername":"Desk")"},
  };
  for (const Case& c : cases) {
    // An unreadable revision ends the test, because the save after it would mean nothing. The
    // checks on the save itself are EXPECTs, so one bad page does not hide the results of the
    // rest.
    const std::string shown = revision(c.page);
    ASSERT_FALSE(shown.empty()) << c.page;
    const std::string saved = save(c.page, c.body, shown);
    EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << c.page << ": " << saved;
    EXPECT_NE(saved.find(c.shows), std::string::npos) << c.page << ": " << saved;
    // The text is the common password from the login case. No answer may give it back, and
    // checking it on each page costs nothing.
    EXPECT_EQ(saved.find("kept secret"), std::string::npos) << c.page;
    // The page read again shows what was saved, under the revision the save answered.
    EXPECT_EQ(page(c.page).substr(page(c.page).find("\r\n\r\n")), saved.substr(saved.find("\r\n\r\n")))
        << c.page;
  }
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT updated_by FROM app_settings WHERE section = 'open_nap_runtime'"),
            "Admin");
}

// What a save leaves behind: a settings page's save is kept with the settings as their
// updater and time, not as an operation-log line; the pages of account services write
// their audit record there too.
TEST_F(AdminSettingsWritesEndToEnd, SavesLeaveTheRecordsOfTheirKind) {
  const std::string login = save("login",
                                 R"({"allowUnregistered":true,"allowTwoByteUsername":false,)"
                                 R"("multiLoginEnabled":false,"unregisteredLevel":"user",)"
                                 R"("commonPasswordEnabled":false,"commonPassword":""})",
                                 revision("login"));
  ASSERT_TRUE(login.starts_with("HTTP/1.1 200 ")) << login;
  const std::string motd = save("motd", R"({"body":"Saved with a record"})", revision("motd"));
  ASSERT_TRUE(motd.starts_with("HTTP/1.1 200 ")) << motd;
  // The locale page lives outside the admin/settings path, so page() and save() cannot reach it
  // and the same exchange is spelled out here. The revision is cut at the following comma.
  const std::string locale_read = admin_call(admin_port_, "GET", "/api/v1/settings/ui-locale", cookie_);
  const std::string locale = admin_call(
      admin_port_, "PUT", "/api/v1/settings/ui-locale",
      session_ + "If-Match: \"" + between(locale_read, R"("revision":)", ',') + "\"\r\n",
      R"({"locale":"en"})");
  ASSERT_TRUE(locale.starts_with("HTTP/1.1 200 ")) << locale;
  // This save carries no If-Match line and is still expected to succeed, unlike the revisioned
  // pages, which answer 428 without one.
  const std::string generated =
      admin_call(admin_port_, "PUT", "/api/v1/admin/settings/generated-password", session_,
                 R"({"enabled":true,"secret":""})");
  ASSERT_TRUE(generated.starts_with("HTTP/1.1 200 ")) << generated;

  for (const char* section : {"open_nap_runtime", "management_ui"}) {
    EXPECT_EQ(sqlite_query(root_ / "main.sqlite", std::string("SELECT updated_by FROM app_settings "
                                                              "WHERE section = '") +
                                                      section + "'"),
              "Admin")
        << section;
  }
  // The operation log: the account service's audit line, and no line for the pages.
  std::string audits;
  // The log is polled for up to ten seconds, so the test does not rely on the audit line being on
  // disk when the HTTP answer arrives. If it never comes, the comparison of actions below fails
  // and prints what was found.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (audits.find("admin.password.generated.settings") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Each pass reads the log from the start, so the text is emptied first. Otherwise a line seen
    // in two passes would be counted twice below.
    audits.clear();
    for (const std::string& line : operation_log_lines(root_)) {
      if (line.find("\"messageKey\":\"audit.recorded\"") != std::string::npos) {
        audits += line + "\n";
      }
    }
  }
  // The set-up's access change and the generated-password save, nothing of the pages.
  std::vector<std::string> actions;
  // Walks from one "action":" to the next and takes the text up to the closing quote. Searching
  // again from at + 1 is what moves the loop past the match it has just handled.
  for (std::size_t at = audits.find(R"("action":")"); at != std::string::npos;
       at = audits.find(R"("action":")", at + 1)) {
    actions.push_back(between(audits.substr(at), R"("action":")", '"'));
  }
  // The whole list is compared, in log order, so an extra audit action from a settings page would
  // fail here just as a lost one would.
  EXPECT_EQ(actions, (std::vector<std::string>{"admin.access.update",
                                               "admin.password.generated.settings"}))
      << audits;
}

TEST_F(AdminSettingsWritesEndToEnd, PagesConflictOnlyWithThemselves) {
  // Both revisions are read before either save. The one for msgserv is therefore older than the
  // upnp save, which is what proves that the pages do not share a conflict.
  const std::string upnp = revision("upnp");
  const std::string msgserv = revision("msgserv");
  EXPECT_TRUE(save("upnp", R"({"enabled":true})", upnp).starts_with("HTTP/1.1 200 "));
  // Another page's save does not stale this one; a second save of one page does.
  EXPECT_TRUE(save("msgserv", R"({"enabled":false})", msgserv).starts_with("HTTP/1.1 200 "));
  // Sends the revision that the first save used up, with the opposite value. The page read
  // afterwards can then tell a refused write from one that was applied: it must still say true.
  const std::string stale = save("upnp", R"({"enabled":false})", upnp);
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 412 ")) << stale;
  EXPECT_EQ(http_body(stale), R"({"error":"revision_conflict"})");
  EXPECT_NE(page("upnp").find(R"("enabled":true)"), std::string::npos);
}

TEST_F(AdminSettingsWritesEndToEnd, RefusalsBeforeTheHandler) {
  const std::string path = "/api/v1/admin/settings/ban";
  const std::string body = R"({"defaultBanTimeoutSecs":600})";
  const std::string if_match = "If-Match: \"" + revision("ban") + "\"\r\n";
  // The requests from here on each get one step further. No session gives 401, and the cookie
  // without the other session lines gives 403.
  EXPECT_TRUE(admin_call(admin_port_, "PUT", path, if_match, body).starts_with("HTTP/1.1 401 "));
  EXPECT_TRUE(admin_call(admin_port_, "PUT", path, cookie_ + if_match, body).starts_with("HTTP/1.1 403 "));
  // Written out by hand because the Origin line has to differ from the server's own address.
  // Session, revision and body are all good, so the foreign origin is what earns the 403.
  const std::string foreign = http_exchange(
      admin_port_, "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(admin_port_) +
                       "\r\nOrigin: http://elsewhere.example\r\nConnection: close\r\n" + session_ +
                       if_match + "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 ")) << foreign;

  // The same request with the server's own origin, so that the content type is the one thing left
  // to refuse.
  const std::string plain = http_exchange(
      admin_port_, "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(admin_port_) +
                       "\r\nOrigin: http://127.0.0.1:" + std::to_string(admin_port_) +
                       "\r\nConnection: close\r\n" + session_ + if_match +
                       "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 415 ")) << plain;
  EXPECT_EQ(http_body(plain), "Expected request with `Content-Type: application/json`");
  const std::string malformed = save("ban", "{", revision("ban"));
  EXPECT_TRUE(malformed.starts_with("HTTP/1.1 400 ")) << malformed;
  EXPECT_TRUE(http_body(malformed).starts_with("Failed to parse the request body as JSON: ")) << malformed;
  // Two things are wrong here, no If-Match and a value of 59. The 428 shows that the absent
  // revision is answered before the value is judged.
  const std::string missing =
      admin_call(admin_port_, "PUT", path, session_, R"({"defaultBanTimeoutSecs":59})");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 428 ")) << missing;
  // Now the revision is current, so 59 itself is refused. The same field is accepted with 3600 in
  // the test of the plain pages.
  const std::string refused = save("ban", R"({"defaultBanTimeoutSecs":59})", revision("ban"));
  EXPECT_EQ(http_body(refused), R"({"error":"invalid_ban_settings"})");

  // Every page with a handler of its own sits behind the same refusals (a route merged
  // after the middleware would not).
  for (const std::string page : {"login", "listener", "channel", "console", "user-id-blacklist",
                                 "password-rules", "filename-blocklist"}) {
    const std::string own = "/api/v1/admin/settings/" + page;
    const std::string shown = "If-Match: \"" + revision(page) + "\"\r\n";
    EXPECT_TRUE(admin_call(admin_port_, "PUT", own, shown, "{}").starts_with("HTTP/1.1 401 ")) << page;
    EXPECT_TRUE(admin_call(admin_port_, "PUT", own, cookie_ + shown, "{}").starts_with("HTTP/1.1 403 "))
        << page;
  }
  // Reads are guarded too: a GET without a cookie gets 401.
  EXPECT_TRUE(admin_call(admin_port_, "GET", "/api/v1/admin/external-address", "")
                  .starts_with("HTTP/1.1 401 "));
}

TEST_F(AdminSettingsWritesEndToEnd, ASavedUserIdFragmentRefusesTheNextLogin) {
  const std::string saved =
      save("user-id-blacklist", R"({"enabled":true,"fragments":["evil"]})", revision("user-id-blacklist"));
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  {
    // The saved fragment is "evil" and the name is xEVILx, so the match has to ignore case and
    // find the fragment inside a longer name. An answer of 3 is an admitted login, and the inner
    // block closes this client before the next one connects.
    Client refused(port_);
    EXPECT_NE(login_answer(refused, "xEVILx", "pass1234"), 3);
  }
  Client admitted(port_);
  EXPECT_EQ(login_answer(admitted, "goodname", "pass1234"), 3);
}

TEST_F(AdminSettingsWritesEndToEnd, TheLoginPageGovernsTheNextLogins) {
  // Builds the complete login document, with the three fields the test varies. The password is
  // placed between the quotes without escaping, so it must hold no quote or backslash.
  const auto login_page = [](bool two_byte, bool common, const std::string& password) {
    return std::string(R"({"allowUnregistered":true,"allowTwoByteUsername":)") +
           (two_byte ? "true" : "false") +
           R"(,"multiLoginEnabled":false,"unregisteredLevel":"user","commonPasswordEnabled":)" +
           (common ? "true" : "false") + R"(,"commonPassword":")" + password + R"("})";
  };
  const std::string two_byte = "\x96\xbc\x91\x4f"; // a two-character name in CP932
  {
    Client before(port_);
    EXPECT_NE(login_answer(before, two_byte, "pass1234"), 3);
  }
  // Asking for a common password that was never set is refused and changes nothing.
  const std::string unset = save("login", login_page(true, true, ""), revision("login"));
  EXPECT_TRUE(unset.starts_with("HTTP/1.1 400 ")) << unset;
  EXPECT_EQ(http_body(unset), R"({"error":"invalid_login_settings"})");
  {
    // The refused save also asked for two-byte names. That this name is still turned away shows
    // that no part of the document was applied.
    Client still_refused(port_);
    EXPECT_NE(login_answer(still_refused, two_byte, "pass1234"), 3);
  }

  const std::string saved = save("login", login_page(true, true, "door-42"), revision("login"));
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  EXPECT_NE(saved.find(R"("commonPasswordEnabled":true,"commonPasswordSet":true)"), std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("door-42"), std::string::npos) << saved;
  // SQLite's instr gives 0 when the text does not occur, so the password is not readable in the
  // stored settings.
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT instr(json_value, 'door-42') FROM app_settings "
                         "WHERE section = 'open_nap_runtime'"),
            "0");
  {
    // With the common password on, a guest's own choice of password no longer gets in.
    Client wrong(port_);
    EXPECT_NE(login_answer(wrong, "guest", "pass1234"), 3);
  }
  {
    // One login proves both halves of the save: the two-byte name is allowed and the common
    // password opens the door.
    Client named(port_);
    EXPECT_EQ(login_answer(named, two_byte, "door-42"), 3) << server_->err_so_far();
  }
  // Switched off with the field empty: the hash is kept, and no login needs it.
  const std::string off = save("login", login_page(true, false, ""), revision("login"));
  EXPECT_NE(off.find(R"("commonPasswordEnabled":false,"commonPasswordSet":true)"), std::string::npos)
      << off;
  // The same name and password that were refused while the common password was on are admitted
  // now.
  Client open(port_);
  EXPECT_EQ(login_answer(open, "guest", "pass1234"), 3);
}

TEST_F(AdminSettingsWritesEndToEnd, ADeniedPasswordIsRefusedAtTheNextRegistration) {
  // The minimum length is switched off, so a refusal below can come only from the denied list.
  const std::string saved = save(
      "password-rules",
      R"({"minimumLengthEnabled":false,"minimumLength":8,"deniedPasswords":["password1"]})",
      revision("password-rules"));
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  // Sends the registration over the Elite's open connection and returns the number of matching
  // accounts as text. Waiting for the answer before the query matters: counting too early would
  // give 0 for a registration still being worked on.
  const auto registered = [&](const std::string& password) {
    boss.send(frame_bytes(205, "OperServ register newbie " + password));
    // The answer (the refusal, or the registration's notice) comes once the password has
    // been checked and hashed, which takes far longer than a quiet spell on a busy machine.
    EXPECT_FALSE(boss.drain().empty());
    return sqlite_query(root_ / "main.sqlite",
                        "SELECT count(*) FROM users WHERE username_key = 'newbie'");
  };
  // The refused attempt has to come first. It leaves the name free, so the second attempt can
  // register the same newbie and the count goes from 0 to 1.
  EXPECT_EQ(registered("password1"), "0");
  // Only the identical bytes are refused.
  EXPECT_EQ(registered("PASSWORD1"), "1") << server_->err_so_far();
}

TEST_F(AdminSettingsWritesEndToEnd, ASharePauseSavedWhileUsersAreOnHoldsTheirNextSearch) {
  // She logs in before any change and keeps this one connection throughout, so the pause and its
  // end must both reach a session that is already running.
  Client alice = greeted_client("alice", "x", 4);
  const std::string paused_text =
      "Sharing and searching are paused for maintenance. Please try again later.";
  // Reads the answer of one search up to its end (202).
  const auto search = [&] {
    alice.send(frame_bytes(200, "FILENAME CONTAINS \"tune\""));
    std::vector<Frame> answer;
    // The predicate accepts whatever frame comes next. If none arrives within ten seconds the loop
    // ends without a 202, and the caller's comparison fails instead of hanging.
    while (std::optional<Frame> next = next_frame_where(alice, [](const Frame&) { return true; }, 10s)) {
      answer.push_back(*next);
      if (next->type == 202) {
        break;
      }
    }
    return answer;
  };
  const auto limits = [](bool paused) {
    return std::string(R"({"perUserCap":null,"serverTotalCap":null,"shareSearchPaused":)") +
           (paused ? "true" : "false") + "}";
  };
  // The baseline: nothing matches, so the answer is the end frame alone. Later differences are
  // then due to the pause.
  EXPECT_EQ(search(), (std::vector<Frame>{{202, ""}}));

  const std::string paused = save("share-limits", limits(true), revision("share-limits"));
  ASSERT_TRUE(paused.starts_with("HTTP/1.1 200 ")) << paused;
  // A paused search gets the notice and still its end frame, so a client waiting for 202 is not
  // left hanging.
  EXPECT_EQ(search(), (std::vector<Frame>{{404, paused_text}, {202, ""}})) << server_->err_so_far();
  // Browsing is held in the same way: asking for her own list gives the notice and then 213, the
  // end of the list, with her name.
  alice.send(frame_bytes(211, "alice"));
  EXPECT_EQ(alice.frames(2, 10s), (std::vector<Frame>{{404, paused_text}, {213, "alice"}}));

  const std::string resumed = save("share-limits", limits(false), revision("share-limits"));
  ASSERT_TRUE(resumed.starts_with("HTTP/1.1 200 ")) << resumed;
  EXPECT_EQ(search(), (std::vector<Frame>{{202, ""}}));
}

TEST_F(AdminSettingsWritesEndToEnd, FileNameRulesAreSavedUnderTheirOwnRevision) {
  // The rules argument is a JSON array already written out, not a single rule.
  const auto save_rules = [&](const std::string& rules, const std::string& if_match) {
    return save("filename-blocklist", R"({"rules":)" + rules + R"(,"enabled":true})", if_match);
  };
  ASSERT_EQ(revision("filename-blocklist"), "1");
  // Both entries become "bad" once the spaces are trimmed, so one rule is left and the revision
  // goes from 1 to 2.
  const std::string saved = save_rules(R"([" bad ","bad"])", "1");
  EXPECT_EQ(http_body(saved), R"({"revision":2,"rules":["bad"],"enabled":true})") << saved;
  // A settings page saved in between does not stale the list; its own old revision does.
  EXPECT_TRUE(save("upnp", R"({"enabled":true})", revision("upnp")).starts_with("HTTP/1.1 200 "));
  // Revision 2 is still good after the upnp save, and this save moves the list to 3. The next call
  // repeats 2 and gets 412. The one after it sends the current 3, so its refusal is about the
  // one-letter rule and not about the revision.
  EXPECT_TRUE(save_rules(R"(["worse"])", "2").starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(save_rules(R"(["bad"])", "2").starts_with("HTTP/1.1 412 "));
  EXPECT_EQ(http_body(save_rules(R"(["x"])", "3")), R"({"error":"filename_block_rule_too_short"})");
  // Neither refused save touched the table: it holds the one rule from the last accepted save.
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT group_concat(rule_text) FROM filename_block_rules"),
            "worse");
}

TEST_F(AdminSettingsWritesEndToEnd, TheListenerMovesToTheSavedPortAtOnce) {
  const auto listener = [](unsigned short port) {
    return R"({"endpoints":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
           R"(}],"maxSessions":8,"loginTimeoutSeconds":60,"maxConnectionsPerIp":0,)"
           R"("maxNewLoginsPerMinute":0,"reconnectCooldownEnabled":false})";
  };
  const unsigned short moved = free_loopback_port();
  const std::string saved = save("listener", listener(moved), revision("listener"));
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved << server_->err_so_far();
  EXPECT_NE(http_body(saved).find(R"("endpoints":[{"address":"127.0.0.1","port":)" +
                                  std::to_string(moved) + "}]"),
            std::string::npos)
      << saved;
  // Connects straight after the answer, without waiting or retrying, so the new port must already
  // be served when the save returns.
  Client there(moved);
  EXPECT_EQ(login_answer(there, "mover", "pass1234"), 3);
  Client old(port_);
  EXPECT_FALSE(old.connected());
  const std::string status =
      admin_call(admin_port_, "GET", "/api/v1/status/open-nap-listeners", cookie_);
  EXPECT_NE(status.find(std::to_string(moved)), std::string::npos) << status;
  EXPECT_EQ(status.find(":" + std::to_string(port_) + "\""), std::string::npos) << status;

  // A port another program holds: saved, but the listener stays where it is.
  const unsigned short taken = port_;
  boost::asio::io_context io;
  // This constructor opens, binds and listens, and throws if the port is not free. The object has
  // to stay alive until the save below has been answered, or the port would be free again.
  boost::asio::ip::tcp::acceptor blocker(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), taken));
  // The revision is read anew because the first move used up the earlier one. The 409 is thus
  // about the port, not a stale page, which would give 412.
  const std::string refused = save("listener", listener(taken), revision("listener"));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 409 ")) << refused;
  EXPECT_EQ(http_body(refused), R"({"error":"listener_bind_failed","settingsSaved":true})");
  Client still(moved);
  EXPECT_EQ(login_answer(still, "stayer", "pass1234"), 3);
  // The status tells what the listener serves, which the refused change left as it was:
  // the saved port it could not bind is not an endpoint of it.
  const std::string after =
      http_body(admin_call(admin_port_, "GET", "/api/v1/status/open-nap-listeners", cookie_));
  // Matching through to the end of the document pins the whole endpoint list: one entry, on the
  // moved port, listening and without an error.
  EXPECT_TRUE(after.ends_with(R"(,"dataPlaneState":"online","endpoints":[{"address":"127.0.0.1",)"
                              R"("port":)" + std::to_string(moved) +
                              R"(,"state":"listening","errorId":null}]})"))
      << after;
}

TEST_F(AdminSettingsWritesEndToEnd, TheChannelPageSavesSettingsAndPolicyTogether) {
  // The page's document as read, without its revision, with one policy limit changed.
  std::string body = http_body(page("channel"));
  const std::string shown = revision("channel");
  const std::size_t revision_at = body.find(R"("revision":)");
  // Erases from the field's name through the comma after it, so that "revision":7,"x" becomes "x"
  // and the document stays valid JSON.
  body.erase(revision_at, body.find(',', revision_at) + 1 - revision_at);
  const std::string cap = R"("userChannelMembershipCap":)";
  const std::size_t at = body.find(cap) + cap.size();
  // Replaces whatever value stands there, up to the next comma or closing brace, so it works for a
  // number or null and also when the field is last.
  body.replace(at, body.find_first_of(",}", at) - at, "3");
  const std::string creation = R"("channelCreationEnabled":false)";
  // The member below joins channels that nobody has opened, so creation must be on. If it is on
  // already, the document is left alone.
  if (const std::size_t off = body.find(creation); off != std::string::npos) {
    body.replace(off, creation.size(), R"("channelCreationEnabled":true)");
  }
  const std::string saved = save("channel", body, shown);
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  EXPECT_NE(saved.find(R"("userChannelMembershipCap":3)"), std::string::npos) << saved;
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT max_channels_per_user FROM channel_runtime_policy"),
            "3");
  // The running server keeps a user to three channels from now on.
  Client member(port_);
  ASSERT_EQ(login_answer(member, "joiner", "pass1234"), 3);
  // A join counts when the first frame of the answer is 405 with the channel's name. With the cap
  // at 3, the first three succeed and #four is the one that must not.
  for (const std::string channel : {"#one", "#two", "#three", "#four"}) {
    member.send(frame_bytes(400, channel));
    const std::vector<Frame> answer = member.drain();
    const bool joined = !answer.empty() && answer.front() == Frame{405, channel};
    EXPECT_EQ(joined, channel != "#four") << channel << " " << server_->err_so_far();
  }
  // The policy revision in the body is now stale: the page conflicts with itself.
  EXPECT_TRUE(save("channel", body, revision("channel")).starts_with("HTTP/1.1 412 "));
}

TEST_F(AdminSettingsWritesEndToEnd, ASavedLanguageNameInstallsItsFile) {
  std::filesystem::create_directories(root_ / "languages");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the save makes the server look for it.
  std::ofstream(root_ / "languages" / "e2e.lng") << "[Main]\nRECONNECT=again\n";
  // The spaces around the name are trimmed, which the answer shows and which the file name e2e.lng
  // relies on.
  const std::string saved = save("protocol-language", R"({"name":" e2e "})", revision("protocol-language"));
  EXPECT_NE(saved.find(R"("name":"e2e")"), std::string::npos) << saved;
  EXPECT_TRUE(wait_for_err(*server_, "KESTRUM_PROTOCOL_LANGUAGE installed=1\n"))
      << server_->err_so_far();
}

// "Notify server bans" on the logging page: the operators hear of the next ban the server
// makes itself (here an access rule's reflected ban) as soon as the page is saved,
// without a restart.
TEST_F(AdminSettingsWritesEndToEnd, TheLoggingPageSwitchesServerBanNoticesAtOnce) {
  // Two addresses get a rule, one for each half of the test, so that the second login causes a new
  // ban and not a repeat of the first.
  for (const std::string value : {"127.0.0.2", "127.0.0.3"}) {
    const std::string added =
        admin_call(admin_port_, "POST", "/api/v1/admin/access-control/rules", session_,
                   R"({"value":")" + value + R"(","action":"reflect-ban"})");
    ASSERT_TRUE(added.starts_with("HTTP/1.1 200 ")) << added;
  }
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  // A login from the address is what reflects its ban; whether it then gets in does not
  // matter here.
  const auto log_in_from = [&](std::uint32_t source) {
    Client client = Client::from(port_, source);
    EXPECT_NE(login_answer(client, "visitor", "pass1234"), -1) << server_->err_so_far();
  };
  const auto ban_of = [](const std::string& address) {
    return [address](const Frame& frame) {
      return frame.type == 404 && frame.payload.find("> banned " + address + " for ") != std::string::npos;
    };
  };

  // Nothing has been saved on the logging page yet, so this half shows that the notices are on to
  // begin with.
  log_in_from(0x7f000002);
  const std::optional<Frame> told = next_frame_where(boss, ban_of("127.0.0.2"), 10s);
  ASSERT_TRUE(told) << server_->err_so_far();
  EXPECT_EQ(told->payload,
            "<server e2e.example> banned 127.0.0.2 for 7d 0h 0m 0s: access restriction rule");

  const std::string off = save("logging", R"({"retentionDays":30,"wallopServerBans":false})",
                               revision("logging"));
  ASSERT_TRUE(off.starts_with("HTTP/1.1 200 ")) << off;
  EXPECT_NE(off.find(R"("wallopServerBans":false)"), std::string::npos) << off;
  log_in_from(0x7f000003);
  // Waits until the second ban is stored. Without this, the lack of a notice could simply mean
  // that the ban had not happened yet.
  ASSERT_TRUE(eventually([&] {
    return sqlite_query(root_ / "main.sqlite", "SELECT count(*) FROM ban_entries") == "2";
  }));
  // The answer to the boss's own request comes after any notice of the second ban.
  boss.send(frame_bytes(10203, ""));
  for (const Frame& frame : frames_until(boss, 10203)) {
    EXPECT_FALSE(ban_of("127.0.0.3")(frame)) << frame;
  }
}

} // namespace
} // namespace kestrum::e2e
