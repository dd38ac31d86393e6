// The deny-list pages: the list written with the settings in one transaction and made
// live after the commit, so every refusal leaves table, live list and settings alone.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/deny_list.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "admin/settings/settings_write_routes.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kFragmentsPage = "/api/v1/admin/settings/user-id-blacklist";
constexpr std::string_view kPasswordsPage = "/api/v1/admin/settings/password-rules";

// Both lists start with one known entry, "old" and "secret", so a write that should have changed
// nothing can be told from one that emptied or replaced a list. The lists and the router work on
// the same database.
class DenyListWritesTest : public testing::SettingsRouteFixture {
protected:
  DenyListWritesTest() {
    services_.user_id_blacklist = fragments_;
    services_.password_deny_list = passwords_;
    // replace_all() sets the table and the live entries together, which is why fragment_state()
    // shows "0:old [old]" right after it.
    EXPECT_TRUE(fragments_->replace_all({"old"}));
    EXPECT_TRUE(passwords_->replace_all({"secret"}));
  }

  // A null if_match is filled in with the revision stored at the time of the call, so several
  // writes in a row pass without the test keeping count.
  AdminResponse put(std::string_view path, std::string body,
                    std::optional<std::string> if_match = std::nullopt) {
    if (!if_match) {
      if_match = std::to_string(stored_revision());
    }
    return call(router_, testing::SettingsCall{"PUT", std::string(path), std::move(body),
                                               std::move(if_match)});
  }

  // The table's rows as "order:text" in order, then the live entries.
  std::string fragment_state() {
    // The inner SELECT sorts the rows before they are joined, and coalesce turns the null that an
    // empty table gives into an empty text. For ab and AB the whole state reads "0:ab,1:AB [ab]
    // [AB]".
    std::string state = testing::text(
        db_, "SELECT coalesce(group_concat(sort_order || ':' || fragment_text, ','), '') FROM "
             "(SELECT * FROM user_id_deny_entries ORDER BY sort_order)");
    for (const std::string& entry : fragments_->entries_snapshot()) {
      // The brackets make a blank entry visible and keep the live part apart from the table part.
      state += " [" + entry + "]";
    }
    return state;
  }
  OpenNapRuntimeSettings stored_runtime() {
    return load_open_nap_settings(db_.database()).value().runtime;
  }
  std::string runtime_row() {
    // Revision and content in one text, so a single comparison notices a change to either.
    return testing::text(db_, "SELECT revision || json_value FROM app_settings WHERE section = "
                              "'open_nap_runtime'");
  }

  std::shared_ptr<const UserIdBlacklist> fragments_ =
      std::make_shared<const UserIdBlacklist>(UserIdBlacklist::with_store(db_.database()));
  std::shared_ptr<const PasswordDenyList> passwords_ =
      std::make_shared<const PasswordDenyList>(PasswordDenyList::with_store(db_.database()));
  AdminRouter router_ = settings_write_routes(SettingsRouteState{&pool_});
};

TEST_F(DenyListWritesTest, FragmentListsAsStoredAndAnswered) {
  struct Case {
    std::string fragments;
    unsigned status;
    std::string state; // after the write
  };
  // Only exact repeats are dropped: of "ab","ab","AB" the first and the last stay, numbered 0 and
  // 1 without a gap. A single space is a valid fragment, and an empty list clears everything. One
  // empty fragment refuses the whole list, the valid "x" with it.
  const std::vector<Case> cases{
      {R"(["ab","ab","AB"])", 200, "0:ab,1:AB [ab] [AB]"},
      {R"([" "])", 200, "0:  [ ]"},
      {R"([])", 200, ""},
      {R"(["x",""])", 422, "0:old [old]"},
  };
  for (const Case& c : cases) {
    // Puts "old" back in table and live list, so a refused case has something to leave alone
    // whatever the case before it stored.
    ASSERT_TRUE(fragments_->replace_all({"old"}));
    const std::string before = runtime_row();
    const AdminResponse answer =
        put(kFragmentsPage, R"({"enabled":false,"fragments":)" + c.fragments + "}");
    EXPECT_EQ(answer.status, c.status) << c.fragments << ": " << answer.body;
    EXPECT_EQ(fragment_state(), c.state) << c.fragments;
    if (c.status == 422) {
      EXPECT_EQ(answer.body, R"({"error":"invalid_user_id_fragment"})");
      EXPECT_EQ(runtime_row(), before);
    } else {
      EXPECT_TRUE(answer.body.find(R"("enabled":false)") != std::string::npos) << answer.body;
      EXPECT_FALSE(stored_runtime().user_id_blacklist_enabled);
    }
  }
  // The answer shows the list as stored, without the repeat, and not as it was sent.
  const AdminResponse answer = put(kFragmentsPage, R"({"enabled":true,"fragments":["ab","ab","AB"]})");
  EXPECT_TRUE(answer.body.ends_with(R"("enabled":true,"fragments":["ab","AB"]})")) << answer.body;
}

