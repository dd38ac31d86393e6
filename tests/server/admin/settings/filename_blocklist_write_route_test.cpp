// The file-name block list's page: replaced under the list's own revision, its switch
// stored in the settings after the rules.

#include "admin/settings/filename_blocklist_write_route.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/admin/settings/settings_route_fixture.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kBlocklistPage = "/api/v1/admin/settings/filename-blocklist";

class FilenameBlocklistWriteTest : public testing::SettingsRouteFixture {
protected:
  FilenameBlocklistWriteTest() { services_.filename_blocklist = list_; }

  AdminResponse put(std::string body, std::optional<std::uint64_t> if_match) {
    return call(router_, testing::SettingsCall{
                             "PUT", std::string(kBlocklistPage), std::move(body),
                             if_match ? std::optional(std::to_string(*if_match)) : std::nullopt});
  }
  std::uint64_t list_revision() { return list_->snapshot().value().revision; }
  std::vector<std::string> rules() { return list_->snapshot().value().rules; }
  std::string stored_rules() {
    return testing::text(db_, "SELECT coalesce(group_concat(rule_text, '|'), '') FROM "
                              "(SELECT * FROM filename_block_rules ORDER BY sort_order)");
  }
  bool stored_switch() {
    return load_open_nap_settings(db_.database()).value().runtime.filename_blocklist_enabled;
  }

  std::shared_ptr<const FilenameBlockList> list_ =
      std::make_shared<const FilenameBlockList>(FilenameBlockList::empty(db_.database()));
  AdminRouter router_ = filename_blocklist_write_route(SettingsRouteState{&pool_});
};

TEST_F(FilenameBlocklistWriteTest, RulesAsStoredOrRefused) {
  struct Case {
    std::string rules;
    std::string answer; // the error code, or the stored rules joined by "|"
  };
  const std::vector<Case> cases{
      {R"([" ab ","ab","ab  "])", "ab"},
      {R"(["日本","x y"])", "日本|x y"},
      {R"([])", ""},
      {R"(["a"])", "filename_block_rule_too_short"},
      {R"(["日"])", "filename_block_rule_too_short"},
      {R"(["  "])", "invalid_filename_blocklist_settings"},
      {R"(["a",""])", "filename_block_rule_too_short"},
      {R"(["","a"])", "invalid_filename_blocklist_settings"},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = list_revision();
    const std::string stored_before = stored_rules();
    const AdminResponse answer = put(R"({"rules":)" + c.rules + R"(,"enabled":true})", before);
    if (answer.status == 200) {
      EXPECT_EQ(stored_rules(), c.answer) << c.rules;
      EXPECT_EQ(list_revision(), before + 1) << c.rules;
      EXPECT_TRUE(answer.body.starts_with(R"({"revision":)" + std::to_string(before + 1) + ","))
          << answer.body;
    } else {
      EXPECT_EQ(answer.status, 400u) << c.rules;
      EXPECT_EQ(answer.body, R"({"error":")" + c.answer + R"("})") << c.rules;
      EXPECT_EQ(list_revision(), before) << c.rules;
      EXPECT_EQ(stored_rules(), stored_before) << c.rules;
    }
  }
}

TEST_F(FilenameBlocklistWriteTest, TheSwitchFollowsTheRulesUnderTheListsRevision) {
  ASSERT_EQ(list_revision(), 1u);
  db_.exec("UPDATE app_settings SET revision = 6 WHERE section IN ('open_nap_listeners', "
           "'open_nap_runtime')");
  const std::uint64_t settings_revision = stored_revision();
  // The settings revision is not the list's: a stale write changes nothing.
  EXPECT_EQ(put(R"({"rules":["ab"],"enabled":false})", settings_revision).body,
            R"({"error":"revision_conflict"})");
  EXPECT_EQ(put(R"({"rules":["ab"],"enabled":false})", std::nullopt).status, 428u);
  EXPECT_TRUE(rules().empty());
  EXPECT_TRUE(list_->enabled());
  EXPECT_EQ(stored_revision(), settings_revision);

  const AdminResponse saved = put(R"({"rules":["ab"],"enabled":false})", 1);
  EXPECT_EQ(saved.status, 200u);
  EXPECT_EQ(saved.body, R"({"revision":2,"rules":["ab"],"enabled":false})");
  EXPECT_FALSE(list_->enabled());
  EXPECT_FALSE(stored_switch());
  EXPECT_EQ(stored_revision(), settings_revision + 1);
}

TEST_F(FilenameBlocklistWriteTest, UnreadableSettingsLeaveTheNewRulesAndTheOldSwitch) {
  break_settings();
  const AdminResponse answer = put(R"({"rules":["ab"],"enabled":false})", 1);
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, R"({"error":"filename_blocklist_settings_unavailable"})");
  EXPECT_EQ(rules(), std::vector<std::string>{"ab"});
  EXPECT_EQ(list_revision(), 2u);
  EXPECT_TRUE(list_->enabled());
}

TEST_F(FilenameBlocklistWriteTest, NeedsTheLiveList) {
  services_.filename_blocklist = nullptr;
  const AdminResponse answer = put(R"({"rules":[],"enabled":true})", 1);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_TRUE(answer.body.find("FilenameBlockList") != std::string::npos) << answer.body;
}

} // namespace
} // namespace kestrum
