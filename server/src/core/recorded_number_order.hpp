#pragma once

// Ordering names by a number recorded for each (for example the order in which members
// joined a channel). Pure.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrum {

// Sorts `names` by the number `recorded` holds for each (keyed by the exact name); names
// without a number come after all others. Stable: equal numbers, and names without one,
// keep their order.
void order_by_recorded_number(std::vector<std::string>& names,
                              const std::map<std::string, std::uint64_t, std::less<>>& recorded);

} // namespace kestrum
