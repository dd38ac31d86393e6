// The client message table holds together: each type finds its own row, a row reads its
// frame with a decoder exactly when it says what a frame the decoder refuses becomes (the
// planning of the private message and of channel text reads the frame itself, with the
// decoder its row names), and every command that stands for a message finds its row.

#include "runtime/client_message_table.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/inband_command_words.hpp"
#include "protocol/channels/chat_command.hpp"

namespace kestrum {
namespace {

TEST(ClientMessageTable, EveryTypeFindsItsRow) {
  for (const ClientMessage& row : kClientMessages) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    for (std::size_t t = 0; t < row.types.count; ++t) {
      EXPECT_EQ(client_message(row.types.values.at(t)), &row) << row.types.values.at(t);
    }
  }
  for (const std::uint16_t type : {0, 2, 11, 100, 621, 642, 9999, 65535}) {
    EXPECT_EQ(client_message(type), nullptr) << type;
  }
}

TEST(ClientMessageTable, DecodersAndRefusalsAgree) {
  for (const ClientMessage& row : kClientMessages) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    EXPECT_EQ(row.decoder == nullptr, row.malformed.fate == Malformed::Fate::NotRead);
    if (row.content == EventContent::PrivateMessageReading) {
      EXPECT_EQ(row.decoder, &reads<protocol::decode_private_message>);
    }
    if (row.content == EventContent::ChannelLineReading) {
      EXPECT_EQ(row.decoder, &reads<protocol::decode_channel_line>);
    }
    if (row.malformed.fate == Malformed::Fate::Refused) {
      for (const ClientMessage& other : kClientMessages) {
        EXPECT_NE(other.kind, row.malformed.refusal) << "a refusal is no row's own kind";
      }
    }
  }
}

TEST(ClientMessageTable, EveryCommandThatStandsForAMessageHasItsRow) {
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
  for (const std::string_view word : {"ban", "unban", "banip", "banlist", "banclear"}) {
    const std::string line = ">" + std::string(word) + " bob";
    check(protocol::parse_ban_command(protocol::SharedBytes::copy_of(line)), line);
  }
  for (const std::string_view word : {"invite", "limit", "level", "topic"}) {
    const std::string line = ">" + std::string(word) + " 5";
    check(protocol::parse_channel_setting_command(protocol::SharedBytes::copy_of(line)), line);
  }
  for (const std::string_view word : {"op", "deop", "voice", "unvoice"}) {
    const std::string line = ">" + std::string(word) + " bob";
    check(protocol::parse_channel_role_command(protocol::SharedBytes::copy_of(line)), line);
  }
  // 25 console words, 13 server words, 5 ban, 4 setting and 4 role commands name a message.
  EXPECT_EQ(messages, 51U);
  EXPECT_EQ(client_message_kind(9999), SessionEventKind::Noop);
}

} // namespace
} // namespace kestrum
