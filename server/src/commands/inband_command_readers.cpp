/*
 * Reads lines typed as '>' commands and turns them into a command word, a sub-command, or a
 * message type with its arguments. raw_command_word decides whether a line is a command at all;
 * one-word commands then go through match_chat_command or typed_command, two-word ones through
 * subcommand_of and arguments_after_subcommand. The unknown_* functions and
 * server_query_subcommand work on a word that was already parsed and sort it by the word tables.
 * No state is kept, and the string views returned point into the caller's line, which must outlive
 * them.
 */
#include "commands/inband_command_readers.hpp"

#include <algorithm>

#include "encoding/ascii_case.hpp"
#include "protocol/payload_fields.hpp"

namespace kestrum {

namespace {

// The word after '>' up to the first space; none unless the line begins with '>'.
std::optional<std::string_view> raw_command_word(std::string_view line) {
  // The empty test comes first because front() on an empty view is undefined.
  if (line.empty() || line.front() != '>') {
    return std::nullopt;
  }
  const std::string_view after = line.substr(1);
  // Without a space, find gives npos and substr takes the whole rest. ">ban mira" gives "ban"; ">"
  // and "> ban" give an empty word, which is not the same as none.
  return after.substr(0, after.find(' '));
}

// When there is no tail the result is an empty view, so a command without arguments still matches.
std::string_view tail_after_tokens(std::string_view line, std::size_t tokens) {
  const std::optional<protocol::TokenRange> tail = protocol::payload_tail_after_tokens(line, tokens);
  return tail ? tail->in(line) : std::string_view();
}

// Compares exactly, so `word` must already be in the table's case; the parsers below hand out
// lower-case words.
bool word_in(std::string_view word, std::span<const std::string_view> table) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// One row of a word table; several words may share a message type, which makes them aliases.
struct InbandWordType {
  std::string_view word;
  std::uint16_t message_type;
};

// The first row whose word matches, ignoring ASCII case, gives the type: ">BAN mira" finds "ban"
// and gives 422. No match gives none, so a caller can try another table.
std::optional<InbandTypedCommand> typed_command(std::string_view line,
                                                std::span<const InbandWordType> table) {
  const std::optional<std::string_view> word = raw_command_word(line);
  if (!word) {
    return std::nullopt;
  }
  for (const InbandWordType& entry : table) {
    if (encoding::ascii_iequals(*word, entry.word)) {
      return InbandTypedCommand{entry.message_type, tail_after_tokens(line, 1)};
    }
  }
  return std::nullopt;
}

// The sub-command of a line whose word is one of the two given, ignoring ASCII case.
std::optional<std::string> subcommand_of(std::string_view line, std::string_view short_word,
                                         std::string_view long_word) {
  const std::optional<std::string_view> word = raw_command_word(line);
  if (!word || !(encoding::ascii_iequals(*word, short_word) ||
                 encoding::ascii_iequals(*word, long_word))) {
    return std::nullopt;
  }
  // The command word holds no space, so the first space in the line is the one that ends it.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return std::string("help");
  }
  const std::string_view rest = line.substr(space + 1);
  const std::string_view second = rest.substr(0, rest.find(' '));
  // A trailing space, as in ">a ", or two spaces after the command word leave an empty
  // sub-command, which is read as "help" just like a bare ">a".
  if (second.empty()) {
    return std::string("help");
  }
  // Lower-cased here so that later lookups can compare exactly.
  return encoding::ascii_lowercase(second);
}

// The same word can stand for another type in another table: "ban" is 422 here and 612 in
// kAdminConsoleWords, so the choice of table matters.
constexpr InbandWordType kBanWords[] = {
    {"ban", 422}, {"unban", 423}, {"banip", 8111}, {"banlist", 420}, {"banclear", 424}};
constexpr InbandWordType kSettingWords[] = {
    {"invite", 10210}, {"limit", 826}, {"level", 823}, {"topic", 410}};
constexpr InbandWordType kRoleWords[] = {
    {"op", 10204}, {"deop", 10205}, {"voice", 10211}, {"unvoice", 10212}};
// Words must be lower-case, because parse_server_control_command compares them exactly with a
// lower-cased sub-command. "connect" and "link" share 10100, as "kill" and "remove" share 10111.
constexpr InbandWordType kServerControlWords[] = {
    {"connect", 10100}, {"link", 10100},      {"disconnect", 10101}, {"delink", 10101},
    {"kill", 10111},    {"remove", 10111},    {"links", 10112},      {"alias", 8119},
    {"allowed", 8122},  {"console", 8109},    {"restart", 8104},     {"reboot", 8128},
    {"setpasswords", 8125}};
constexpr InbandWordType kAdminConsoleWords[] = {
    {"level", 606},      {"kill", 610},          {"nuke", 611},     {"ban", 612},
    {"unban", 614},      {"banlist", 615},       {"muzzle", 622},   {"unmuzzle", 623},
    {"wallop", 627},     {"announce", 628},      {"cloak", 652},    {"set", 810},
    {"block", 8105},     {"unblock", 8106},      {"blocks", 8107},  {"friends", 8115},
    {"servermsg", 8121}, {"clientblocks", 8123}, {"cb", 8123},      {"unreg", 8124},
    {"unregister", 8124}, {"setremote", 8126},   {"setallremote", 8127},
    {"software", 10118}, {"register", 10200}};

// Holds every word of kServerControlWords as well. A word added there must be added here too, or
// unknown_server_subcommand would report a working command as unknown; the array size has to grow
// with it.
constexpr std::array<std::string_view, 22> kKnownServerWords = {
    "version", "allowed", "connect", "alias",      "list",         "link",  "lag",     "remove",
    "kill",    "setpasswords", "restart", "reboot", "disconnect", "delink", "links", "console",
    "reconnectors", "stats", "ts", "pingall", "ping", "help"};

} // namespace

