/*
 * Matches typed channel lines against fixed name tables and turns them into a message type number
 * with arguments, or into just a word or a tail. A public line parser picks the table or name
 * list, and shared helpers check the first word, look it up and cut the tail. One-level commands
 * search a table with the first word; console and server commands match that word against a name
 * list and search with the second. The tail stays a view into the line until the last step slices
 * the same buffer. No match is an empty optional, distinct from a match with empty arguments.
 */
#include "protocol/channels/chat_command.hpp"

#include <algorithm>
#include <span>

#include "encoding/ascii_case.hpp"
#include "encoding/space_words.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {
namespace {

using Type = MessageType;

// One row of a lookup table. The name must be lower-case ASCII, because matching folds only the
// typed word.
struct NamedType {
  std::string_view name;
  Type type;
};

// A word is searched for only in the table its parser passes, so one word can have several
// meanings: "ban" is ChannelBanAdd here but BanAdd in the console table.
constexpr NamedType kBanCommands[] = {{"ban", Type::ChannelBanAdd},
                                      {"unban", Type::ChannelBanRemove},
                                      {"banip", Type::ChannelBanAddress},
                                      {"banlist", Type::ChannelBanList},
                                      {"banclear", Type::ChannelBanClear}};
constexpr NamedType kChannelSettingCommands[] = {{"invite", Type::ChannelInviteCommand},
                                                 {"limit", Type::ChannelLimit},
                                                 {"level", Type::ChannelLevel},
                                                 {"topic", Type::ChannelTopic}};
constexpr NamedType kChannelRoleCommands[] = {{"op", Type::ChannelOp},
                                              {"deop", Type::ChannelDeop},
                                              {"voice", Type::ChannelVoice},
                                              {"unvoice", Type::ChannelUnvoice}};
// Several names may share a type, as "cb" and "clientblocks" do. A name must appear once per
// table, since the lookup stops at the first match and would never reach a second row.
constexpr NamedType kConsoleSubcommands[] = {{"cb", Type::ClientBlockList},
                                             {"clientblocks", Type::ClientBlockList},
                                             {"ban", Type::BanAdd},
                                             {"unban", Type::BanRemove},
                                             {"banlist", Type::BanListEnd},
                                             {"kill", Type::KillUser},
                                             {"nuke", Type::NukeUser},
                                             {"level", Type::SetUserLevel},
                                             {"muzzle", Type::Muzzle},
                                             {"unmuzzle", Type::Unmuzzle},
                                             {"register", Type::RegisterUser},
                                             {"unreg", Type::Unregister},
                                             {"unregister", Type::Unregister},
                                             {"cloak", Type::Cloak},
                                             {"wallop", Type::Wallop},
                                             {"announce", Type::Announce},
                                             {"set", Type::ConfigVariable},
                                             {"block", Type::FilenameBlockAdd},
                                             {"unblock", Type::FilenameBlockRemove},
                                             {"blocks", Type::FilenameBlockList},
                                             {"friends", Type::Friends},
                                             {"software", Type::ClientVersionStats},
                                             {"servermsg", Type::AnonymousPrivateMessage},
                                             {"setremote", Type::RemoteConfigVariable},
                                             {"setallremote", Type::RemoteConfigVariableAll}};
// "link" and "links" can stand side by side in any order, because a match needs equal length and
// not just a common prefix.
constexpr NamedType kServerSubcommands[] = {{"link", Type::ServerConnect},
                                            {"connect", Type::ServerConnect},
                                            {"delink", Type::ServerDisconnect},
                                            {"disconnect", Type::ServerDisconnect},
                                            {"kill", Type::ServerRemove},
                                            {"remove", Type::ServerRemove},
                                            {"links", Type::LinkedServerList},
                                            {"alias", Type::LinkRoutes},
                                            {"allowed", Type::AllowedList},
                                            {"console", Type::ServerConsoleList},
                                            {"restart", Type::RestartServerCommand},
                                            {"reboot", Type::RebootRequest},
                                            {"setpasswords", Type::SetServerPasswords}};
constexpr std::string_view kConsoleNames[] = {"admin", "a"};
constexpr std::string_view kServerNames[] = {"server", "s"};

// The length test has to come first: this form of std::equal reads as many bytes from name as word
// holds. "BAN" matches "ban", but a name stored with a capital letter could never match.
bool word_matches(std::string_view word, std::string_view name) noexcept {
  return word.size() == name.size() &&
         std::equal(word.begin(), word.end(), name.begin(),
                    [](char a, char b) { return encoding::ascii_lower(a) == b; });
}

// The command word of a '>' line of at least two bytes.
std::optional<std::string_view> command_word(std::string_view line) noexcept {
  // The length test protects line[0] and also turns away a lone '>'.
  if (line.size() < 2 || line[0] != '>') {
    return std::nullopt;
  }
  return encoding::first_word(line.substr(1));
}

// The argument tail of `text` after its first token, as a view into `text`.
std::optional<std::string_view> tail_of(std::string_view text) {
  // The '>' belongs to the first token, so skipping one token drops the whole command word: ">ban
  // bob spam" leaves "bob spam".
  const auto range = payload_tail_after_tokens(text, 1);
  if (!range) {
    return std::nullopt;
  }
  return range->in(text);
}

// A non-empty tail must point into line's own buffer, because slice_of turns that view into a
// slice of it. Absent and empty tails become the same empty buffer, so the caller cannot tell them
// apart.
SharedBytes shared_tail(const SharedBytes& line, std::optional<std::string_view> tail) {
  if (!tail || tail->empty()) {
    return SharedBytes();
  }
  return line.slice_of(*tail);
}

std::optional<std::uint16_t> type_of_word(std::string_view word, std::span<const NamedType> names) {
  for (const NamedType& entry : names) {
    if (word_matches(word, entry.name)) {
      return wire(entry.type);
    }
  }
  return std::nullopt;
}

bool is_one_of(std::string_view word, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [word](std::string_view name) { return word_matches(word, name); });
}

