#pragma once

// The endpoints the OpenNap listener actually serves: the configured endpoints and,
// when IPv6 listening is on, the IPv6 wildcard twin of each IPv4 wildcard endpoint.
// Pure and thread-safe.

#include <span>
#include <vector>

#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// The configured endpoints in order; when `listen_ipv6` is on, followed by [::] with
// the port of every configured 0.0.0.0 endpoint whose port is not 0, in configured
// order, unless the list (twins added so far included) already holds that [::]
// endpoint. Configured IPv6 endpoints, specific IPv4 addresses and port 0 get no twin.
[[nodiscard]] std::vector<ListenerEndpoint>
served_listener_ports(std::span<const ListenerEndpoint> configured, bool listen_ipv6);

// The IPv4 wildcard address 0.0.0.0 and the IPv6 wildcard address ::.
[[nodiscard]] IpAddress ipv4_wildcard_address() noexcept;
[[nodiscard]] IpAddress ipv6_wildcard_address() noexcept;

} // namespace kestrum
