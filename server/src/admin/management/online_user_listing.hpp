#pragma once

// The page of the online users list, computed from copies of the live state: one row
// per user, the terminals of a user that logs in several times, and its terminals on
// linked servers, folded into that row.
//
// In order: every local terminal becomes a row (sort key: user key, NUL, session id
// text), the console user's too: the list holds whoever the directory holds, here and
// behind links alike, so this server's console user is listed as a linked server's is
// (the online figure, which counts clients, leaves both out); runs of one user key fold
// into the first (terminals summed, saturating at
// 2^32 - 1; for such a user the preferred terminal's speed and the distinct addresses
// and client texts of every terminal, in terminal order, joined with ","); each remote
// user's group folds into its local row (server names, addresses and clients merged
// with join_distinct_texts) or becomes a row of its own (id "remote:" and the key,
// sort key the key, NUL, "remote:"; its files summed, its bytes summed over the terminals
// that report a total and unknown when none does, which a classic link never does);
// rows sort by sort key; the presence flags keep
// local rows under `local` and users with remote terminals under `remote`; a sort key
// orders them stably (ties by sort key, in both directions); the filter keeps names
// whose lower-case form contains the lower-cased, trimmed filter; the total is
// counted; the resumed position drops what came before (a sort key without sort, a
// decimal offset with one, which must read, else Stale); `limit` rows are kept.
//
// The dataset token is the directory revision, the two network counters and the user
// directory's revision joined with ":"; a resumed token that differs is Stale.
//
// Only the rows of the page are built in full: the others are compared through light
// entries, so a page over many thousand sessions copies no more than it must. Pure.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/management/management_list_query.hpp"
#include "admin/management/management_rows.hpp"
#include "delivery/directory/user_directory.hpp"
#include "registry/published_session_directory.hpp"

namespace kestrum {

// What the fold needs of the terminals of a user with more than one local terminal.
struct LocalTerminalDetails {
  std::optional<std::uint8_t> preferred_link_speed;
  std::vector<std::string> addresses; // distinct, in terminal order
  std::vector<std::string> clients;   // distinct, in terminal order
};

struct OnlineListingSource {
  std::span<const PublishedSessionDirectory::Row> directory; // key order
  std::uint64_t directory_revision = 0;
  std::uint64_t network_counter_a = 0;
  std::uint64_t network_counter_b = 0;
  // One group per remote user: its main entry first, then its further terminals.
  std::span<const std::vector<NetworkUserView>> remote_groups;
  std::uint64_t remote_revision = 0;
  // User key -> muzzled, of each local user's preferred terminal.
  const std::map<std::string, bool, std::less<>>* muzzled = nullptr;
  std::string_view server_name;
  std::function<std::string(std::uint8_t level)> level_name;
  // The terminals of a user key; none when the user is gone.
  std::function<std::optional<LocalTerminalDetails>(std::string_view user_key)> terminals;
  // The name of the server a remote entry came through; none: its link id is shown.
  std::function<std::optional<std::string>(const NetworkUserView&)> remote_server;
};

[[nodiscard]] ListResult<OnlineUserRow>
compute_online_user_page(const OnlineListingSource& source, const ListComputation& computation);

// A linked server's entry's IPv4 address as the protocol carries it (first octet in the
// lowest byte), dotted; none for 0.
[[nodiscard]] std::optional<std::string> endpoint_address_text(std::uint32_t ipv4);

// The address a terminal shows: its IPv6 address unless it is unspecified or
// IPv4-mapped, else its IPv4 address (not 0.0.0.0, the console's), else the IPv4
// address a mapped one holds, else none.
[[nodiscard]] std::optional<std::string> session_address_text(const std::optional<Ipv4Octets>& ipv4,
                                                              const IpAddress& address);

} // namespace kestrum
