#pragma once

// RegisteredAccountChange: one element of the registered-account queue, through which
// local changes of registered accounts reach the registered-account sync relay and, over
// it, the linked servers. The service start creates the queue; the relay
// (run_link_registered_sync, links/publish/account_publications.hpp) publishes each.
//
// A kind 0 to 3 and its data: kinds 0 and 3 name a user (3 is the change of an
// account's points); kinds 1 and 2 name an account by its id (1: a password an
// administrator set or cleared; 2: a recovery address stored or removed, whose
// publication also carries the address). The registered-account read
// (RegisteredSyncSink::read_registered_account) alone interprets them.
// A plain value.

#include <cstdint>
#include <string>

#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {

inline constexpr std::uint8_t kAccountChangePasswordSet = 1;
inline constexpr std::uint8_t kAccountChangeRecoveryAddress = 2;
inline constexpr std::uint8_t kAccountChangePoints = 3;

struct RegisteredAccountChange {
  std::uint8_t kind = 0;
  std::string user_name; // kinds 0 and 3
  AccountId account_id{}; // kinds 1 and 2

  friend bool operator==(const RegisteredAccountChange&, const RegisteredAccountChange&) = default;
};

} // namespace kestrum
