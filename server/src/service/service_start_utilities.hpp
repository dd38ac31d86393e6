#pragma once

// Small services the serve body takes from the running OpenNap service.

#include <cstdint>
#include <functional>

#include "service/open_nap_service.hpp"

namespace kestrum {

// A source of the service's shared counter (read_shared_counter, under the counter's
// lock): -1 while the service has no such record. Holds a copy of the service.
[[nodiscard]] std::function<std::int64_t()> make_online_count_source(const OpenNapService& service);

} // namespace kestrum
