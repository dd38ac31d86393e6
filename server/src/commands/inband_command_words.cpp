#include "commands/inband_command_words.hpp"

#include <algorithm>
#include <span>

namespace kestrum {

namespace {

constexpr std::array<std::string_view, 22> kKnownServerWords = {
    "version", "allowed", "connect", "alias",  "list",    "link",    "lag",     "remove",
    "kill",    "setpasswords", "restart", "reboot", "disconnect", "delink", "links", "console",
    "reconnectors", "stats", "ts", "pingall", "ping", "help"};

bool word_in(std::string_view word, std::span<const std::string_view> table) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

} // namespace

std::optional<std::string> unknown_chat_command_word(std::optional<std::string> word) {
  if (!word || word->empty()) {
    return std::nullopt;
  }
  const bool all_digits =
      std::all_of(word->begin(), word->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits || word_in(*word, kChatCommandWords)) {
    return std::nullopt;
  }
  return word;
}

std::optional<std::string> unknown_admin_subcommand(std::optional<std::string> word) {
  if (!word || word_in(*word, kConsoleCommandWords)) {
    return std::nullopt;
  }
  return word;
}

std::optional<std::string> server_query_subcommand(std::optional<std::string> word) {
  if (!word || !word_in(*word, kServerQueryWords)) {
    return std::nullopt;
  }
  return word;
}

std::optional<std::string> unknown_server_subcommand(std::optional<std::string> word) {
  if (!word || word_in(*word, kKnownServerWords)) {
    return std::nullopt;
  }
  return word;
}

} // namespace kestrum
