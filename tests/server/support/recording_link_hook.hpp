#pragma once

// A link hook that records what the session runtime hands the linked servers: the users
// whose update it queued and those it synced, by name, and each privileged frame it
// broadcast as "<type> <payload>". A remote wallop is answered as relayed (the runtime
// does not look at the answer); a test that watches another call derives and overrides it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/link_hook.hpp"

namespace kestrum::testing {

class RecordingLinkHook : public LinkHook {
public:
  void queue_user_update(std::string_view user_name) override { updates.emplace_back(user_name); }
  void sync_user(std::string_view user_name) override { synced.emplace_back(user_name); }
  boost::asio::awaitable<bool> remote_wallop(std::uint8_t /*category*/,
                                             std::string /*text*/) override {
    co_return true;
  }
  boost::asio::awaitable<void> broadcast_privileged_to_links(std::uint16_t message_type,
                                                             std::string payload) override {
    relayed.push_back(std::to_string(message_type) + " " + payload);
    co_return;
  }

  std::vector<std::string> updates;
  std::vector<std::string> synced;
  std::vector<std::string> relayed;
};

} // namespace kestrum::testing
