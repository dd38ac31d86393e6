#pragma once

// The guild runtime's name pattern list: tags that a user name may not carry. The guild
// runtime shows users relayed from its peers as their name followed by a server tag in
// parentheses ("nick(ab)"), so a short entry (one or two characters) matches only in
// that form, while a longer entry matches anywhere in the name.
//
// The guild runtime fills and owns the list inside its shared state, behind that state's
// read-write lock; readers hold the read lock while they call `matches`. The list itself
// takes no lock: a const NamePatternList may be read from any number of threads.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

class NamePatternList {
public:
  NamePatternList() = default;
  explicit NamePatternList(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  // True when an entry matches `name` (UTF-8): the name is folded to Unicode lower case;
  // an entry of at most two characters matches when the folded name contains "(" entry
  // ")", a longer one when it contains the entry. Entries are compared as stored (an
  // entry with upper-case letters never matches). An empty list matches nothing.
  [[nodiscard]] bool matches(std::string_view name) const;

  [[nodiscard]] const std::vector<std::string>& entries() const noexcept { return entries_; }

private:
  std::vector<std::string> entries_;
};

} // namespace kestrum
