#include "service/tasks/access_rule_dns_task.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/access/access_control_rules.hpp"
#include "runtime/access_rule_host_cache.hpp"
#include "service/tasks/task_timer.hpp"

namespace kestrum {

namespace asio = boost::asio;

asio::awaitable<void> refresh_access_rule_hosts(AccessRuleDnsInputs inputs) {
  if (!inputs.hosts || !inputs.resolver || inputs.pool == nullptr) {
    co_return;
  }
  auto load = [database = inputs.database] { return load_access_control_rules(database); };
  const auto rules = co_await inputs.pool->run(std::move(load));
  if (!rules) {
    DiagnosticLine("KESTRUM_ACCESS_DNS_DEGRADED rules-unavailable").emit();
    co_return;
  }
  std::unordered_set<std::int64_t> seen;
  for (const AccessControlRule& rule : *rules) {
    if (rule.kind != AccessRuleKind::HostName) {
      continue;
    }
    seen.insert(rule.id);
    const std::vector<asio::ip::address> resolved = co_await inputs.resolver->resolve(rule.value);
    std::vector<IpAddress> addresses;
    for (const asio::ip::address& address : resolved) {
      const IpAddress converted = ip_address_of(address);
      if (std::find(addresses.begin(), addresses.end(), converted) == addresses.end()) {
        addresses.push_back(converted);
      }
    }
    if (!addresses.empty()) {
      inputs.hosts->replace(rule.id, std::move(addresses));
    } else {
      DiagnosticLine(fmt::format("KESTRUM_ACCESS_DNS_UNRESOLVED rule={} keeping-previous", rule.id))
          .emit();
    }
  }
  inputs.hosts->retain_rules(seen);
}

asio::awaitable<void> run_access_rule_dns_refresh(AccessRuleDnsInputs inputs,
                                                  WatchSubscription<bool> stop) {
  return run_periodically(std::move(inputs), &refresh_access_rule_hosts, MissedTicks::Delay,
                          std::move(stop));
}

} // namespace kestrum
