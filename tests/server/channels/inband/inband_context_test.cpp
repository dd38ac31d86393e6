// Every ">admin" and ">server" word that stands for a client message runs as the event
// of that message's row in the client message table.

#include "channels/inband/inband_context.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/inband_command_words.hpp"
#include "protocol/chat_command.hpp"

namespace kestrum {
namespace {

TEST(InbandContext, EveryConsoleAndServerWordsMessageHasARow) {
  std::size_t messages = 0;
  const auto check = [&](const std::optional<protocol::ChatCommandRequest>& command,
                         std::string_view line) {
    if (!command) {
      return;
    }
    ++messages;
    EXPECT_NE(client_message_kind(command->message_type), SessionEventKind::Noop)
        << line << " -> " << command->message_type;
  };
  for (const std::string_view word : kConsoleCommandWords) {
    const std::string line = ">admin " + std::string(word) + " bob";
    check(protocol::parse_admin_console_command(protocol::SharedBytes::copy_of(line)), line);
  }
  for (const std::string_view word :
       {"link", "connect", "delink", "disconnect", "kill", "remove", "links", "alias", "allowed",
        "console", "restart", "reboot", "setpasswords"}) {
    const std::string line = ">server " + std::string(word) + " hub";
    check(protocol::parse_server_control_command(protocol::SharedBytes::copy_of(line)), line);
  }
  EXPECT_EQ(messages, 38U); // 25 console words and 13 server words name a message
  EXPECT_EQ(client_message_kind(9999), SessionEventKind::Noop);
}

} // namespace
} // namespace kestrum
