#pragma once

// RegisteredAccountChange: one element of the registered-account queue, through which
// local changes of registered accounts reach the registered-account sync relay and, over
// it, the linked servers. The service start creates the queue; the relay
// (spawn_registered_sync_relay, startup_spawners.hpp) drains it.
//
// A kind 0 to 3 and its data: kinds 0 and 3 name a user (3 is the change of an
// account's points); kinds 1 and 2 carry fixed-size values that the registered-sync
// work adds here with the registered-account read that alone interprets them. A plain
// value.

#include <cstdint>
#include <string>

namespace kestrum {

struct RegisteredAccountChange {
  std::uint8_t kind = 0;
  std::string user_name; // kinds 0 and 3

  friend bool operator==(const RegisteredAccountChange&, const RegisteredAccountChange&) = default;
};

} // namespace kestrum
