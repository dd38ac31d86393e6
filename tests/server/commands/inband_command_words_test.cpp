#include "commands/inband_command_words.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(InbandCommandWordsTest, FiltersKeepOnlyUnknownWords) {
  struct Row {
    std::optional<std::string> word;
    bool unknown_chat;
    bool unknown_admin;
    bool server_query;
    bool unknown_server;
  };
  const Row rows[] = {
      {std::nullopt, false, false, false, false},
      {"", false, true, false, true},
      {"foo", true, true, false, true},
      {"123", false, true, false, true},
      {"kw", false, true, false, true},
      {"raw", false, true, false, true},
      {"point", true, true, false, true}, // taken by its own row before the filter
      {"help", false, false, true, false},
      {"blocked", true, false, false, true},
      {"passmail", true, true, false, true},
      {"pingall", true, true, true, false},
      {"connect", true, true, false, false},
      {"setpasswords", true, true, false, false},
  };
  for (const Row& row : rows) {
    const std::string name = row.word.value_or("(none)");
    EXPECT_EQ(unknown_chat_command_word(row.word).has_value(), row.unknown_chat) << name;
    EXPECT_EQ(unknown_admin_subcommand(row.word).has_value(), row.unknown_admin) << name;
    EXPECT_EQ(server_query_subcommand(row.word).has_value(), row.server_query) << name;
    EXPECT_EQ(unknown_server_subcommand(row.word).has_value(), row.unknown_server) << name;
  }
  EXPECT_EQ(unknown_chat_command_word("foo"), "foo");
}

} // namespace
} // namespace kestrum
