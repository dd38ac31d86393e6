// Fuzzes the readers of '>' command lines with any channel text. Checks:
//   - nothing is read from a line that does not begin with '>';
//   - every argument view lies inside the line;
//   - words come back ASCII-lowercased, and the word filters agree with the readers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "commands/inband_command_readers.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void check_inside(std::string_view line, std::string_view part) {
  check(part.empty() ||
        (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size()));
}

void check_lowercase(const std::string& word) {
  check(std::none_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  check(word.find(' ') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const bool command = !line.empty() && line.front() == '>';

  const std::optional<std::string> word = parse_chat_command_word(line);
  check(word.has_value() == command);
  if (word) {
    check_lowercase(*word);
    check(word->size() < line.size());
  }
  for (const auto& reader : {parse_admin_subcommand, parse_server_subcommand}) {
    if (const std::optional<std::string> sub = reader(line)) {
      check(command);
      check(!sub->empty());
      check_lowercase(*sub);
    }
  }
  check_inside(line, arguments_after_subcommand(line));
  for (const auto& reader : {parse_channel_ban_command, parse_admin_console_command,
                             parse_server_control_command, parse_channel_setting_command,
                             parse_channel_role_command}) {
    if (const auto typed = reader(line)) {
      check(command);
      check(typed->message_type != 0);
      check_inside(line, typed->arguments);
    }
  }
  for (const auto& reader : {parse_emote_command, parse_opsay_command, parse_opemote_command}) {
    if (const auto arguments = reader(line)) {
      check(command);
      check_inside(line, *arguments);
    }
  }
  if (const auto arguments = match_chat_command(line, kChatCommandWords)) {
    check(command);
    check_inside(line, *arguments);
    check(!unknown_chat_command_word(word).has_value());
  }
  if (const std::optional<std::string> unknown = unknown_chat_command_word(word)) {
    check(*unknown == *word);
    check(!match_chat_command(line, kChatCommandWords).has_value());
  }
  const std::optional<std::string> server_word = parse_server_subcommand(line);
  check(!(server_query_subcommand(server_word) && unknown_server_subcommand(server_word)));
  return 0;
}