TEST_F(DenyListWritesTest, AConflictOrAFailedStoreChangesNeitherListNorSettings) {
  const std::string before = runtime_row();
  // One below the stored revision, read once: none of the refused writes may raise it, so it stays
  // stale for both pages.
  const std::uint64_t stale = stored_revision() - 1;
  EXPECT_EQ(put(kFragmentsPage, R"({"enabled":false,"fragments":["new"]})", std::to_string(stale))
                .body,
            R"({"error":"revision_conflict"})");
  EXPECT_EQ(put(kPasswordsPage,
                R"({"minimumLengthEnabled":true,"minimumLength":9,"deniedPasswords":["new"]})",
                std::to_string(stale))
                .status,
            412u);
  // Without If-Match nothing is read further, a list that would be refused included.
  EXPECT_EQ(put(kFragmentsPage, R"({"enabled":false,"fragments":[""]})", "").status, 428u);
  // The live list and the table are compared in one text, so neither may have taken "new" without
  // the other.
  EXPECT_EQ(fragment_state(), "0:old [old]");
  EXPECT_EQ(passwords_->entries_snapshot(), std::vector<std::string>{"secret"});
  EXPECT_EQ(runtime_row(), before);

  // Rows that cannot be written roll the settings back with them.
  db_.exec("DROP TABLE password_deny_entries");
  const AdminResponse answer = put(
      kPasswordsPage, R"({"minimumLengthEnabled":true,"minimumLength":9,"deniedPasswords":["x"]})");
  EXPECT_EQ(answer.status, 422u);
  // Rows that cannot be stored are answered like an entry that breaks a rule.
  EXPECT_EQ(answer.body, R"({"error":"invalid_password_deny_entry"})");
  // The table is gone, so this can only come from the live list, which must not change before a
  // commit.
  EXPECT_EQ(passwords_->entries_snapshot(), std::vector<std::string>{"secret"});
  EXPECT_EQ(runtime_row(), before);
}

TEST_F(DenyListWritesTest, PasswordRules) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer; // the error body, or the end of the document
  };
  // A length of 0 is refused even with the switch off. 255 is saved, while 256 already fails when
  // the body is read and is answered with a plain text, not an error document. "Pw" and "pw" are
  // two entries, and the second "Pw" is dropped.
  const std::vector<Case> cases{
      {R"({"minimumLengthEnabled":false,"minimumLength":0,"deniedPasswords":["a"]})", 422,
       R"({"error":"invalid_minimum_length"})"},
      {R"({"minimumLengthEnabled":true,"minimumLength":3,"deniedPasswords":["a",""]})", 422,
       R"({"error":"invalid_password_deny_entry"})"},
      {R"({"minimumLengthEnabled":true,"minimumLength":256,"deniedPasswords":[]})", 422,
       "Failed to deserialize"},
      {R"({"minimumLengthEnabled":false,"minimumLength":255,"deniedPasswords":["Pw","pw","Pw"]})",
       200, R"("minimumLengthEnabled":false,"minimumLength":255,"deniedPasswords":["Pw","pw"]})"},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = put(kPasswordsPage, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    // A saved page begins with members that the case does not give, so its end is compared. A
    // refusal is compared from its start, because the text about a failed read goes on after the
    // words given.
    EXPECT_TRUE(answer.status == 200 ? answer.body.ends_with(c.answer)
                                     : answer.body.starts_with(c.answer))
        << c.body << ": " << answer.body;
    if (answer.status != 200) {
      // Holds because the refused cases stand before the saved one. A refused case added after it
      // would find Pw and pw here.
      EXPECT_EQ(passwords_->entries_snapshot(), std::vector<std::string>{"secret"}) << c.body;
    }
  }
  EXPECT_TRUE(passwords_->contains("pw"));
  // A save replaces the list as a whole and adds nothing to the old one.
  EXPECT_FALSE(passwords_->contains("secret"));
  // The length is stored although its switch is off, so it is still there when the switch is
  // turned on.
  EXPECT_EQ(stored_runtime().password_minimum_length, 255);
  EXPECT_FALSE(stored_runtime().password_minimum_length_enabled);
}

TEST_F(DenyListWritesTest, EachPageNeedsItsLiveList) {
  services_.password_deny_list = nullptr;
  const AdminResponse missing = put(
      kPasswordsPage, R"({"minimumLengthEnabled":true,"minimumLength":5,"deniedPasswords":[]})");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_TRUE(missing.body.find("PasswordDenyList") != std::string::npos) << missing.body;
  // Only the password page depends on the list taken away. The fragment page still saves.
  EXPECT_EQ(put(kFragmentsPage, R"({"enabled":true,"fragments":[]})").status, 200u);
}

} // namespace
} // namespace kestrum
