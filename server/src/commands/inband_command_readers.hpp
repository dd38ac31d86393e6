#pragma once

// The readers of '>' command lines typed as channel text, and the word tables that say
// which words are commands. Every reader looks only at the line's bytes (the session's
// code page, UTF-8 or CP932) and answers nothing unless the line begins with '>'.
//
// How a line reads:
//   - the command word is the bytes after '>' up to the first space (0x20) or the end;
//     only the space byte separates words, so a tab belongs to the word;
//   - words are compared without regard to ASCII case; words handed back are
//     ASCII-lowercased copies;
//   - the arguments of a plain command are what follows its first token, and those of
//     the admin and server commands what follows the second token, read with the token
//     rules of tokenize_payload (a token that opens with '"' runs to its closing quote;
//     see protocol/payload_fields.hpp); empty when nothing follows.
// Argument views point into the line and live as long as it does.
//
// Pure and thread-safe; no allocation beyond the returned words.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

// The 49 words the chat knows as commands; a '>' word outside this table (and not made
// only of digits) is answered as an unknown command.
inline constexpr std::array<std::string_view, 49> kChatCommandWords = {
    "raw",        "admin",  "a",       "server",     "s",        "kw",      "opsay",
    "o",          "opme",   "opemote", "me",         "emote",    "say",     "wallop",
    "listfriends", "lf",    "announce", "usermode",  "um",       "showserver", "ss",
    "banlist",    "ban",    "banip",   "unban",      "banclear", "op",      "deop",
    "oplist",     "voice",  "unvoice", "kick",       "mode",     "whois",   "w",
    "topic",      "drop",   "remove",  "clear",      "part",     "msg",     "limit",
    "level",      "invite", "motd",    "console",    "ghost",    "version", "help"};

// The 33 sub-command words of ">admin"; another word (but "passmail") is an unknown admin
// command.
inline constexpr std::array<std::string_view, 33> kConsoleCommandWords = {
    "debug",     "register", "wallop",    "announce", "clientblocks", "cb",       "ban",
    "unban",     "kill",     "unregister", "unreg",   "nuke",         "level",    "reglist",
    "rl",        "muzzle",   "unmuzzle",  "cloak",    "banlist",      "software", "set",
    "setremote", "setallremote", "redirect", "cycle", "ip",           "servermsg", "friends",
    "block",     "blocks",   "unblock",   "blocked",  "help"};

// The nine ">server" words answered as queries.
inline constexpr std::array<std::string_view, 9> kServerQueryWords = {
    "ts", "lag", "help", "ping", "list", "stats", "pingall", "version", "reconnectors"};

// A command word with the message type it stands for and its arguments.
struct InbandTypedCommand {
  std::uint16_t message_type = 0;
  std::string_view arguments;

  friend bool operator==(const InbandTypedCommand&, const InbandTypedCommand&) = default;
};

// The command word, ASCII-lowercased ("" for '>' alone or '>' and a space).
[[nodiscard]] std::optional<std::string> parse_chat_command_word(std::string_view line);

// The arguments when the command word equals one of `aliases` ignoring ASCII case.
[[nodiscard]] std::optional<std::string_view>
match_chat_command(std::string_view line, std::span<const std::string_view> aliases);
[[nodiscard]] std::optional<std::string_view> match_chat_command(std::string_view line,
                                                                 std::string_view alias);

// For ">a"/">admin" (resp. ">s"/">server"): the second word up to a space,
// ASCII-lowercased; "help" when there is none or it is empty.
[[nodiscard]] std::optional<std::string> parse_admin_subcommand(std::string_view line);
[[nodiscard]] std::optional<std::string> parse_server_subcommand(std::string_view line);
// The arguments after the second token of an admin or server line ("" when none).
[[nodiscard]] std::string_view arguments_after_subcommand(std::string_view line);

// ban 422, unban 423, banip 8111, banlist 420, banclear 424.
[[nodiscard]] std::optional<InbandTypedCommand> parse_channel_ban_command(std::string_view line);
// The arguments of emote|me, o|opsay, opemote|opme.
[[nodiscard]] std::optional<std::string_view> parse_emote_command(std::string_view line);
[[nodiscard]] std::optional<std::string_view> parse_opsay_command(std::string_view line);
[[nodiscard]] std::optional<std::string_view> parse_opemote_command(std::string_view line);

// ">a"/">admin" with a console word that stands for a protocol message (the table of
// admin_console_message_type); the arguments after the second token.
[[nodiscard]] std::optional<InbandTypedCommand> parse_admin_console_command(std::string_view line);
// The message type of an admin console word; none for the words the chain answers itself
// (debug, reglist, rl, redirect, cycle, ip, blocked, help) and for other words.
[[nodiscard]] std::optional<std::uint16_t> admin_console_message_type(std::string_view word);
// ">s"/">server" with connect|link 10100, disconnect|delink 10101, kill|remove 10111,
// links 10112, alias 8119, allowed 8122, console 8109, restart 8104, reboot 8128,
// setpasswords 8125.
[[nodiscard]] std::optional<InbandTypedCommand> parse_server_control_command(std::string_view line);
// invite 10210, limit 826, level 823, topic 410.
[[nodiscard]] std::optional<InbandTypedCommand> parse_channel_setting_command(std::string_view line);
// op 10204, deop 10205, voice 10211, unvoice 10212.
[[nodiscard]] std::optional<InbandTypedCommand> parse_channel_role_command(std::string_view line);

// Word filters: each gives the word back or drops it.
// Keeps a word that is not empty, not all digits, and not in kChatCommandWords.
[[nodiscard]] std::optional<std::string> unknown_chat_command_word(std::optional<std::string> word);
// Keeps a word that is not in kConsoleCommandWords.
[[nodiscard]] std::optional<std::string> unknown_admin_subcommand(std::optional<std::string> word);
// Keeps a word of kServerQueryWords.
[[nodiscard]] std::optional<std::string> server_query_subcommand(std::optional<std::string> word);
// Drops the 22 words the server command knows; keeps any other.
[[nodiscard]] std::optional<std::string> unknown_server_subcommand(std::optional<std::string> word);

} // namespace kestrum
