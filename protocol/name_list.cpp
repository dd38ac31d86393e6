#include "protocol/name_list.hpp"

#include <algorithm>

#include "encoding/ascii_case.hpp"

namespace kestrum::protocol {

namespace {

bool is_name_byte(char c) noexcept {
  return encoding::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

bool is_valid_name(std::string_view item) noexcept {
  return !item.empty() && item.size() <= kMaxListNameBytes &&
         std::all_of(item.begin(), item.end(), is_name_byte);
}

} // namespace

std::string_view error_text(NameListError) noexcept {
  return "list item is not a valid name";
}

std::string_view error_debug(NameListError) noexcept {
  return "InvalidName";
}

std::expected<std::optional<std::string>, NameListError> next_valid_name(NameListReader& list) {
  if (list.failed_ || list.next_ >= list.items_.size()) {
    return std::nullopt;
  }
  const std::string_view item = list.items_[list.next_];
  if (!is_valid_name(item)) {
    list.failed_ = true;
    return std::unexpected(NameListError::InvalidName);
  }
  ++list.next_;
  return std::string(item);
}

} // namespace kestrum::protocol