// For ">BAN bob spam" with the ban table, the word "BAN" selects ChannelBanAdd and the arguments
// are "bob spam". The tail is cut only once a type is found.
std::optional<ChatCommandRequest> parse_typed(const SharedBytes& line, std::span<const NamedType> names) {
  const std::string_view text = line.view();
  const auto word = command_word(text);
  if (!word) {
    return std::nullopt;
  }
  const auto type = type_of_word(*word, names);
  if (!type) {
    return std::nullopt;
  }
  return ChatCommandRequest{*type, shared_tail(line, tail_of(text))};
}

// Cuts the line twice. In ">a kill bob spam" the word "a" is a console name and the tail is "kill
// bob spam"; its first word selects KillUser, and its own tail "bob spam" becomes the arguments.
std::optional<ChatCommandRequest> parse_subcommand(const SharedBytes& line,
                                                   std::span<const std::string_view> names,
                                                   std::span<const NamedType> subcommands) {
  const std::string_view text = line.view();
  const auto word = command_word(text);
  if (!word || !is_one_of(*word, names)) {
    return std::nullopt;
  }
  const auto tail = tail_of(text);
  if (!tail) {
    return std::nullopt;
  }
  const std::string_view subcommand = encoding::first_word(*tail);
  if (subcommand.empty()) {
    return std::nullopt;
  }
  const auto type = type_of_word(subcommand, subcommands);
  if (!type) {
    return std::nullopt;
  }
  // *tail is already a view into the line's buffer, so the second tail taken from it can still be
  // sliced out of line.
  return ChatCommandRequest{*type, shared_tail(line, tail_of(*tail))};
}

// Unlike parse_subcommand, this looks nothing up, so unknown sub-commands are returned too: with
// the console names ">a FOO" gives "foo", ">a" gives "help" and ">ban x" gives none.
std::optional<std::string> subcommand_word(std::string_view line, std::span<const std::string_view> names) {
  const auto word = command_word(line);
  if (!word || !is_one_of(*word, names)) {
    return std::nullopt;
  }
  const auto tail = tail_of(line);
  const std::string_view subcommand = tail ? encoding::first_word(*tail) : std::string_view();
  return subcommand.empty() ? std::string("help") : encoding::ascii_lowercase(subcommand);
}

