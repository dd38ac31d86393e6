#pragma once

// The registered-account queue as the account routes' tests hold it: the sending end for
// the route's state and the accounts its notices named.

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <gtest/gtest.h>

#include "links/registered_account_change.hpp"
#include "links/relay_queue.hpp"

namespace kestrum::testing {

class AccountChangeQueue {
public:
  explicit AccountChangeQueue(boost::asio::any_io_executor executor)
      : ends_(make_relay_queue<RegisteredAccountChange>(std::move(executor))) {}

  [[nodiscard]] const RelaySender<RegisteredAccountChange>& sender() const { return ends_.first; }
  void close() { ends_.second.close(); }

  // The accounts named by the notices queued since the last call, each of `kind`.
  std::vector<AccountId> taken(AccountChangeKind kind) {
    std::vector<AccountId> ids;
    while (auto change = ends_.second.try_pop()) {
      EXPECT_EQ(change->kind, kind);
      ids.push_back(change->account_id);
    }
    return ids;
  }

private:
  std::pair<RelaySender<RegisteredAccountChange>, RelayReceiver<RegisteredAccountChange>> ends_;
};

} // namespace kestrum::testing
