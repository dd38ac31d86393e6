#pragma once

// In-band commands typed into a channel: a channel text whose first byte is '>'.
//
//   line      = ">" word [ SP tail ]
//   word      = *byte except SP          ; only the space byte ends it (a tab does not)
//   tail      = payload_tail_after_tokens(line, 1) (payload_fields.hpp): one quoted
//               token alone loses its quotes; a second space right after the word
//               stays as the tail's first byte
//   console   = ">admin" | ">a", SP, sub-command word, [ SP tail ]
//   server    = ">server" | ">s", SP, sub-command word, [ SP tail ]
//
// Words match names by length and then byte by byte with ASCII A-Z folded to a-z; other
// bytes (non-ASCII included) must be equal, so the parsers work on CP932 and UTF-8 lines
// alike without decoding. A line shorter than two bytes, one that does not begin with
// '>', or one whose word is none of the parser's names gives no match. Nothing fails.
//
// Arguments are slices of the line's buffer (never copies); an absent or empty tail
// gives an empty buffer. Only chat_command_word and the sub-command word functions
// allocate, for the owned words they return. Pure and thread-safe.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frames/shared_bytes.hpp"

namespace kestrum::protocol {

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

struct ChatCommandRequest {
  std::uint16_t message_type = 0;
  SharedBytes arguments;
};

// The command word, ASCII lower-cased (empty for a lone '>'); none for a line that does
// not begin with '>'.
[[nodiscard]] std::optional<std::string> chat_command_word(std::string_view line);

// ban 422, unban 423, banip 8111, banlist 420, banclear 424.
[[nodiscard]] std::optional<ChatCommandRequest> parse_ban_command(const SharedBytes& line);
// invite 10210, limit 826, level 823, topic 410.
[[nodiscard]] std::optional<ChatCommandRequest> parse_channel_setting_command(const SharedBytes& line);
// op 10204, deop 10205, voice 10211, unvoice 10212.
[[nodiscard]] std::optional<ChatCommandRequest> parse_channel_role_command(const SharedBytes& line);

// ">admin" / ">a" with a console sub-command (cb, ban, kill, level, register, ...); the
// arguments are what follows the sub-command word. No match without a sub-command word
// or for an unknown one.
[[nodiscard]] std::optional<ChatCommandRequest> parse_admin_console_command(const SharedBytes& line);
// ">server" / ">s" with a server sub-command (link, delink, kill, links, ...).
[[nodiscard]] std::optional<ChatCommandRequest> parse_server_control_command(const SharedBytes& line);

// The sub-command word of ">admin" / ">a" (or ">server" / ">s"), ASCII lower-cased;
// "help" when there is none; none when the line is not that command.
[[nodiscard]] std::optional<std::string> admin_subcommand_word(std::string_view line);
[[nodiscard]] std::optional<std::string> server_subcommand_word(std::string_view line);

// The argument tail of ">emote" / ">me", ">opsay" / ">o", ">opemote" / ">opme".
[[nodiscard]] std::optional<SharedBytes> parse_emote_command(const SharedBytes& line);
[[nodiscard]] std::optional<SharedBytes> parse_opsay_command(const SharedBytes& line);
[[nodiscard]] std::optional<SharedBytes> parse_opemote_command(const SharedBytes& line);
// The argument tail when the word is one of `names` (lower-case ASCII).
[[nodiscard]] std::optional<SharedBytes> match_chat_command(const SharedBytes& line,
                                                            std::initializer_list<std::string_view> names);

// True when the line has no argument tail or one made only of spaces.
[[nodiscard]] bool chat_command_tail_is_blank(std::string_view line);

// A level word, ASCII case ignored: "0".."5", leech 0, user 1, moderator 2, admin and
// administrator 3, elite 4, console 5; -1 for anything else.
[[nodiscard]] int parse_user_level(std::string_view word);

} // namespace kestrum::protocol
