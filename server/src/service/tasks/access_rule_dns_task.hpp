#pragma once

// The access-rule DNS refresh: once an hour every access rule that names a host
// (enabled or not: whether it applies is the intake's decision) is resolved, one after
// the other, and its addresses replace the rule's entry in the host cache that the
// login intake matches clients against. A name that does not resolve, or resolves to
// no address, keeps the addresses it had ("KESTRUM_ACCESS_DNS_UNRESOLVED rule=<id>
// keeping-previous"); entries of rules that are gone or no longer name a host are
// dropped. Rules that cannot be loaded leave the cache as it was
// ("KESTRUM_ACCESS_DNS_DEGRADED rules-unavailable").

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "intake/meta_port.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

class AccessRuleHostCache;
class BlockingPool;

struct AccessRuleDnsInputs {
  Database database;
  std::shared_ptr<AccessRuleHostCache> hosts;
  BlockingPool* pool = nullptr;           // loads the rules
  std::shared_ptr<HostResolver> resolver; // the system one in service (SystemHostResolver)
  std::chrono::steady_clock::duration period = std::chrono::hours(1);
};

// One pass, as above.
[[nodiscard]] boost::asio::awaitable<void> refresh_access_rule_hosts(AccessRuleDnsInputs inputs);

// The task: a pass at once and then every period (a late tick delays the next), until
// `stop` turns true or goes.
[[nodiscard]] boost::asio::awaitable<void>
run_access_rule_dns_refresh(AccessRuleDnsInputs inputs, WatchSubscription<bool> stop);

} // namespace kestrum
