#include "accounts/deny_list.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_id_blacklist.hpp"
#include "server/persistence/main_database_fixture.hpp"

namespace kestrum {
namespace {

class DenyListStoreTest : public testing::MainDatabaseTest {
protected:
  // The rows of a table as "order:text", in order.
  std::vector<std::string> rows(const std::string& table, const std::string& column) {
    Connection connection = connect();
    auto select = connection.prepare("SELECT sort_order, " + column + " FROM " + table +
                                     " ORDER BY sort_order");
    EXPECT_TRUE(select.has_value());
    std::vector<std::string> out;
    while (select->step().value_or(false)) {
      out.push_back(std::to_string(*select->read_int64(0)) + ":" + *select->read_text(1));
    }
    return out;
  }
};

TEST_F(DenyListStoreTest, LoadsInSortOrderAndReplacementRenumbersWithoutDuplicates) {
  run("INSERT INTO password_deny_entries VALUES (5, 'five'), (2, 'two'), (9, 'nine'), "
      "(11, 'two')");
  auto list = PasswordDenyList::load(*db_);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->entries_snapshot(), (std::vector<std::string>{"two", "five", "nine"}));

  const PasswordDenyList holder = *list; // copies share the entries
  const auto replaced = list->replace_all({"a", "b", "a"});
  ASSERT_TRUE(replaced.has_value()) << describe_store_error(replaced.error().storage);
  EXPECT_EQ(rows("password_deny_entries", "password_text"),
            (std::vector<std::string>{"0:a", "1:b"}));
  EXPECT_EQ(holder.entries_snapshot(), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(list->replace_all({"two", "five", "nine"}).has_value());
  EXPECT_EQ(rows("password_deny_entries", "password_text"),
            (std::vector<std::string>{"0:two", "1:five", "2:nine"}));
}

TEST_F(DenyListStoreTest, RefusedOrFailedReplacementChangesNeitherTableNorMemory) {
  auto list = UserIdBlacklist::load(*db_);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(list->replace_all({"adm", "bot"}).has_value());

  const auto empty = list->replace_all({"x", ""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, DenyListError::Kind::EmptyEntry);

  // The second insert fails after the delete and the first insert ran.
  run("CREATE TRIGGER refuse_boom BEFORE INSERT ON user_id_deny_entries "
      "WHEN NEW.fragment_text = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto failed = list->replace_all({"ok", "boom"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DenyListError::Kind::Storage);

  EXPECT_EQ(rows("user_id_deny_entries", "fragment_text"),
            (std::vector<std::string>{"0:adm", "1:bot"}));
  EXPECT_EQ(list->entries_snapshot(), (std::vector<std::string>{"adm", "bot"}));
}

TEST_F(DenyListStoreTest, UnreadableRowFailsTheLoad) {
  run("INSERT INTO password_deny_entries VALUES (0, X'00')");
  const auto list = PasswordDenyList::load(*db_);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind, DenyListError::Kind::Storage);
}

TEST_F(DenyListStoreTest, PasswordsMatchExactBytesFragmentsAnyCaseAnywhere) {
  auto passwords = PasswordDenyList::with_store(*db_);
  auto fragments = UserIdBlacklist::with_store(*db_);
  ASSERT_TRUE(passwords.replace_all({"PassWord"}).has_value());
  ASSERT_TRUE(fragments.replace_all({"Adm"}).has_value());

  struct Case {
    std::string text;
    bool denied_password;
    bool blocked_name;
  };
  const Case cases[] = {
      {"PassWord", true, false}, {"password", false, false}, {"PassWord ", false, false},
      {"admin", false, true},    {"xaDmx", false, true},     {"SUPERADMIN", false, true},
      {"ad-m", false, false},    {"Ａdm", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passwords.contains(c.text), c.denied_password) << c.text;
    EXPECT_EQ(fragments.matches(c.text), c.blocked_name) << c.text;
  }
}

} // namespace
} // namespace kestrum
