#pragma once

// The sections that the server's status views show: users online per level, the six
// level names, and the totals of the linked network and of the guild network with their
// peaks. The administration's live status snapshot (live_status_snapshot.hpp) and the
// statistics replies build their figures from these same builders, so both show one
// set of totals and one set of peaks.
//
// Sums saturate at 2^64 - 1 and are then clamped to 2^63 - 1 (a figure shown as a
// signed 64-bit number elsewhere never turns negative). A total that is not reported is
// counted as 0. Peaks live in the service's activity counters (observability/counters.hpp,
// the one store the statistics replies read too) and only ever grow: the network peaks
// are its network users, files and shared bytes, with the local files and bytes beside
// them, the guild peaks its guild users and files; raising them is an atomic maximum, so
// concurrent samples never lower one.
//
// Each builder takes the one lock of what it reads (the registry's, the link statistics
// table's, the guild's peer table) for a copy and releases it before summing. Thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_address.hpp"
#include "core/share_figures.hpp"
#include "guild/guild_service.hpp"
#include "links/link_stats_table.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {

class SessionRegistry;
struct ActivityHistory;

// The largest figure a section shows: 2^63 - 1.
inline constexpr std::uint64_t kStatusFigureCeiling = 0x7FFF'FFFF'FFFF'FFFFULL;

// a + b, saturating, then clamped to kStatusFigureCeiling; for share figures, each of
// the three so.
[[nodiscard]] std::uint64_t add_status_figures(std::uint64_t a, std::uint64_t b) noexcept;
[[nodiscard]] NetworkShareFigures add_status_figures(const NetworkShareFigures& a,
                                                     const NetworkShareFigures& b) noexcept;

// This server's own figures: users online and the share catalogue's files and bytes.
using LocalSample = NetworkShareFigures;

// Distinct users online per level 0 (Leech) to 5 (Console), each user counted once at
// the level of its preferred terminal; `present` is false without a registry.
struct UsersByLevel {
  bool present = false;
  std::array<std::uint64_t, kUserLevelCount> counts{};

  friend bool operator==(const UsersByLevel&, const UsersByLevel&) = default;
};

[[nodiscard]] UsersByLevel count_users_by_level(const SessionRegistry* registry);

// The six level display names of the live settings (the runtime's shared level-name
// table, which every settings change rewrites); the default names without a table.
[[nodiscard]] LevelNameSet snapshot_level_names(const UserLevelNames* table);

// What one linked server reported, unreported figures as 0.
struct LinkedServerFigures {
  std::uint32_t link_id = 0; // the statistics table's key: the server's handle
  NetworkShareFigures figures;
  std::string name{}; // its host name; empty: not known

  friend bool operator==(const LinkedServerFigures&, const LinkedServerFigures&) = default;
};

// The linked network as the status views show it.
struct LinkedNetworkSection {
  std::uint64_t connected_links = 0;
  std::string local_name;           // this server's name, the first row
  std::optional<LocalSample> local; // this server's figures, when they were read
  NetworkShareFigures totals;       // the linked servers' figures plus `local` (when present)
  // The linked servers the table reported (this server not counted), complete only when
  // every entry reported a count.
  bool servers_complete = false;
  std::uint64_t servers = 0;
  NetworkShareFigures peaks;              // the network users, files and shared bytes peaks
  std::vector<LinkedServerFigures> links; // in link id order

  friend bool operator==(const LinkedNetworkSection&, const LinkedNetworkSection&) = default;
};

// The linked network's section from the link statistics table (null: no links report)
// and this server's sample. With a local sample the three network peaks are raised to
// the totals and the local files and bytes peaks to the sample's; without one the totals
// lack this server's figures and the peaks are only read, so a peak is never set from an
// incomplete sum. `peaks` null: the peaks read 0.
[[nodiscard]] LinkedNetworkSection
linked_network_totals(const LinkStatsTable* stats, std::uint64_t connected_links,
                      const std::optional<LocalSample>& local, ActivityHistory* peaks,
                      std::string_view local_name);

// The guild network as the status views show it.
struct GuildNetworkSection {
  std::string local_name;
  std::optional<LocalSample> local;
  // A total counts only when every listed peer reported that figure (so it is complete
  // with no peer at all); this server's figures are added when present.
  bool users_complete = false;
  bool files_complete = false;
  std::uint64_t users = 0;
  std::uint64_t files = 0;
  std::uint64_t peak_users = 0;
  std::uint64_t peak_files = 0;
  std::vector<GuildPeerFigures> peers; // as the peer table lists them

  friend bool operator==(const GuildNetworkSection&, const GuildNetworkSection&) = default;
};

// The guild network's section, or none without a guild. With this server's sample, each
// guild peak is raised to its total when that total is complete (with no peer listed,
// to this server's own figures).
[[nodiscard]] std::optional<GuildNetworkSection>
guild_network_totals(const GuildService* guild, const std::optional<LocalSample>& local,
                     ActivityHistory* peaks, std::string_view local_name);

} // namespace kestrum
