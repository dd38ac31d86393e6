#include "persistence/names/list_filters.hpp"

#include "encoding/ascii_case.hpp"

namespace kestrum {

bool is_keyable_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 32 &&
         name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::string name_key(std::string_view name) {
  return encoding::ascii_lowercase(name);
}

} // namespace kestrum
