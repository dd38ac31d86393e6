#pragma once

// The filters and collection builders the link receive side and the initial sync use on
// names from a peer, each over one of the two name rules of link_sync_predicates.hpp:
// the link name rule (channel and server names: 1 to 32 bytes without NUL, LF or CR,
// compared after ASCII lower-casing; an invalid name matches nothing) and the nick rule
// (full Unicode lower case, byte for byte). Where a filter compares "exactly" the bytes
// are compared as they are. The peer's value is the one folded; names held here are
// folded when compared and never rewritten.
//
// Single passes in input order; the find and has filters stop at the first match. Pure
// and thread-compatible; results that point into an input stay valid while it does.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_snapshot.hpp"
#include "delivery/network_user_directory.hpp"
#include "encoding/unicode_case.hpp"
#include "links/frames/registered_account_row.hpp"
#include "links/link_sync_predicates.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

// A server as a link announcement or a server route lists it.
struct LinkServerEntry {
  std::string name{};
  std::uint16_t port = 0;
  std::int32_t handle = 0;
  std::uint8_t flags = 0; // announcement entries only

  friend bool operator==(const LinkServerEntry&, const LinkServerEntry&) = default;
};

// Link name rule against the already lower-cased `name`: some entry has it with flag bit
// 0x04 set / the first entry that has it (none: null).
[[nodiscard]] bool has_flagged_server_named(std::span<const LinkServerEntry> servers,
                                            std::string_view name);
[[nodiscard]] const LinkServerEntry* find_server_named(std::span<const LinkServerEntry> servers,
                                                       std::string_view name);
// Nick rule: some user with the nick on server `handle` (its link slot) / some user whose
// lower-cased nick is `lowered_nick` at level Leech or User.
[[nodiscard]] bool has_remote_user_on_server(std::span<const NetworkUserView> users,
                                             std::string_view nick, std::int32_t handle);
[[nodiscard]] bool has_low_level_user_named(std::span<const NetworkUserView> users,
                                            std::string_view lowered_nick);
// Exact: some route has no server with the same handle, port and name bytes (an empty
// route list: false).
[[nodiscard]] bool any_server_missing(std::span<const LinkServerEntry> routes,
                                      std::span<const LinkServerEntry> servers);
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

// Exact: the names without repeats in byte order; the accumulator with every name of the
// three sources added (the optional ones when present); both names.
[[nodiscard]] std::set<std::string> sorted_name_set(std::span<const std::string> names);
void extend_name_set(std::set<std::string>& names, const std::optional<std::string>& first,
                     std::span<const std::string> listed, const std::optional<std::string>& last);
[[nodiscard]] std::set<std::string> pair_set(std::string_view first, std::string_view second);

// Initial sync. Lower-cased username to its row (the first of a name; pointers into
// `rows`); the lower-cased nicks of the online snapshot; the account ids of its entries
// marked registered.
[[nodiscard]] std::map<std::string, const RegisteredAccountRow*>
registered_rows_by_name(std::span<const RegisteredAccountRow> rows);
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
