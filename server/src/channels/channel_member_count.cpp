#include "channels/channel_member_count.hpp"

#include <limits>
#include <string_view>
#include <unordered_set>

namespace kestrum {

std::optional<std::uint64_t> count_distinct_members(std::span<const std::string> first,
                                                    std::span<const std::string> second,
                                                    std::uint64_t base_count) {
  std::unordered_set<std::string_view> names;
  names.reserve(first.size() + second.size());
  names.insert(first.begin(), first.end());
  names.insert(second.begin(), second.end());
  const auto distinct = static_cast<std::uint64_t>(names.size());
  if (base_count > std::numeric_limits<std::uint64_t>::max() - distinct) {
    return std::nullopt;
  }
  return distinct + base_count;
}

} // namespace kestrum
