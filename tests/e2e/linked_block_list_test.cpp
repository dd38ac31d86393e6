// A line of three real servers, a - b - c, that share their file-name block lists: the
// list saved on a's page reaches b and c, a rule with a space in it as it was typed; an
// Admin's in-band removal of one rule on c reaches b and a, each left with the same list.
// When c, which b dials, comes back after a saved another list meanwhile, the line takes
// c's list at the link-up, as the dialled side holds it.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class LinkedBlockListEndToEnd : public NamedLineTest {
protected:
  void SetUp() override {
    const std::vector<LinkedServer*> line = add_named_line(3);
    for (const LinkedServer* server : line) {
      sqlite_exec(server->database(), "UPDATE server_link_settings SET sync_blocks = 1 WHERE id = 1;");
    }
    sqlite_exec(c_->database(),
                sealed_registered_account_sql(*c_, "B1000000000000000000000000000001", "admin", 3));
    start_from_far_end(line);
  }

  // The page of `server`'s file-name block list.
  static std::string list_page(const LinkedServer& server) {
    return http_body(admin_call(listening_port(server.err()), "GET",
                                "/api/v1/admin/settings/filename-blocklist"));
  }

  // The rules `server`'s page shows, as the JSON array text.
  static std::string rules_of(const LinkedServer& server) {
    const std::string page = list_page(server);
    const std::size_t start = page.find(R"("rules":)");
    if (start == std::string::npos) {
      return page;
    }
    const std::size_t from = start + std::string_view(R"("rules":)").size();
    return page.substr(from, page.find(']', from) + 1 - from);
  }

  // The answer to a save of `rules` (a JSON array text) on `server`'s page.
  static std::string save_rules(const LinkedServer& server, const std::string& rules) {
    const std::string page = list_page(server);
    const std::size_t at = page.find(R"("revision":)") + std::string_view(R"("revision":)").size();
    const std::string revision = page.substr(at, page.find_first_not_of("0123456789", at) - at);
    return admin_call(listening_port(server.err()), "PUT",
                      "/api/v1/admin/settings/filename-blocklist",
                      "If-Match: \"" + revision + "\"\r\n",
                      R"({"rules":)" + rules + R"(,"enabled":true})");
  }

  // Whether `server` shows `rules` within 30 s.
  static bool shows_rules(const LinkedServer& server, const std::string& rules) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (rules_of(server) == rules) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(LinkedBlockListEndToEnd, APageSaveAndAnInBandRemovalReachEveryServerOfTheLine) {
  const std::string saved = save_rules(*a_, R"(["bad song","worse"])");
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  for (const LinkedServer* server : {b_, c_}) {
    EXPECT_TRUE(shows_rules(*server, R"(["bad song","worse"])"))
        << server->name << " " << rules_of(*server) << server->err();
  }

  Client admin(c_->port);
  ASSERT_EQ(login_answer(admin, "admin", "e2e-secret"), 3) << c_->err();
  (void)admin.until_quiet();
  admin.send(frame_bytes(8106, "worse"));
  for (const LinkedServer* server : {c_, b_, a_}) {
    EXPECT_TRUE(shows_rules(*server, R"(["bad song"])"))
        << server->name << " " << rules_of(*server) << server->err();
  }

  stop(*c_);
  ASSERT_TRUE(save_rules(*a_, R"(["fresh"])").starts_with("HTTP/1.1 200 "));
  ASSERT_TRUE(shows_rules(*b_, R"(["fresh"])")) << rules_of(*b_) << b_->err();
  start(*c_);
  for (const LinkedServer* server : {b_, a_}) {
    EXPECT_TRUE(shows_rules(*server, R"(["bad song"])"))
        << server->name << " " << rules_of(*server) << server->err();
  }
}

} // namespace
} // namespace kestrum::e2e
