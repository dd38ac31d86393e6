/*
 * Assembles the dynamic DNS link from the service's parts and starts its background tasks when a
 * pool and a shutdown watch are given. The link asks about the host through an adapter that
 * combines the stored settings with the local IPv6 state and translates both into the link's own
 * types. Construction comes first, then the halt code, then the tasks, so that the tasks find a
 * complete link.
 */
#include "service/skerrow_link_start.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "dyndns/provider_requests.hpp"
#include "dyndns/provider_transport.hpp"
#include "dyndns/skerrow_tasks.hpp"
#include "intake/served_listener_ports.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

// Owns its database handle and shares the IPv6 state, whose pointer must not be null because the
// IPv6 queries dereference it unchecked.
class ServiceSkerrowHostAddresses final : public SkerrowHostAddresses {
public:
  ServiceSkerrowHostAddresses(Database database, std::shared_ptr<LocalIpv6> local)
      : database_(std::move(database)), local_(std::move(local)) {}

  std::optional<SkerrowListenerAddresses> listener_addresses() override {
    // Loaded at each call, so changed listener settings are seen without rebuilding the link. A
    // failed load returns none, which stays distinct from an empty address list.
    auto settings = load_open_nap_settings(database_);
    if (!settings) {
      return std::nullopt;
    }
    const std::vector<ListenerEndpoint> served = served_listener_ports(
        settings->runtime.endpoints, settings->runtime.side.listen_ipv6);
    SkerrowListenerAddresses listener;
    for (const ListenerEndpoint& endpoint : served) {
      if (std::find(listener.addresses.begin(), listener.addresses.end(), endpoint.address) ==
          listener.addresses.end()) {
        listener.addresses.push_back(endpoint.address);
      }
      // The first IPv6 endpoint wins: for IPv4 on 8888, then IPv6 on 7777 and 6666, the port is
      // 7777. It stays unset when no IPv6 endpoint is served.
      if (!listener.ipv6_port && !endpoint.address.is_v4()) {
        listener.ipv6_port = endpoint.port;
      }
    }
    return listener;
  }

  SkerrowIpv6Selection select_ipv6(std::span<const IpAddress> listened) override {
    using State = LocalIpv6Status::State;
    using Kind = SkerrowIpv6Selection::Kind;
    const LocalIpv6Status status = select_local_ipv6_address(*local_, listened);
    switch (status.state) {
    case State::Available: {
      return {Kind::Address, IpAddress{IpAddress::Family::V6, status.address}};
    }
    case State::None:
      return {Kind::NoAddress, {}};
    case State::NotListening:
      return {Kind::NotListening, {}};
    case State::Unsupported:
      return {Kind::Unsupported, {}};
    }
    // A state outside the listed ones ends up as Unsupported, so no address is ever returned for
    // it.
    return {Kind::Unsupported, {}};
  }

  SkerrowIpv6Observation observed_ipv6() override {
    using Kind = SkerrowIpv6Observation::Kind;
    const ObservedIpv6 observed = local_->observed();
    switch (observed.kind) {
    case ObservedIpv6::Kind::Observed: {
      return {Kind::Observed, IpAddress{IpAddress::Family::V6, observed.address}};
    }
    case ObservedIpv6::Kind::NoRoute:
      return {Kind::NoRoute, {}};
    // Leaves the switch so that an unlisted kind is also reported as not yet observed.
    case ObservedIpv6::Kind::NotYet:
      break;
    }
    return {Kind::NotYet, {}};
  }

private:
  Database database_;
  std::shared_ptr<LocalIpv6> local_;
};

} // namespace

std::shared_ptr<SkerrowHostAddresses> service_skerrow_host_addresses(Database database,
                                                                     std::shared_ptr<LocalIpv6> local) {
  return std::make_shared<ServiceSkerrowHostAddresses>(std::move(database), std::move(local));
}

std::shared_ptr<SkerrowLink> start_skerrow_link(SkerrowLinkStartInputs inputs) {
  // The database and the IPv6 state are copied, not moved, because the database is needed again
  // for the link below.
  SkerrowLinkServices services{std::make_shared<PortCheckLimiter>(),
                               std::move(inputs.detected_external_address),
                               service_skerrow_host_addresses(inputs.database, inputs.local_ipv6)};
  SkerrowOrigins origins = resolve_skerrow_origins();
  // The transport is chosen by the API origin's host name, which has to be read before the origins
  // are moved into the link.
  std::shared_ptr<const SkerrowTransport> transport =
      choose_skerrow_transport(origin_host_name(origins.api));
  auto link = std::make_shared<SkerrowLink>(inputs.database, std::move(transport), std::move(origins),
                                            inputs.executor, std::move(services));
  // Done before the tasks are spawned, so they do not start on a link whose halt code is still
  // unloaded.
  link->refresh_halt_code();
  // Both are required: without a shutdown watch the tasks would have no signal to end on. The pool
  // is passed by reference and must outlive them.
  if (inputs.pool != nullptr && inputs.shutdown) {
    spawn_skerrow_tasks(inputs.executor, link, *inputs.pool, system_skerrow_task_clock(),
                        std::move(inputs.shutdown));
  }
  return link;
}

} // namespace kestrum
