#include "commands/inband_command_readers.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(InbandCommandReadersTest, CommandWordsAndArguments) {
  struct Row {
    std::string_view line;
    std::optional<std::string> word;
  };
  const Row rows[] = {
      {">KICK bob", "kick"},     {"> MOTD", ""},      {">123", "123"},     {">", ""},
      {">kw x", "kw"},           {">kick\tbob", "kick\tbob"}, {"kick bob", std::nullopt},
      {"", std::nullopt},        {">a", "a"},         {">Server PING hub", "server"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_chat_command_word(row.line), row.word) << row.line;
  }

  EXPECT_EQ(match_chat_command(">KICK bob spam", "kick"), std::optional<std::string_view>("bob spam"));
  EXPECT_EQ(match_chat_command(">kick", "kick"), std::optional<std::string_view>(""));
  EXPECT_EQ(match_chat_command(">kick\tbob", "kick"), std::nullopt);
  EXPECT_EQ(match_chat_command(">kicks bob", "kick"), std::nullopt);
  EXPECT_EQ(match_chat_command(">msg \"two words\"", "msg"), std::optional<std::string_view>("two words"));
}

TEST(InbandCommandReadersTest, SubcommandsDefaultToHelpAndKeepTheirArguments) {
  EXPECT_EQ(parse_admin_subcommand(">admin"), "help");
  EXPECT_EQ(parse_admin_subcommand(">a "), "help");
  EXPECT_EQ(parse_admin_subcommand(">A PassMail Alice"), "passmail");
  EXPECT_EQ(parse_admin_subcommand(">server ping"), std::nullopt);
  EXPECT_EQ(parse_server_subcommand(">Server PING hub"), "ping");
  EXPECT_EQ(parse_server_subcommand(">s"), "help");
  EXPECT_EQ(arguments_after_subcommand(">admin redirect host 8888"), "host 8888");
  EXPECT_EQ(arguments_after_subcommand(">admin kill"), "");

  EXPECT_EQ(parse_admin_console_command(">a KILL bob flooding"),
            (InbandTypedCommand{610, "bob flooding"}));
  EXPECT_EQ(parse_admin_console_command(">admin debug"), std::nullopt);
  EXPECT_EQ(parse_admin_console_command(">admin cb"), (InbandTypedCommand{8123, ""}));
  EXPECT_EQ(parse_server_control_command(">server kill hub2"), (InbandTypedCommand{10111, "hub2"}));
  EXPECT_EQ(parse_server_control_command(">s link hub:8888"), (InbandTypedCommand{10100, "hub:8888"}));
  EXPECT_EQ(parse_server_control_command(">server ping hub"), std::nullopt);
  EXPECT_EQ(parse_channel_ban_command(">BanIP bob"), (InbandTypedCommand{8111, "bob"}));
  EXPECT_EQ(parse_channel_setting_command(">limit 20"), (InbandTypedCommand{826, "20"}));
  EXPECT_EQ(parse_channel_role_command(">unvoice a b"), (InbandTypedCommand{10212, "a b"}));
  EXPECT_EQ(parse_emote_command(">me"), std::optional<std::string_view>(""));
  EXPECT_EQ(parse_opsay_command(">o hi"), std::optional<std::string_view>("hi"));
  EXPECT_EQ(parse_opemote_command(">opme waves"), std::optional<std::string_view>("waves"));
}

TEST(InbandCommandReadersTest, WordFiltersKeepOnlyUnknownWords) {
  EXPECT_EQ(unknown_chat_command_word("foo"), "foo");
  for (const char* known : {"", "123", "kw", "raw", "help", "point"}) {
    // "point" is taken by its own row before the filter, so the table leaves it out.
    const std::optional<std::string> kept = unknown_chat_command_word(std::string(known));
    EXPECT_EQ(kept.has_value(), std::string_view(known) == "point") << known;
  }
  EXPECT_EQ(unknown_chat_command_word(std::nullopt), std::nullopt);
  EXPECT_EQ(unknown_admin_subcommand("frobnicate"), "frobnicate");
  EXPECT_EQ(unknown_admin_subcommand("blocked"), std::nullopt);
  EXPECT_EQ(unknown_admin_subcommand("passmail"), "passmail");
  EXPECT_EQ(server_query_subcommand("pingall"), "pingall");
  EXPECT_EQ(server_query_subcommand("connect"), std::nullopt);
  EXPECT_EQ(unknown_server_subcommand("frob"), "frob");
  EXPECT_EQ(unknown_server_subcommand("setpasswords"), std::nullopt);
}

} // namespace
} // namespace kestrum
