#include "channels/channel.hpp"

#include <algorithm>

#include "encoding/unicode_case.hpp"

namespace kestrum {

bool Channel::has_operator_rights(std::string_view nick, std::uint64_t level) const {
  if (level >= kModeratorLevel) {
    return level >= min_level;
  }
  if (operators.empty()) {
    return false;
  }
  const std::string lowered = encoding::unicode_lowercase(nick);
  return std::any_of(operators.begin(), operators.end(), [&](const std::string& entry) {
    return encoding::unicode_lowercase(entry) == lowered;
  });
}

} // namespace kestrum
