#pragma once

// The service's side listeners beside the OpenNap listener: the meta port for now. Until
// a supervisor keeps them in line with the settings, the start runs them once from the
// settings it was given and the shutdown stops them as one listener group.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "intake/meta_port.hpp"
#include "links/link_settings_store.hpp"
#include "service/listener_group.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

class BlockingPool;
class SessionRegistry;

// What the meta port serves: the advertised host and port, the served addresses to bind,
// the meta ports to serve and those left out because the OpenNap listener serves them.
struct MetaPortPlan {
  std::string advertised_host;
  std::uint16_t advertised_port = 0;
  std::vector<boost::asio::ip::address> bind_addresses;
  std::vector<std::uint16_t> ports;
  std::vector<std::uint16_t> already_served;

  friend bool operator==(const MetaPortPlan&, const MetaPortPlan&) = default;
};

// The plan for `meta_ports` beside the served endpoints (in order; the first one's port
// is advertised); none when no meta port is configured.
[[nodiscard]] std::optional<MetaPortPlan>
plan_meta_port(const std::vector<ListenerEndpoint>& served, const std::vector<std::uint16_t>& meta_ports,
               std::string advertised_host);

// The load a meta port reports: the registry's sessions, the live session limit and,
// as its reply flag, the hub-mode switch of the live link settings.
[[nodiscard]] std::shared_ptr<const MetaPortLoadSource>
service_meta_port_load(std::shared_ptr<const SessionRegistry> registry,
                       std::shared_ptr<const std::atomic<std::uint64_t>> session_limit,
                       std::shared_ptr<const LinkSettingsWatch> link_settings);

// Writes "KESTRUM_META_PORT_DEGRADED error_id=port-already-served port=<port>" for each
// already-served port, then starts the listeners (without linked-server candidates).
[[nodiscard]] ListenerGroup<MetaPortPlan>
start_meta_port(const boost::asio::any_io_executor& executor, MetaPortPlan plan,
                std::shared_ptr<const MetaPortLoadSource> load, std::shared_ptr<HostResolver> resolver);

// The side listeners the service runs; the shutdown stops them.
struct ServiceSideListeners {
  std::optional<ListenerGroup<MetaPortPlan>> meta_port;
};

// Starts the meta port when `meta_ports` names one (hostnames resolved on `pool`; none
// without a pool).
[[nodiscard]] std::shared_ptr<ServiceSideListeners>
start_side_listeners(const boost::asio::any_io_executor& executor,
                     const std::vector<ListenerEndpoint>& served,
                     const std::vector<std::uint16_t>& meta_ports, std::string advertised_host,
                     std::shared_ptr<const MetaPortLoadSource> load, BlockingPool* pool);

// Stops every running side listener group.
boost::asio::awaitable<void> stop_side_listeners(ServiceSideListeners& listeners);

} // namespace kestrum
