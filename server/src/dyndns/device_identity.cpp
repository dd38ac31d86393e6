#include "dyndns/device_identity.hpp"

#include "core/text_trim.hpp"

namespace kestrum {

std::optional<std::string> read_machine_guid() { return std::nullopt; }

std::optional<std::string> machine_guid_text() {
  const std::optional<std::string> stored = read_machine_guid();
  if (!stored) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_white_space(*stored);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

} // namespace kestrum
