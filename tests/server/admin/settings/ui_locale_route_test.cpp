// The administration page's language route: the default row, the If-Match rule, the
// accepted names and the live switch.

#include "admin/settings/ui_locale_route.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/admin_request.hpp"
#include "server/support/async_test_support.hpp"
#include "texts/ui_texts.hpp"

namespace kestrum {
namespace {

class UiLocaleRouteTest : public ::testing::Test {
protected:
  UiLocaleRouteTest() { std::filesystem::create_directories(root_.path() / "languages"); }
  // The chosen language and the language cache belong to the process: what this test
  // installed leaves the cache again (loading a removed file drops its name), so a later
  // test in the same process finds neither.
  ~UiLocaleRouteTest() override {
    (void)set_ui_language(previous_);
    for (const std::string& file : installed_) {
      std::filesystem::remove(root_.path() / "languages" / file);
      (void)load_ui_language(root_.path(), std::filesystem::path(file).stem().string());
    }
  }

  AdminResponse send(std::string method, std::string body = "",
                     std::optional<std::string> if_match = std::nullopt) {
    AdminRequest request = testing::admin_request({.method = std::move(method),
                                                   .path = "/api/v1/settings/ui-locale",
                                                   .body = std::move(body),
                                                   .if_match = std::move(if_match)});
    return testing::run_coro(io_, [&] { return router_.handle(std::move(request)); });
  }

  void install(const std::string& file) {
    std::ofstream(root_.path() / "languages" / file) << "[Management]\ntray.exit=Quitter\n";
    installed_.push_back(file);
  }

  const std::string previous_ = current_ui_language();
  std::vector<std::string> installed_;
  testing::AccountDatabase db_;
  testing::ScratchDir root_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  AdminRouter router_ = ui_locale_router(UiLocaleRouteState{db_.database(), root_.path(), &pool_});
};

TEST_F(UiLocaleRouteTest, RevisionsGuardEveryChangeAndOnlyInstalledNamesAreTaken) {
  const AdminResponse first = send("GET");
  EXPECT_EQ(first.body, R"({"revision":1,"locale":"ja"})");
  EXPECT_EQ(first.header("ETag"), std::optional<std::string_view>("\"1\""));
  install("fr.lng");
  install("de.LNG");

  struct Case {
    std::string name;
    std::string locale;
    std::optional<std::string> if_match;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"no If-Match", "en", std::nullopt, 428, R"({"error":"if_match_required"})"},
      {"a lone sign", "en", "+", 428, R"({"error":"if_match_required"})"},
      {"not a number", "en", "\"one\"", 428, R"({"error":"if_match_required"})"},
      {"a stale revision", "en", "7", 412, R"({"error":"revision_conflict"})"},
      {"a name in other letters", "EN", "1", 400, R"({"error":"invalid_ui_locale"})"},
      {"a file whose extension is not lower case", "de", "1", 400,
       R"({"error":"invalid_ui_locale"})"},
      {"English, quoted revision", "en", "\"1\"", 200, R"({"revision":2,"locale":"en"})"},
      {"an installed file, signed revision", "fr", "+2", 200, R"({"revision":3,"locale":"fr"})"},
      {"the same revision again", "ja", "2", 412, R"({"error":"revision_conflict"})"},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = send("PUT", R"({"locale":")" + c.locale + R"("})", c.if_match);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  EXPECT_EQ(current_ui_language(), "fr"); // switched at once
  EXPECT_EQ(send("GET").body, R"({"revision":3,"locale":"fr"})");
  EXPECT_EQ(send("PUT", R"({"locale":"en","x":1})", "3").status, 422u);
}

} // namespace
} // namespace kestrum
