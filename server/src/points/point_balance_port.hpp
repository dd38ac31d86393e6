#pragma once

// PointBalanceObserver: the port through which the point store, which knows nothing of
// server links, learns whether a linked server holds a user's balance and reports every
// committed or forwarded change. The server-link code implements it; the store calls it
// only outside its transactions.
//
// Implementations must not wait: they are called from the blocking-work pool and from
// session tasks at once.

#include <cstdint>
#include <optional>
#include <string_view>

#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {

class PointBalanceObserver {
public:
  virtual ~PointBalanceObserver() = default;
  // The balance of an account held here changed and was committed.
  virtual void balance_changed(std::string_view username) = 0;
  // True when a linked server holds the user's balance, so that a change must be
  // forwarded to it instead of written here; none when that cannot be told (the store
  // then fails with OwnerUnavailable).
  [[nodiscard]] virtual std::optional<bool>
  balance_owner_is_remote(std::string_view username) const = 0;
  // A change by `delta` to `balance` of an account a linked server holds; nothing was
  // written here.
  virtual void forward_balance_change(const AccountId& user_id, std::string_view username,
                                      std::int64_t delta, std::int64_t balance) = 0;
};

} // namespace kestrum
