#pragma once

// The filters and collection builders the link receive side and the initial sync use on
// names from a peer, each over one of the two name rules of link_sync_predicates.hpp:
// the link name rule (channel and server names: 1 to 32 bytes without NUL, LF or CR,
// compared after ASCII lower-casing; an invalid name matches nothing) and the nick rule
// (full Unicode lower case, byte for byte). Where a filter compares "exactly" the bytes
// are compared as they are. The peer's value is the one folded; names held here are
// folded when compared and never rewritten.
//
// Single passes in input order. Pure and thread-compatible.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "channels/records/channel_snapshot.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "encoding/unicode_case.hpp"
#include "links/sync/link_sync_predicates.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

// Nick rule: removes the pairs whose nick, lower-cased, is in `known`, keeping the order of
// the rest.
void remove_known_members(std::vector<ChannelMemberPair>& pairs, const std::set<std::string>& known);
// Nick rule: removes the entries (anything with a `name`) whose lower-cased name is in
// `known`, keeping the order of the rest.
template <class Entry>
void remove_known_entries(std::vector<Entry>& entries, const std::set<std::string>& known) {
  std::erase_if(entries, [&](const Entry& entry) {
    return known.contains(encoding::unicode_lowercase(entry.name));
  });
}
// Nick rule: the lower-cased names of the records (anything with a `name`).
template <class Named>
[[nodiscard]] std::set<std::string> lowered_name_set(std::span<const Named> records) {
  std::set<std::string> names;
  for (const Named& record : records) {
    names.insert(encoding::unicode_lowercase(record.name));
  }
  return names;
}

// Initial sync: the lower-cased nicks of the online snapshot; the account ids of its
// entries marked registered.
[[nodiscard]] std::set<std::string> lowered_online_names(std::span<const LifecycleSnapshot> online);
[[nodiscard]] std::set<AccountRef> registered_online_ids(std::span<const LifecycleSnapshot> online);

// Whether a channel snapshot can be sent: false when a channel name fails the link name
// rule, or when the running totals of Leech and User members found among their channel's
// operators and among its voices (nick rule) overflow 64 bits. A member's level number
// is looked up in `levels` under its lower-cased nick; one without an entry is not
// counted.
[[nodiscard]] bool
channel_snapshot_fits(std::span<const ChannelSyncEntry> channels,
                      const std::map<std::string, std::uint64_t, std::less<>>& levels);

} // namespace kestrum
