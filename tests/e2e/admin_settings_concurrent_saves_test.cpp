// Settings pages saved at the same moment by several administrators (or tabs) of the real
// `serve`: each page has a revision of its own, so a save that only met another page's
// save is made, however many pages are saved with it; one page saved twice from one read
// still conflicts.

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

class AdminSettingsConcurrentSavesEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-settings-concurrent",
                 [](unsigned short port) { return open_nap_settings_sql(port, "Welcome"); });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  // The page's revision as a read shows it.
  std::string revision(const std::string& page) {
    return revision_in(http_body(admin_call(admin_port_, "GET", "/api/v1/admin/settings/" + page)));
  }
  std::string save(const std::string& page, const std::string& body, const std::string& shown) {
    return admin_call(admin_port_, "PUT", "/api/v1/admin/settings/" + page,
                      "If-Match: \"" + shown + "\"\r\n", body);
  }

  unsigned short admin_port_ = 0;
};

TEST_F(AdminSettingsConcurrentSavesEndToEnd, PagesSavedAtOnceAreAllMade) {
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
    const std::string shown =
        http_body(admin_call(admin_port_, "GET", "/api/v1/admin/settings/" + pages[p].name));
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