// A lone ">" gives an empty string, not none; unknown_chat_command_word filters that case out.
std::optional<std::string> parse_chat_command_word(std::string_view line) {
  const std::optional<std::string_view> word = raw_command_word(line);
  if (!word) {
    return std::nullopt;
  }
  return encoding::ascii_lowercase(*word);
}

// None means that the line is not this command; an empty view means that it is, but without
// arguments.
std::optional<std::string_view> match_chat_command(std::string_view line,
                                                   std::span<const std::string_view> aliases) {
  const std::optional<std::string_view> word = raw_command_word(line);
  if (!word) {
    return std::nullopt;
  }
  for (const std::string_view alias : aliases) {
    if (encoding::ascii_iequals(*word, alias)) {
      return tail_after_tokens(line, 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> match_chat_command(std::string_view line, std::string_view alias) {
  // The span covers the one `alias` parameter, which lives through the call; the result points
  // into `line`, never into the alias.
  return match_chat_command(line, std::span<const std::string_view>(&alias, 1));
}

std::optional<std::string> parse_admin_subcommand(std::string_view line) {
  return subcommand_of(line, "a", "admin");
}

std::optional<std::string> parse_server_subcommand(std::string_view line) {
  return subcommand_of(line, "s", "server");
}

// Skips two words without looking at them, so it is meant for a line that a sub-command parser has
// already accepted.
std::string_view arguments_after_subcommand(std::string_view line) {
  return tail_after_tokens(line, 2);
}

std::optional<InbandTypedCommand> parse_channel_ban_command(std::string_view line) {
  return typed_command(line, kBanWords);
}

std::optional<std::string_view> parse_emote_command(std::string_view line) {
  static constexpr std::array<std::string_view, 2> words = {"emote", "me"};
  return match_chat_command(line, words);
}

std::optional<std::string_view> parse_opsay_command(std::string_view line) {
  static constexpr std::array<std::string_view, 2> words = {"o", "opsay"};
  return match_chat_command(line, words);
}

std::optional<std::string_view> parse_opemote_command(std::string_view line) {
  static constexpr std::array<std::string_view, 2> words = {"opemote", "opme"};
  return match_chat_command(line, words);
}

std::optional<std::uint16_t> admin_console_message_type(std::string_view word) {
  for (const InbandWordType& entry : kAdminConsoleWords) {
    if (encoding::ascii_iequals(word, entry.word)) {
      return entry.message_type;
    }
  }
  return std::nullopt;
}

// ">a kill mira" gives the sub-command "kill" and so type 610. A bare ">a" becomes "help", which
// has no row in the table, and gives none.
std::optional<InbandTypedCommand> parse_admin_console_command(std::string_view line) {
  const std::optional<std::string> word = parse_admin_subcommand(line);
  if (!word) {
    return std::nullopt;
  }
  const std::optional<std::uint16_t> type = admin_console_message_type(*word);
  if (!type) {
    return std::nullopt;
  }
  return InbandTypedCommand{*type, arguments_after_subcommand(line)};
}

// A sub-command without a row, such as "help" or "stats", gives none here and is left to the two
// server word filters below.
std::optional<InbandTypedCommand> parse_server_control_command(std::string_view line) {
  const std::optional<std::string> word = parse_server_subcommand(line);
  if (!word) {
    return std::nullopt;
  }
  for (const InbandWordType& entry : kServerControlWords) {
    if (*word == entry.word) {
      return InbandTypedCommand{entry.message_type, arguments_after_subcommand(line)};
    }
  }
  return std::nullopt;
}

std::optional<InbandTypedCommand> parse_channel_setting_command(std::string_view line) {
  return typed_command(line, kSettingWords);
}

std::optional<InbandTypedCommand> parse_channel_role_command(std::string_view line) {
  return typed_command(line, kRoleWords);
}

std::optional<std::string> unknown_chat_command_word(std::optional<std::string> word) {
  if (!word || word->empty()) {
    return std::nullopt;
  }
  // all_of is true for an empty range, but the empty word has already returned above. A word of
  // digits alone, as in ">123", is not reported as unknown, while "12a" is unless the table has
  // it.
  const bool all_digits =
      std::all_of(word->begin(), word->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits || word_in(*word, kChatCommandWords)) {
    return std::nullopt;
  }
  return word;
}

// Needs no test for an empty word, since subcommand_of turns that into "help". Digits get no
// exception here, unlike in unknown_chat_command_word.
std::optional<std::string> unknown_admin_subcommand(std::optional<std::string> word) {
  if (!word || word_in(*word, kConsoleCommandWords)) {
    return std::nullopt;
  }
  return word;
}

// The reverse of the unknown_* filters: the word passes only when the table has it.
std::optional<std::string> server_query_subcommand(std::optional<std::string> word) {
  if (!word || !word_in(*word, kServerQueryWords)) {
    return std::nullopt;
  }
  return word;
}

// "pingall" is in the table and gives none; a word that is not there comes back unchanged, so the
// caller can name it.
std::optional<std::string> unknown_server_subcommand(std::optional<std::string> word) {
  if (!word || word_in(*word, kKnownServerWords)) {
    return std::nullopt;
  }
  return word;
}

} // namespace kestrum
