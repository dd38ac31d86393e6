#include "accounts/reserved_names.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "texts/user_level_names.hpp"

namespace kestrum {
namespace {

TEST(UserLevelNames, DefaultsAndReplacement) {
  const auto defaults = UserLevelNames::with_defaults();
  EXPECT_EQ(user_level_display_name(*defaults, 5), "Console");
  EXPECT_EQ(UserLevelNames::snapshot(*defaults),
            (LevelNameSet{"Leech", "User", "Moderator", "Admin", "Elite", "Console"}));

  const std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
  EXPECT_EQ(UserLevelNames::snapshot(*UserLevelNames::from_names(eight)),
            (LevelNameSet{"a", "b", "c", "d", "e", "f"}));
  const std::vector<std::string> two = {"Newbie", ""};
  EXPECT_EQ(UserLevelNames::snapshot(*UserLevelNames::from_names(two)),
            (LevelNameSet{"Newbie", "", "Moderator", "Admin", "Elite", "Console"}));

  // Holders of the shared table see the new names at once.
  const auto shared = UserLevelNames::with_defaults();
  const auto held = shared;
  const std::vector<std::string> renamed = {"Leech", "User", "Moderator", "Operator"};
  set_user_level_names(*shared, *UserLevelNames::from_names(renamed));
  EXPECT_EQ(user_level_display_name(*held, 3), "Operator");
  EXPECT_THROW((void)user_level_display_name(*held, 6), std::out_of_range);
}

TEST(ReservedNames, ReservedNameCheck) {
  auto check = ReservedNameCheck::with_defaults();
  const std::vector<std::string> renamed = {"Leech", "User", "Moderator", "Operator", "Élite"};
  set_user_level_names(*check.level_names, *UserLevelNames::from_names(renamed));
  replace_shared_text(*check.login_im_bot_name, "WelcomeBot");

  const auto enabled = std::make_shared<std::atomic<bool>>(false);
  auto block_list = UserIdBlacklist::with_store(Database::without_migration("unused.sqlite"));
  block_list.install_entries({"AdM", "xx"});
  check = ReservedNameCheck::with_block_list(check, block_list, enabled);

  struct Case {
    std::string name;
    bool reserved_while_disabled;
    bool reserved_while_enabled;
  };
  const Case cases[] = {
      {"admin", true, true},      {"ADMIN", true, true},        {"Admin", true, true},
      {"NickServ", true, true},   {"operator", true, true},     {"Operator", true, true},
      {"console", true, true},    {"ÉLITE", true, true},        {"élite", true, true},
      {"welcomebot", true, true}, {"LoginIMBot", false, false}, {"admins", false, true},
      {"Madman", false, true},    {"bob", false, false},        {" admin", false, true},
      {"mod", true, true},        {"moderators", false, false}, {"boxxer", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reserved_name(check, c.name), c.reserved_while_disabled) << c.name;
  }
  enabled->store(true);
  for (const auto& c : cases) {
    EXPECT_EQ(is_reserved_name(check, c.name), c.reserved_while_enabled) << c.name;
  }

  // An empty fragment blocks every name while the list is enabled.
  block_list.install_entries({""});
  EXPECT_TRUE(is_reserved_name(check, "bob"));
}

TEST(ReservedNames, DefaultsReserveTheBuiltInWordsAndTheBotName) {
  const auto check = ReservedNameCheck::with_defaults();
  for (const std::string_view word : kBuiltInReservedNames) {
    EXPECT_TRUE(is_reserved_name(check, word)) << word;
  }
  EXPECT_TRUE(is_reserved_name(check, "loginimbot"));
  EXPECT_TRUE(is_reserved_name(check, "Leech"));
  EXPECT_FALSE(is_reserved_name(check, "alice"));
  EXPECT_FALSE(is_reserved_name(check, ""));
}

} // namespace
} // namespace kestrum
