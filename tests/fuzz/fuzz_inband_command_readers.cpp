// Fuzzes the readers of '>' command lines (protocol/channels/chat_command.hpp) and the word
// filters of the in-band chain with any channel text. Checks:
//   - nothing is read from a line that does not begin with '>';
//   - every argument lies inside the line;
//   - words come back ASCII-lowercased without spaces, and the filters agree with the
//     readers: a word a plain command takes is never unknown.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/inband_command_words.hpp"
#include "fuzz_check.hpp"
#include "protocol/channels/chat_command.hpp"

namespace {

using kestrum::fuzz::check;

void check_inside(std::string_view line, std::string_view part) {
  check(part.empty() ||
        (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size()));
}

void check_word(const std::string& word) {
  check(std::none_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  check(word.find(' ') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  const protocol::SharedBytes bytes =
      protocol::SharedBytes::copy_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view line = bytes.view();
  const bool command = !line.empty() && line.front() == '>';

  const std::optional<std::string> word = protocol::chat_command_word(line);
  check(word.has_value() == command);
  if (word) {
    check_word(*word);
  }
  for (const auto& reader : {protocol::admin_subcommand_word, protocol::server_subcommand_word}) {
    if (const std::optional<std::string> sub = reader(line)) {
      check(command && !sub->empty());
      check_word(*sub);
    }
  }
  for (const auto& reader : {protocol::parse_ban_command, protocol::parse_admin_console_command,
                             protocol::parse_server_control_command,
                             protocol::parse_channel_setting_command,
                             protocol::parse_channel_role_command}) {
    if (const auto typed = reader(bytes)) {
      check(command && typed->message_type != 0);
      check_inside(line, typed->arguments.view());
    }
  }
  if (const auto tail = protocol::match_chat_command(bytes, {"kick", "msg", "drop", "part"})) {
    check(command);
    check_inside(line, tail->view());
    check(!unknown_chat_command_word(word).has_value());
  }
  if (const std::optional<std::string> unknown = unknown_chat_command_word(word)) {
    check(*unknown == *word && !unknown->empty());
  }
  const std::optional<std::string> server_word = protocol::server_subcommand_word(line);
  check(!(server_query_subcommand(server_word) && unknown_server_subcommand(server_word)));
  return 0;
}
