#pragma once

// A running list of names read item by item, as the guild messages carry them. The list
// is all-or-nothing: the first item that is not a valid name ends it with an error, so
// the caller refuses the whole list.
//
// Item grammar:
//   name = 1*63( ALPHA / DIGIT / "-" / "." / "_" )      ; ASCII only
//
// The reader holds views of the caller's items (which must outlive it); each name it
// returns is an owned copy. Not thread-safe; one reader per list.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum::protocol {

// An item of a name list that is not a valid name. Display text
// "list item is not a valid name"; debug form "InvalidName".
enum class NameListError : std::uint8_t { InvalidName };

[[nodiscard]] std::string_view error_text(NameListError error) noexcept;
[[nodiscard]] std::string_view error_debug(NameListError error) noexcept;

// The longest valid name, in bytes.
inline constexpr std::size_t kMaxListNameBytes = 63;

class NameListReader {
public:
  explicit NameListReader(std::span<const std::string_view> items) noexcept : items_(items) {}

  // True once an invalid item has ended the list.
  [[nodiscard]] bool failed() const noexcept { return failed_; }

private:
  friend std::expected<std::optional<std::string>, NameListError>
  next_valid_name(NameListReader& list);

  std::span<const std::string_view> items_;
  std::size_t next_ = 0;
  bool failed_ = false;
};

// The next item as an owned copy; none at the end of the list; InvalidName for the
// first item that breaks the grammar, after which the list has ended (later calls give
// none and failed() stays true).
[[nodiscard]] std::expected<std::optional<std::string>, NameListError>
next_valid_name(NameListReader& list);

} // namespace kestrum::protocol
