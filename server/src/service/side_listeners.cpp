/*
 * Plans and starts the listeners that run beside the main one. Planning is plain computation: it
 * reduces the served endpoints to distinct bind addresses and returns a comparable plan, or none
 * when the feature is not configured. Starting takes such a plan, spawns its tasks with the
 * group's stop watch and keeps the plan in the group as the configuration it runs with.
 */
#include "service/side_listeners.hpp"

#include <algorithm>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "platform/system_random.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// An IPv4 address occupies the first four octets of the shared array; the IPv6 branch hands over
// the whole array and leaves the scope id at 0.
asio::ip::address asio_address_of(const IpAddress& address) {
  if (address.is_v4()) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.octets.begin(), bytes.size(), bytes.begin());
    return asio::ip::address_v4(bytes);
  }
  return asio::ip::address_v6(address.octets);
}

} // namespace

std::optional<MetaPortPlan> plan_meta_port(const std::vector<ListenerEndpoint>& served,
                                           const std::vector<std::uint16_t>& meta_ports,
                                           std::string advertised_host) {
  if (meta_ports.empty()) {
    return std::nullopt;
  }
  MetaPortPlan plan;
  plan.advertised_host = std::move(advertised_host);
  // The order of the served endpoints matters, since the first one supplies the port. With nothing
  // served the port is 0 and the bind list stays empty.
  plan.advertised_port = served.empty() ? 0 : served.front().port;
  for (const ListenerEndpoint& endpoint : served) {
    const asio::ip::address address = asio_address_of(endpoint.address);
    // Endpoints that differ only in port share one bind address, because each address is to be
    // bound once per meta port.
    if (std::find(plan.bind_addresses.begin(), plan.bind_addresses.end(), address) ==
        plan.bind_addresses.end()) {
      plan.bind_addresses.push_back(address);
    }
  }
  for (const std::uint16_t port : meta_ports) {
    // Only port numbers are compared, so a port served on one address is left out for all of them.
    // With 8888 served and 8888 and 9000 configured, 8888 goes to already_served and 9000 to
    // ports.
    const bool taken = std::any_of(served.begin(), served.end(),
                                   [port](const ListenerEndpoint& e) { return e.port == port; });
    (taken ? plan.already_served : plan.ports).push_back(port);
  }
  return plan;
}

std::optional<ExtendedReportPlan> plan_extended_report(const OpenNapRuntimeSettings& settings,
                                                      const std::vector<ListenerEndpoint>& served) {
  if (!settings.extended_report_enabled) {
    return std::nullopt;
  }
  ExtendedReportPlan plan;
  for (const ListenerEndpoint& endpoint : served) {
    const asio::ip::tcp::endpoint bind(asio_address_of(endpoint.address),
                                       settings.extended_report_port);
    // Every candidate carries the same report port, so equal endpoints mean equal addresses: one
    // address served on 8888 and 7777 yields a single bind endpoint.
    if (std::find(plan.bind_addresses.begin(), plan.bind_addresses.end(), bind) ==
        plan.bind_addresses.end()) {
      plan.any_ipv6 = plan.any_ipv6 || bind.address().is_v6();
      plan.bind_addresses.push_back(bind);
    }
  }
  plan.host = settings.extended_report_true_stats || settings.display_name.empty()
                  ? settings.server_fqdn
                  : settings.display_name;
  plan.port = settings.endpoints.empty() ? 0 : settings.endpoints.front().port;
  plan.hide_small_or_hub = settings.extended_report_hide_small_or_hub;
  return plan;
}

ListenerGroup<ExtendedReportPlan> start_extended_report(const asio::any_io_executor& executor,
                                                        ExtendedReportPlan plan,
                                                        ExtendedReportProvider rows) {
  ListenerGroup<ExtendedReportPlan> group;
  // The plan is read here and moved into the group afterwards; swapping the two steps would spawn
  // from an emptied bind list.
  group.tasks = spawn_extended_report_tasks(executor, plan.bind_addresses, plan.hide_small_or_hub,
                                            rows, group.stop);
  group.config = std::move(plan);
  return group;
}

std::shared_ptr<const MetaPortLoadSource>
service_meta_port_load(std::shared_ptr<const SessionRegistry> registry,
                       std::shared_ptr<const std::atomic<std::uint64_t>> session_limit,
                       std::shared_ptr<const LinkSettingsWatch> link_settings) {
  // The three callables read their source at each call, so a report shows current values without
  // restarting the listeners. They share ownership of the sources, and a null source reads as 0.
  return std::make_shared<const MetaPortLoadSource>(
      [registry = std::move(registry)]() -> std::uint64_t {
        return registry ? registry->session_count() : 0;
      },
      [limit = std::move(session_limit)]() -> std::uint64_t { return limit ? limit->load() : 0; },
      [settings = std::move(link_settings)]() -> std::uint8_t {
        // The && binds tighter than the conditional, so a null watch gives 0 without being
        // dereferenced.
        return settings && settings->get().hub_mode ? 1 : 0;
      });
}

ListenerGroup<MetaPortPlan> start_meta_port(const asio::any_io_executor& executor,
                                            MetaPortPlan plan,
                                            std::shared_ptr<const MetaPortLoadSource> load,
                                            std::shared_ptr<HostResolver> resolver,
                                            MetaCandidateSource candidates) {
  for (const std::uint16_t port : plan.already_served) {
    DiagnosticLine("KESTRUM_META_PORT_DEGRADED")
        .field("error_id", "port-already-served")
        .field("port", port)
        .emit();
  }
  ListenerGroup<MetaPortPlan> group;
  MetaPortContext context;
  context.advertised_host = plan.advertised_host;
  context.advertised_port = plan.advertised_port;
  // The context and the returned group share this stop watch, which is how stopping the group
  // reaches the listeners.
  context.stop = group.stop;
  context.load = std::move(load);
  context.resolver = std::move(resolver);
  context.candidates = std::move(candidates);
  context.random = [] { return random_u64(); };
  // Runs before the plan is moved, as it still reads the addresses and ports.
  group.tasks = start_meta_port_listeners(executor, plan.bind_addresses, plan.ports, context);
  group.config = std::move(plan);
  return group;
}

} // namespace kestrum
