#pragma once

// The listener plan with trap ports. Besides the configured OpenNap endpoints the
// server can listen on trap ports (`trap_ports`, switched on by `enable_trap_port`):
// one trap endpoint per trap port and served address. `check_trap_ports` turns the
// runtime settings into the plan the listener binds; the service start, the
// administration route that changes the listener settings and a re-bind compute it.
//
// Served endpoints are those of served_listener_ports (the configured ones, then the
// IPv6 wildcard twins when IPv6 listening is on); served addresses are their addresses
// in order of first occurrence, each once.
//
// Pure and thread-safe, except that check_trap_ports writes one diagnostic line per
// trap endpoint it skips.

#include <cstdint>
#include <span>
#include <vector>

#include "core/network_address.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// The addresses of the served endpoints, in order of first occurrence, each once.
[[nodiscard]] std::vector<IpAddress>
collect_distinct_addresses(std::span<const ListenerEndpoint> configured, bool listen_ipv6);
[[nodiscard]] std::vector<IpAddress>
collect_distinct_addresses(const OpenNapRuntimeSettings& settings);

// The plan to bind; never fails.
//   1. Start from the served endpoints and the served addresses.
//   2. With `enable_trap_port` on: for each trap port in ascending order, repeats and 0
//      dropped, and for each served address in order, append (address, port), unless
//      the list already holds it: then write
//      "KESTRUM_TRAP_PORT_DEGRADED error_id=port-already-served" and add nothing.
//   3. A list that is empty or holds an endpoint twice is abandoned, silently: the plan
//      is `configured` unchanged and no trap port is bound.
//   4. Otherwise the plan is the list, and its extra list holds the list's IPv6
//      wildcard endpoints ([::] and a port) that are not configured endpoints, each
//      once, in list order.
[[nodiscard]] ListenerPlan check_trap_ports(const ListenerPlan& configured, bool listen_ipv6,
                                            bool enable_trap_port,
                                            std::span<const std::uint16_t> trap_ports);
// The same over a record: its endpoints and extra endpoints, IPv6 listening switch and
// trap-port settings.
[[nodiscard]] ListenerPlan check_trap_ports(const OpenNapRuntimeSettings& settings);

} // namespace kestrum
