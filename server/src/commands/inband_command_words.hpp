#pragma once

// The word tables of the '>' commands typed as channel text, and the filters that decide
// which words are answered as unknown commands. The lines themselves are read by
// protocol/channels/chat_command.hpp; words given here are already ASCII-lowercased and are
// compared byte for byte.
//
// Pure and thread-safe.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/channels/chat_command.hpp"

namespace kestrum {

// The 49 words the chat knows as commands (protocol/channels/chat_command.hpp).
using protocol::kChatCommandWords;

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

// Keeps a word that is not empty, not all digits, and not in kChatCommandWords.
[[nodiscard]] std::optional<std::string> unknown_chat_command_word(std::optional<std::string> word);
// Keeps a word that is not in kConsoleCommandWords.
[[nodiscard]] std::optional<std::string> unknown_admin_subcommand(std::optional<std::string> word);
// Keeps a word of kServerQueryWords.
[[nodiscard]] std::optional<std::string> server_query_subcommand(std::optional<std::string> word);
// Drops the 22 words the server command knows; keeps any other.
[[nodiscard]] std::optional<std::string> unknown_server_subcommand(std::optional<std::string> word);

} // namespace kestrum
