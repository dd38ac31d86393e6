#pragma once

// How many processors this process may run on: its CPU affinity (what `taskset` or a
// container's CPU set allows), else the online processors. The event loops, and the
// limits on work that competes for the same processors, are sized by it.

#include <cstddef>
#include <optional>

namespace kestrum {

// None when the system cannot tell.
[[nodiscard]] std::optional<std::size_t> available_parallelism() noexcept;

} // namespace kestrum
