#include "service/tasks/server_name_pass.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "async/blocking_step.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/server_name_resolution.hpp"
#include "dyndns/local_ipv6.hpp"
#include "intake/trap_port_plan.hpp"

namespace kestrum {

namespace {

LocalIpv6Knowledge local_knowledge(const LocalIpv6Status& status) {
  switch (status.state) {
  case LocalIpv6Status::State::Available: {
    const IpAddress address{IpAddress::Family::V6, status.address};
    return {LocalIpv6Knowledge::Kind::Detected, address};
  }
  case LocalIpv6Status::State::Unsupported:
    // The interfaces could not be listed: nothing is known either way.
    return {LocalIpv6Knowledge::Kind::CheckingOff, {}};
  case LocalIpv6Status::State::None:
  case LocalIpv6Status::State::NotListening:
    break;
  }
  return {LocalIpv6Knowledge::Kind::NotDetected, {}};
}

} // namespace

boost::asio::awaitable<ServerNameCheckOutcome> compare_server_name(ServerNameCheckSources sources,
                                                                   OpenNapRuntimeSettings runtime) {
  BlockingPool& pool = *sources.pool;
  ServerNameCheckOutcome outcome;
  std::optional<IpAddress> external;
  if (runtime.local2global_external_address) {
    outcome.external_fixed = true;
    IpAddress fixed;
    std::copy(runtime.local2global_external_address->begin(),
              runtime.local2global_external_address->end(), fixed.octets.begin());
    external = fixed;
  } else if (const std::uint32_t detected = sources.detected->reported_address->load();
             detected != 0) {
    external = IpAddress::from_v4_number(detected);
  }
  auto select = [local = sources.local_ipv6, served = collect_distinct_addresses(runtime)] {
    return select_local_ipv6_address(*local, served);
  };
  const auto local = co_await run_blocking_step(pool, std::move(select));
  const LocalIpv6Knowledge knowledge =
      local ? local_knowledge(*local)
            : LocalIpv6Knowledge{LocalIpv6Knowledge::Kind::CheckingOff, {}};

  std::vector<IpAddress> resolved;
  if (const std::optional<IpAddress> literal = parse_ip_address(runtime.server_fqdn)) {
    resolved.push_back(*literal);
  } else {
    std::optional<std::vector<IpAddress>> found;
    std::string name = runtime.server_fqdn;
    if (sources.lookup) {
      found = co_await sources.lookup(std::move(name));
    } else {
      found = co_await resolve_server_name(pool, std::move(name));
    }
    if (found) {
      resolved = std::move(*found);
    }
  }

  outcome.result = distinct_ipv4_addresses(runtime.server_fqdn, resolved, external);
  outcome.result.ipv6 = distinct_public_addresses(resolved, knowledge);
  co_return outcome;
}

} // namespace kestrum
