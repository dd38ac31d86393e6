/*
 * Sorts by looking both names up at each comparison, and leaves the recorded numbers untouched.
 */
#include "core/recorded_number_order.hpp"

#include <algorithm>
#include <optional>

namespace kestrum {

void order_by_recorded_number(std::vector<std::string>& names,
                              const std::map<std::string, std::uint64_t, std::less<>>& recorded) {
  const auto number_of = [&recorded](const std::string& name) -> std::optional<std::uint64_t> {
    const auto found = recorded.find(name);
    return found == recorded.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
  };
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const auto first = number_of(a);
    const auto second = number_of(b);
    // Two names without a number compare as equal, as a strict ordering needs: d, a, c, b with a=2
    // and b=1 becomes b, a, d, c.
    if (!second) {
      return first.has_value();
    }
    return first && *first < *second;
  });
}

} // namespace kestrum
