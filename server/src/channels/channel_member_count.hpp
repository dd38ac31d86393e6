#pragma once

// The member count a channel shows: the distinct names over its two member lists (a
// name in both counts once; names compare byte for byte) plus a base count of members
// not listed by name. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrum {

// The count; none when adding the base count overflows.
[[nodiscard]] std::optional<std::uint64_t>
count_distinct_members(std::span<const std::string> first, std::span<const std::string> second,
                       std::uint64_t base_count);

} // namespace kestrum
