#pragma once

// The live part of the linked servers list: what the running link layer says of each
// configured server, laid over the stored rows of one page.
//
// LiveLinkSnapshot holds one entry per server the link layer has linked, keyed by its
// host name in ASCII lower case (the link layer names a server by its host name alone,
// whatever port it was configured with). apply_live_link_state sets a row's state:
//   no snapshot          state, stateVia and lastError stay null (not known here)
//   an entry             its state word ("linked", or "linked_via" with the server it
//                        is reached through in stateVia), lastError null
//   no entry             "disconnected"; lastError null (the link layer keeps no reason)
// The counts stay null: the link layer reports no per-link totals to the
// administration. Pure.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/management/management_rows.hpp"

namespace kestrum {

struct LiveLinkEntry {
  std::string state;              // "linked" or "linked_via"
  std::optional<std::string> via; // the server a "linked_via" entry is reached through

  friend bool operator==(const LiveLinkEntry&, const LiveLinkEntry&) = default;
};

struct LiveLinkSnapshot {
  std::map<std::string, LiveLinkEntry, std::less<>> entries; // by lower-cased host name

  friend bool operator==(const LiveLinkSnapshot&, const LiveLinkSnapshot&) = default;
};

// Adds (or replaces) the entry of `host` with `via` (empty: linked directly).
void add_live_link(LiveLinkSnapshot& snapshot, std::string_view host, std::string_view via);

void apply_live_link_state(std::vector<LinkedServerRow>& rows,
                           const std::optional<LiveLinkSnapshot>& snapshot);

} // namespace kestrum
