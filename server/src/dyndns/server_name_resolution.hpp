#pragma once

// The name lookup of the server-name check: one host name to the addresses the system
// resolver gives for it, IPv4 and IPv6 mixed, in the resolver's order with its
// repetitions (ports dropped). An address literal is its own answer, without a lookup.
// A name that does not resolve (unknown, empty, resolver failure) gives none — never an
// empty list — and nothing is logged: the check reports.
//
// The resolver call runs on the blocking-work pool, so a slow resolver never holds a
// runtime worker; any number of lookups may run at once.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "core/network_address.hpp"

namespace kestrum {

// `name` is taken by value: the lookup may run after the caller's expression has ended.
[[nodiscard]] boost::asio::awaitable<std::optional<std::vector<IpAddress>>>
resolve_server_name(BlockingPool& pool, std::string name);

} // namespace kestrum
