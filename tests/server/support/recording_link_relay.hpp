#pragma once

// A link command relay that records what it is given and answers every channel line and
// flooder notice with `failure` (none: relayed). Its user commands always pass.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/link_command_relay.hpp"

namespace kestrum::testing {

class RecordingLinkRelay final : public LinkCommandRelay {
public:
  boost::asio::awaitable<std::vector<LinkedConsole>> attached_consoles() override {
    co_return std::vector<LinkedConsole>{};
  }
  boost::asio::awaitable<bool> relay_user_command(std::uint16_t, std::string, std::string, bool,
                                                  bool) override {
    co_return true;
  }
  boost::asio::awaitable<std::optional<std::string>>
  relay_channel_text(std::uint16_t message_type, std::string sender, std::string payload) override {
    channel_texts.push_back(std::to_string(message_type) + " " + sender + " " + payload);
    co_return failure;
  }
  boost::asio::awaitable<std::optional<std::string>> relay_flooder(std::string text,
                                                                   std::string user) override {
    flooders.push_back(user + ": " + text);
    co_return failure;
  }

  std::vector<std::string> channel_texts; // "type sender payload"
  std::vector<std::string> flooders;      // "user: text"
  std::optional<std::string> failure;
};

} // namespace kestrum::testing
