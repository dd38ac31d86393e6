#pragma once

// The live part of the linked servers list: what the running link layer says of each
// configured server, laid over the stored rows of one page.
//
// LiveLinkSnapshot holds one entry per server the link layer links or tries to link,
// keyed by its host name in ASCII lower case (the link layer names a server by its host
// name alone, whatever port it was configured with), and the code of how each host's
// link last ended. apply_live_link_state sets a row's state:
//   no snapshot          state, stateVia and lastError stay null (not known here)
//   an entry             its state word ("connecting", "logging_in", "linked",
//                        "stalled" for a direct link whose peer answers nothing past
//                        its ping deadline, or "linked_via" with the server it is
//                        reached through in stateVia), lastError null; the counts a
//                        direct link reported;
//                        of a link whose initial sync carries registered accounts, how
//                        many it left out (accountsLeftOut) and how many of those are
//                        still to be sent after it (accountsPending)
//   no entry             "disconnected"; lastError the word of the host's end reason
//                        ("unreachable", "refused", "auth_failed", "lost",
//                        "remote_closed", "operator"), null without one
// The connected time stays null: the link layer keeps no start time of a link. Pure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/management/management_rows.hpp"
#include "runtime/link_query_service.hpp"

namespace kestrum {

struct LiveLinkEntry {
  std::string state;              // "connecting", "logging_in", "linked", "stalled" or "linked_via"
  std::optional<std::string> via; // the server a "linked_via" entry is reached through
  std::optional<LinkLiveCounts> counts{};
  std::optional<std::uint64_t> connected_seconds{}; // since the link came up, when known
  std::optional<LinkLiveAccounts> accounts{};        // what its initial sync left of the accounts

  friend bool operator==(const LiveLinkEntry&, const LiveLinkEntry&) = default;
};

struct LiveLinkSnapshot {
  std::map<std::string, LiveLinkEntry, std::less<>> entries; // by lower-cased host name
  LinkEndReasons reasons;                                    // by lower-cased host name

  friend bool operator==(const LiveLinkSnapshot&, const LiveLinkSnapshot&) = default;
};

// Adds (or replaces) the entry of `host` with `via` (empty: linked directly).
void add_live_link(LiveLinkSnapshot& snapshot, std::string_view host, std::string_view via);

// The snapshot of the link layer's live states. A host with several entries keeps the
// most advanced one (linked directly, stalled or not, before linked via another, before
// logging in, before connecting).
[[nodiscard]] LiveLinkSnapshot live_link_snapshot_of(const LinkLiveStates& states);

// The `lastError` word of an end reason; none for a code without one.
[[nodiscard]] std::optional<std::string> link_end_reason_word(std::uint8_t code);

void apply_live_link_state(std::vector<LinkedServerRow>& rows,
                           const std::optional<LiveLinkSnapshot>& snapshot);

} // namespace kestrum
