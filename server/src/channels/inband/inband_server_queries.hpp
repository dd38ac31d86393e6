#pragma once

// What the '>server' queries read of the login side.

#include <vector>

#include "core/network_address.hpp"

namespace kestrum {

struct SessionRuntime;

// The addresses of refused quick reconnects in the login authority's reconnect window
// (a window of a minute or more is emptied and moved on first); empty without a login
// authority. Holds the window's lock only for the reset and the copy.
[[nodiscard]] std::vector<IpAddress> recent_reconnect_addresses(const SessionRuntime& runtime);

} // namespace kestrum
