#pragma once

// The service's side listeners beside the OpenNap listener: the meta port and the
// extended report port, each planned from the settings and run as one listener group
// (the auxiliary port supervisor, auxiliary_port_supervisor.hpp, starts and stops them).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "intake/extended_report_listener.hpp"
#include "intake/meta_port.hpp"
#include "links/store/link_settings_store.hpp"
#include "service/listener_group.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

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
// already-served port, then starts the listeners, offering `candidates` (empty: no
// linked servers) beside this server.
[[nodiscard]] ListenerGroup<MetaPortPlan>
start_meta_port(const boost::asio::any_io_executor& executor, MetaPortPlan plan,
                std::shared_ptr<const MetaPortLoadSource> load, std::shared_ptr<HostResolver> resolver,
                MetaCandidateSource candidates = {});

// What the extended report port serves: one bind address per distinct served address
// (first-seen order) with the report port, whether any is IPv6, the host text the report
// names, the port it describes (the first served port, 0 without one) and the
// presentation option.
struct ExtendedReportPlan {
  std::vector<boost::asio::ip::tcp::endpoint> bind_addresses;
  bool any_ipv6 = false;
  std::string host;
  std::uint16_t port = 0;
  bool hide_small_or_hub = true;

  friend bool operator==(const ExtendedReportPlan&, const ExtendedReportPlan&) = default;
};

// None when the report is switched off. The host text is the display name, or the
// server name when "extendedReportTrueStats" asks for it or the display name is empty.
[[nodiscard]] std::optional<ExtendedReportPlan>
plan_extended_report(const OpenNapRuntimeSettings& settings,
                     const std::vector<ListenerEndpoint>& served);

// Starts one report listener per bind address; `rows` gathers each report. The group's
// stop watch ends them.
[[nodiscard]] ListenerGroup<ExtendedReportPlan>
start_extended_report(const boost::asio::any_io_executor& executor, ExtendedReportPlan plan,
                      ExtendedReportProvider rows);

} // namespace kestrum
