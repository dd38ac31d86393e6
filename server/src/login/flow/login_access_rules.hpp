#pragma once

// The access rules a login's address is judged by, as admission asks them
// (login_admission.hpp builds the stored ones); an interface of its own so that the
// account read of login_account_reads.hpp can read them in its pool job.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "login/refusals/access_rules.hpp"

namespace kestrum {

class ConnectionLease;
struct SessionRuntime;

// The access rules a login's address is judged by. Thread-safe.
class LoginAccessRules {
public:
  virtual ~LoginAccessRules() = default;
  // The verdict for `address`; rules that cannot be read deny (deny_always).
  [[nodiscard]] virtual boost::asio::awaitable<AccessRuleMatches>
  evaluate(const IpAddress& address) const = 0;
  // The rules read for `address` on the calling thread, which must be a blocking-pool
  // thread (it blocks): a login reads them in the pool job that reads its account, one
  // hop to the pool instead of two, on the job's connection to the main database
  // (`lease`, inside the job's transaction). None when these rules have no such read
  // (the caller awaits `evaluate`); a read without a verdict when the rules cannot be
  // read (the caller denies through access_verdict_or_denial, as `evaluate` does).
  struct PoolRead {
    std::optional<AccessRuleMatches> verdict;
  };
  [[nodiscard]] virtual std::optional<PoolRead> read_on_pool(const IpAddress& /*address*/,
                                                             ConnectionLease& /*lease*/) const {
    return std::nullopt;
  }
  // Writes the access ban of a verdict with reflect_ban and tells operators and links of
  // a new one (login/refusals/access_ban_reflection.hpp); logs its own failures
  // ("KESTRUM_ACCESS_BAN_REFLECT_DEGRADED rules-unavailable|write-failed") and never
  // stops the login. This base writes nothing. `runtime` must outlive the wait.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  reflect_access_ban(const SessionRuntime& /*runtime*/, const IpAddress& /*address*/) const {
    co_return;
  }
};

} // namespace kestrum
