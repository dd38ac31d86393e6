/*
 * Keeps the first of equal texts by searching the kept list for each entry, so the work grows with
 * the square of the count.
 */
#include "accounts/deny_entries.hpp"

#include <algorithm>
#include <utility>

namespace kestrum {

std::vector<std::string> dedupe_text_entries(std::vector<std::string> entries) {
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  for (std::string& entry : entries) {
    if (std::ranges::find(kept, entry) == kept.end()) {
      kept.push_back(std::move(entry));
    }
  }
  return kept;
}

} // namespace kestrum
