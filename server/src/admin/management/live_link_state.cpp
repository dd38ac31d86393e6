#include "admin/management/live_link_state.hpp"

#include <utility>

#include "encoding/ascii_case.hpp"

namespace kestrum {

void add_live_link(LiveLinkSnapshot& snapshot, std::string_view host, std::string_view via) {
  LiveLinkEntry entry;
  if (via.empty()) {
    entry.state = "linked";
  } else {
    entry.state = "linked_via";
    entry.via = std::string(via);
  }
  snapshot.entries.insert_or_assign(encoding::ascii_lowercase(host), std::move(entry));
}

void apply_live_link_state(std::vector<LinkedServerRow>& rows,
                           const std::optional<LiveLinkSnapshot>& snapshot) {
  if (!snapshot) {
    return;
  }
  for (LinkedServerRow& row : rows) {
    row.last_error.reset();
    const auto found = snapshot->entries.find(encoding::ascii_lowercase(row.hostname));
    if (found == snapshot->entries.end()) {
      row.state = "disconnected";
      row.state_via.reset();
      continue;
    }
    row.state = found->second.state;
    row.state_via = found->second.via;
  }
}

} // namespace kestrum
