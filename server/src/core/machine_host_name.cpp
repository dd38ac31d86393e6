#include "core/machine_host_name.hpp"

#include <array>

#include <unistd.h>

#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

std::optional<std::string> host_name_if_usable(std::string_view name) {
  if (!encoding::is_printable_utf8(name) || trim_white_space(name).empty()) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> system_host_name() {
  // HOST_NAME_MAX is 64 on Linux; the buffer leaves room for a terminating NUL.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return std::nullopt;
  }
  return host_name_if_usable(std::string_view(name.data()));
}

} // namespace kestrum
