// In-band channel commands: word matching, the argument tail, console and server
// sub-commands, tail-only commands and level words.

#include "protocol/channels/chat_command.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

using Typed = std::optional<ChatCommandRequest> (*)(const SharedBytes&);

TEST(ChatCommand, CommandsGiveTheirTypeAndASharedTail) {
  struct Case {
    // A plain function pointer lets parsers for different command families share one table.
    Typed parser;
    std::string line;
    // nullopt means that the parser must not claim the line; the arguments of such a row are not
    // looked at.
    std::optional<std::uint16_t> type;
    std::string arguments;
  };
  // The word is matched whole and without regard to case, and only a space ends it, so a tab after
  // ">ban" makes another word. Exactly one space is dropped before the tail, hence " lamer" from
  // two spaces. The same rule makes ">admin  kill x" fail, because its second word is empty. Short
  // and long forms such as unreg and unregister give the same type.
  const Case cases[] = {
      {parse_ban_command, ">ban lamer", 422, "lamer"},
      {parse_ban_command, ">BAN lamer", 422, "lamer"},
      {parse_ban_command, ">Ban lamer", 422, "lamer"},
      {parse_ban_command, ">bans lamer", std::nullopt, ""},
      {parse_ban_command, ">ban", 422, ""},
      {parse_ban_command, ">ban ", 422, ""},
      {parse_ban_command, ">ban  lamer", 422, " lamer"},
      {parse_ban_command, ">ban\tlamer", std::nullopt, ""},
      {parse_ban_command, "ban lamer", std::nullopt, ""},
      {parse_ban_command, ">banip x", 8111, "x"},
      {parse_channel_setting_command, ">topic \"Welcome all\"", 410, "Welcome all"},
      {parse_channel_setting_command, ">topic \"Welcome all\" again", 410, "\"Welcome all\" again"},
      {parse_channel_setting_command, ">invite bob", 10210, "bob"},
      {parse_channel_role_command, ">unvoice a b", 10212, "a b"},
      {parse_admin_console_command, ">admin", std::nullopt, ""},
      {parse_admin_console_command, ">admin ", std::nullopt, ""},
      {parse_admin_console_command, ">admin  kill x", std::nullopt, ""},
      {parse_admin_console_command, ">admin unreg lamer", 8124, "lamer"},
      {parse_admin_console_command, ">admin unregister lamer", 8124, "lamer"},
      {parse_admin_console_command, ">admin unregisterx lamer", std::nullopt, ""},
      {parse_admin_console_command, ">admin banlist", 615, ""},
      {parse_admin_console_command, ">a KILL lamer flooding", 610, "lamer flooding"},
      {parse_admin_console_command, ">server links", std::nullopt, ""},
      {parse_server_control_command, ">server connect peer:8888", 10100, "peer:8888"},
      {parse_server_control_command, ">s remove peer", 10111, "peer"},
      {parse_server_control_command, ">s kill peer", 10111, "peer"},
      {parse_server_control_command, ">S LINKS", 10112, ""},
      {parse_server_control_command, ">server stats", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The line is kept in a variable for the whole iteration, since the checks below compare the
    // tail's address with this buffer.
    const SharedBytes line = SharedBytes::copy_of(c.line);
    const auto request = c.parser(line);
    // ASSERT leaves the test on a mismatch, so below this point both optionals are set or both are
    // empty, and testing request alone makes *c.type valid too.
    ASSERT_EQ(request.has_value(), c.type.has_value()) << c.line;
    if (request) {
      EXPECT_EQ(request->message_type, *c.type) << c.line;
      EXPECT_EQ(request->arguments.view(), c.arguments) << c.line;
      // An empty tail is exempt, as its position in the line carries no meaning.
      if (!c.arguments.empty()) {
        // A slice of the received line, not a copy.
        EXPECT_GE(request->arguments.view().data(), line.view().data());
        // Start and end are both checked, so the tail cannot run past the received line.
        EXPECT_LE(request->arguments.view().data() + request->arguments.view().size(),
                  line.view().data() + line.view().size());
      }
    }
  }
}

TEST(ChatCommand, SubcommandWordsDefaultToHelp) {
  // A bare ">admin" gives "help" here, while parse_admin_console_command refuses the same line:
  // this function only names the word and does not produce a request.
  EXPECT_EQ(admin_subcommand_word(">admin"), "help");
  EXPECT_EQ(admin_subcommand_word(">admin "), "help");
  EXPECT_EQ(admin_subcommand_word(">a RegList x"), "reglist");
  // nullopt says the line belongs to another command, which callers must keep apart from the
  // "help" default.
  EXPECT_EQ(admin_subcommand_word(">adminx"), std::nullopt);
  EXPECT_EQ(server_subcommand_word(">s Ping"), "ping");
  EXPECT_EQ(server_subcommand_word(">ban x"), std::nullopt);
}

TEST(ChatCommand, WordsTailsAndLevels) {
  // A lone '>' is a command with an empty word, whereas text without '>' is no command at all and
  // gives nullopt.
  EXPECT_EQ(chat_command_word(">"), "");
  EXPECT_EQ(chat_command_word(">123"), "123");
  EXPECT_EQ(chat_command_word(">Point x"), "point");
  EXPECT_EQ(chat_command_word(""), std::nullopt);
  EXPECT_EQ(chat_command_word("hello"), std::nullopt);
  // A lone '>' and a digits-only word match no parser.
  for (const char* text : {">", ">123"}) {
    const SharedBytes line = SharedBytes::copy_of(text);
    EXPECT_FALSE(parse_ban_command(line));
    EXPECT_FALSE(parse_emote_command(line));
    EXPECT_FALSE(match_chat_command(line, {"whois", "w"}));
  }

  // The line and the result are temporaries that live until the end of the statement, so the view
  // may be read inside the comparison but not kept.
  EXPECT_EQ(parse_emote_command(SharedBytes::copy_of(">me waves"))->view(), "waves");
  EXPECT_FALSE(parse_emote_command(SharedBytes::copy_of(">emotes waves")));
  EXPECT_EQ(parse_opsay_command(SharedBytes::copy_of(">o hi all"))->view(), "hi all");
  EXPECT_EQ(parse_opemote_command(SharedBytes::copy_of(">OPME nods"))->view(), "nods");
  // The caller supplies the accepted words in lower case and the typed word is folded to match, so
  // ">W" finds "w". Words are compared whole, which is why ">whoisx" fails below.
  EXPECT_EQ(match_chat_command(SharedBytes::copy_of(">W bob"), {"whois", "w"})->view(), "bob");
  EXPECT_FALSE(match_chat_command(SharedBytes::copy_of(">whoisx bob"), {"whois", "w"}));

  // Blank covers no tail at all as well as any of these runs of spaces, so a command without
  // arguments can be recognised with one test.
  EXPECT_TRUE(chat_command_tail_is_blank(">help"));
  EXPECT_TRUE(chat_command_tail_is_blank(">help "));
  EXPECT_TRUE(chat_command_tail_is_blank(">help   "));
  EXPECT_FALSE(chat_command_tail_is_blank(">help ban"));

  struct Case {
    const char* word;
    int level;
  };
  // Level names match in any case. Digits are taken as the level itself, but 6 and 10 are out of
  // range and give -1, as do an empty and an unknown word.
  const Case levels[] = {{"ADMIN", 3}, {"Administrator", 3}, {"5", 5},  {"0", 0},
                         {"leech", 0}, {"Moderator", 2},     {"6", -1}, {"10", -1},
                         {"", -1},     {"elites", -1}};
  for (const Case& c : levels) {
    EXPECT_EQ(parse_user_level(c.word), c.level) << c.word;
  }
}

} // namespace
} // namespace kestrum::protocol