// An empty buffer in the result means the command was typed without an argument; no result means
// the word is not one of names.
std::optional<SharedBytes> tail_if_named(const SharedBytes& line, std::span<const std::string_view> names) {
  const std::string_view text = line.view();
  const auto word = command_word(text);
  if (!word || !is_one_of(*word, names)) {
    return std::nullopt;
  }
  return shared_tail(line, tail_of(text));
}

} // namespace

// command_word is not used here because it refuses a lone '>', for which this returns an empty
// string. No table is consulted, so ">Foo bar" gives "foo" whether or not such a command exists.
std::optional<std::string> chat_command_word(std::string_view line) {
  if (line.empty() || line[0] != '>') {
    return std::nullopt;
  }
  return encoding::ascii_lowercase(encoding::first_word(line.substr(1)));
}

std::optional<ChatCommandRequest> parse_ban_command(const SharedBytes& line) {
  return parse_typed(line, kBanCommands);
}
std::optional<ChatCommandRequest> parse_channel_setting_command(const SharedBytes& line) {
  return parse_typed(line, kChannelSettingCommands);
}
std::optional<ChatCommandRequest> parse_channel_role_command(const SharedBytes& line) {
  return parse_typed(line, kChannelRoleCommands);
}

std::optional<ChatCommandRequest> parse_admin_console_command(const SharedBytes& line) {
  return parse_subcommand(line, kConsoleNames, kConsoleSubcommands);
}
std::optional<ChatCommandRequest> parse_server_control_command(const SharedBytes& line) {
  return parse_subcommand(line, kServerNames, kServerSubcommands);
}

std::optional<std::string> admin_subcommand_word(std::string_view line) {
  return subcommand_word(line, kConsoleNames);
}
std::optional<std::string> server_subcommand_word(std::string_view line) {
  return subcommand_word(line, kServerNames);
}

std::optional<SharedBytes> parse_emote_command(const SharedBytes& line) {
  static constexpr std::string_view kNames[] = {"emote", "me"};
  return tail_if_named(line, kNames);
}
std::optional<SharedBytes> parse_opsay_command(const SharedBytes& line) {
  static constexpr std::string_view kNames[] = {"opsay", "o"};
  return tail_if_named(line, kNames);
}
std::optional<SharedBytes> parse_opemote_command(const SharedBytes& line) {
  static constexpr std::string_view kNames[] = {"opemote", "opme"};
  return tail_if_named(line, kNames);
}
std::optional<SharedBytes> match_chat_command(const SharedBytes& line,
                                              std::initializer_list<std::string_view> names) {
  // The span only borrows the list's array, which outlives this call; the returned slice depends
  // on line and keeps nothing of names.
  return tail_if_named(line, std::span<const std::string_view>(names.begin(), names.size()));
}

// Neither the '>' nor the word is checked, so the caller must already know that the line is a
// command. Only the space byte counts as blank: a tail holding a tab gives false.
bool chat_command_tail_is_blank(std::string_view line) {
  const auto tail = tail_of(line);
  return !tail || std::ranges::all_of(*tail, [](char c) { return c == ' '; });
}

int parse_user_level(std::string_view word) {
  // A digit counts only as the whole word: "3" gives 3, while "6" and "03" go on to the names,
  // match none and end as -1.
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') {
    return word[0] - '0';
  }
  static constexpr struct {
    std::string_view name;
    int level;
  } kLevels[] = {{"leech", 0}, {"user", 1},  {"moderator", 2}, {"admin", 3},
                 {"administrator", 3}, {"elite", 4}, {"console", 5}};
  // word_matches folds the typed side, so "Admin" and "ADMINISTRATOR" both give 3; names added to
  // this table must be lower-case.
  for (const auto& entry : kLevels) {
    if (word_matches(word, entry.name)) {
      return entry.level;
    }
  }
  return -1;
}

} // namespace kestrum::protocol
