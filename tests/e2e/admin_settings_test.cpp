// The settings pages and access rules through the real `serve`: a settings family read
// and written under its revision over HTTP, what the next login sees of it, the pages
// that docs/ADMIN-API.md lists for scripts, and an access rule that refuses logins from
// the administrator's own address until it is deleted. The administrator's own machine
// is let in without a password here, as on a fresh installation.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/settings_pages_document.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class AdminSettingsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-settings", [](unsigned short port) {
      // Searches are repeated while a publisher's spool waits to write.
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             repeated_searches_sql();
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  std::string admin(const std::string& method, const std::string& path,
                    const std::string& extra = "", const std::string& body = "") {
    return admin_call(admin_port_, method, path, extra, body);
  }

  unsigned short admin_port_ = 0;
};

TEST_F(AdminSettingsEndToEnd, MessageOfTheDayIsSavedUnderItsRevision) {
  // The page shows its own revision, keys in byte order.
  const std::string read = admin("GET", "/api/v1/admin/settings/motd");
  ASSERT_TRUE(read.starts_with("HTTP/1.1 200 ")) << read;
  const std::string revision = between(read, R"("revision":)", ',');
  ASSERT_FALSE(revision.empty()) << read;
  EXPECT_EQ(http_body(read), R"({"body":"Welcome","revision":)" + revision +
                                   R"(,"sentPayload":{"limit":8192,"size":7}})");

  const std::string body = R"({"body":"Saved from the page"})";
  const std::string missing = admin("PUT", "/api/v1/admin/settings/motd", "", body);
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 428 ")) << missing;
  const std::string saved =
      admin("PUT", "/api/v1/admin/settings/motd", "If-Match: \"" + revision + "\"\r\n", body);
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  const std::string next = between(saved, R"("revision":)", ',');
  EXPECT_NE(next, revision);
  EXPECT_EQ(http_body(saved), R"({"body":"Saved from the page","revision":)" + next +
                                    R"(,"sentPayload":{"limit":8192,"size":19}})");
  // A second tab still holding the old revision is refused and changes nothing.
  const std::string stale = admin("PUT", "/api/v1/admin/settings/motd",
                                  "If-Match: " + revision + "\r\n", R"({"body":"Older tab"})");
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 412 ")) << stale;
  EXPECT_EQ(http_body(stale), R"({"error":"revision_conflict"})");

  // The next login is greeted with the saved text; the row names who saved it.
  Client client(port_);
  ASSERT_TRUE(client.connected());
  client.send(frame_bytes(2, "reader x 0 \"e2e client 1.0\" 3"));
  bool greeted = false;
  for (const Frame& frame : client.drain()) {
    greeted = greeted || (frame.type == 621 && frame.payload.find("Saved from the page") != std::string::npos);
  }
  EXPECT_TRUE(greeted);
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT updated_by FROM app_settings WHERE section = 'open_nap_runtime'"),
            "loopback-admin");
}

