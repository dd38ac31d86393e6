#pragma once

// RegisteredAccountChange: one element of the registered-account queue, through which
// local changes of registered accounts reach the registered-account sync relay and, over
// it, the linked servers. The service start creates the queue; the relay
// (run_link_registered_sync, links/publish/account_publications.hpp) publishes each.
//
// A kind (AccountChangeKind) and its data: an account named by its user or by its id.
// The registered-account read (RegisteredSyncSink::read_registered_account) alone
// interprets them. A plain value.

#include <cstdint>
#include <string>

#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {

enum class AccountChangeKind : std::uint8_t {
  NamedAccount = 0,    // by user name: the account as it stands
  PasswordSet = 1,     // by id: a password an administrator set or cleared
  RecoveryAddress = 2, // by id: a recovery address stored or removed (its publication
                       // also carries the address)
  Points = 3,          // by user name: the account's points
};

struct RegisteredAccountChange {
  AccountChangeKind kind = AccountChangeKind::NamedAccount;
  std::string user_name;  // NamedAccount and Points
  AccountId account_id{}; // PasswordSet and RecoveryAddress

  friend bool operator==(const RegisteredAccountChange&, const RegisteredAccountChange&) = default;
};

} // namespace kestrum