// A body of 2,097,152 bytes, the administration API's limit, reaches the route and is
// judged there (a message of the day that long is past its payload limit); one byte more
// is refused by the body reader with 413. Either way the page stays as it was.
TEST_F(AdminSettingsEndToEnd, AMessageOfTheDayBodyAtTheLimitIsJudgedByItsRoute) {
  const std::string read = admin("GET", "/api/v1/admin/settings/motd");
  const std::string revision = "If-Match: \"" + between(read, R"("revision":)", ',') + "\"\r\n";
  const auto document = [](std::size_t size) {
    return R"({"body":")" + std::string(size - 11, 'm') + R"("})";
  };
  const std::string at_limit =
      admin("PUT", "/api/v1/admin/settings/motd", revision, document(2'097'152));
  EXPECT_TRUE(at_limit.starts_with("HTTP/1.1 400 ")) << at_limit.substr(0, 400);
  EXPECT_NE(http_body(at_limit).find(R"({"error":"payload_too_large")"), std::string::npos)
      << at_limit.substr(0, 400);
  const std::string over =
      admin("PUT", "/api/v1/admin/settings/motd", revision, document(2'097'153));
  EXPECT_TRUE(over.starts_with("HTTP/1.1 413 ")) << over.substr(0, 400);
  EXPECT_EQ(http_body(over), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(http_body(admin("GET", "/api/v1/admin/settings/motd")), http_body(read));
}

TEST_F(AdminSettingsEndToEnd, ADenyRuleForTheClientsAddressRefusesItsNextLogin) {
  const std::string added = admin("POST", "/api/v1/admin/access-control/rules", "",
                                  R"({"value":"127.0.0.1","action":"deny-always"})");
  ASSERT_TRUE(added.starts_with("HTTP/1.1 200 ")) << added;
  const std::string id = between(added, R"({"id":)", ',');
  EXPECT_EQ(http_body(added), R"({"id":)" + id +
                                    R"(,"value":"127.0.0.1","kind":"ipv4","action":"deny-always","enabled":true})");
  {
    Client refused(port_);
    EXPECT_NE(login_answer(refused, "blocked", "x"), 3);
  }

  const std::string deleted = admin("DELETE", "/api/v1/admin/access-control/rules/" + id);
  EXPECT_TRUE(deleted.ends_with(R"({"ok":true})")) << deleted;
  Client admitted(port_);
  EXPECT_EQ(login_answer(admitted, "blocked", "x"), 3) << server_->err_so_far();
  EXPECT_EQ(http_body(admin("GET", "/api/v1/admin/access-control/rules")), R"({"rules":[]})");
}

TEST_F(AdminSettingsEndToEnd, ASavedSearchPageGovernsTheNextSearch) {
  LoopbackDataPort data_port;
  Client sharer(port_);
  Client searcher(port_);
  offer_share_done(sharer);
  for (auto [client, nick] : {std::pair{&sharer, "sharer"}, std::pair{&searcher, "searcher"}}) {
    ASSERT_TRUE(client->connected());
    client->send(frame_bytes(2, std::string(nick) + " x " + std::to_string(data_port.port()) +
                                    " \"e2e client 1.0\" 3"));
    ASSERT_EQ(client->frames(4, 20s).size(), 4U);
  }
  for (int n = 1; n <= 3; ++n) {
    sharer.send(frame_bytes(100, "\"C:\\music\\tune " + std::to_string(n) +
                                     ".mp3\" 0123456789abcdef0123456789abcdef 1000 128 44100 60"));
  }
  share_done(sharer);
  const std::string query = "FILENAME CONTAINS \"tune\"";
  EXPECT_EQ(payloads_of(search_until(searcher, query, 3), 201).size(), 3U);

  const std::string read = admin("GET", "/api/v1/admin/settings/search");
  const std::string revision = between(read, R"("revision":)", ',');
  std::string body = http_body(read);
  body.replace(body.find(R"("revision":)" + revision + ","), std::string(R"("revision":)").size() +
                                                                 revision.size() + 1, "");
  body.replace(body.find(R"("searchDefaultResults":10000)"),
               std::string(R"("searchDefaultResults":10000)").size(), R"("searchDefaultResults":2)");
  const std::string saved = admin("PUT", "/api/v1/admin/settings/search",
                                  "If-Match: \"" + revision + "\"\r\n", body);
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  searcher.send(frame_bytes(200, query));
  EXPECT_EQ(payloads_of(frames_until(searcher, 202), 201).size(), 2U);
}

TEST_F(AdminSettingsEndToEnd, SettingsPagesAnswerTheirDocuments) {
  std::vector<std::string> documented;
  for (const DocumentedSettingsPage& page : documented_settings_pages()) {
    documented.push_back(page.path);
  }
  for (const std::string page :
       {"login", "search", "console", "listener", "share-limits", "private-message",
        "client-blocklist", "transfer-request-limit", "filename-blocklist", "ban", "upnp",
        "channel", "logging", "msgserv", "protocol-language", "update-check", "minimum-share",
        "extended-report", "startup-browser", "user-id-blacklist", "password-rules", "level-names",
        "open-nap-tls", "leech-history", "local2global", "login-notice", "announcement", "consent",
        "server-name", "vwb-backup"}) {
    const std::string answer = admin("GET", "/api/v1/admin/settings/" + page);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << page << ": " << answer;
    EXPECT_NE(http_body(answer).find(R"("revision":)"), std::string::npos) << page << ": " << answer;
    EXPECT_NE(std::ranges::find(documented, "/api/v1/admin/settings/" + std::string(page)),
              documented.end())
        << page << " is missing from docs/ADMIN-API.md";
  }
  // Every page the document names answers its document, also the few without a revision.
  for (const std::string& page : documented) {
    const std::string answer = admin("GET", page);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << page << " (docs/ADMIN-API.md): " << answer;
  }
  EXPECT_NE(admin("GET", "/api/v1/admin/settings/listener")
                .find(R"("endpoints":[{"address":"127.0.0.1","port":)" + std::to_string(port_) + "}]"),
            std::string::npos);
  EXPECT_TRUE(admin("GET", "/api/v1/admin/settings/open-nap-tls/certificate")
                  .find(R"({"state":"ready","certificate":{"kind":"self_signed","fingerprint":")") !=
              std::string::npos);
  // The listener serves 127.0.0.1 only: no IPv6 address is listened on.
  EXPECT_NE(http_body(admin("GET", "/api/v1/admin/external-address"))
                .find(R"("ipv6":null,"ipv6State":"not_listening")"),
            std::string::npos);
  EXPECT_TRUE(http_body(admin("GET", "/api/v1/admin/update-notice"))
                  .starts_with(R"({"currentVersion":"1.3.20","available":null})"));
  // A write without the page's origin is turned away before it is read.
  const std::string foreign = http_exchange(
      admin_port_, "PUT /api/v1/admin/settings/level-names HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
                   "http://elsewhere.example\r\nConnection: close\r\nContent-Type: "
                   "application/json\r\nContent-Length: 2\r\nIf-Match: 1\r\n\r\n{}");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 ")) << foreign;
}

} // namespace
} // namespace kestrum::e2e
