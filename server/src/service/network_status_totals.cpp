/*
 * Builds the status sections by summing figures read from the registry, the link table and the
 * guild. Network totals are added through add_status_figures, which keeps them at or below the
 * ceiling. The lasting state changed here is the set of peaks in ActivityHistory, and the local
 * sample decides whether they may be raised or are only read. A null source gives an absent or
 * default result, not an error.
 */
#include "service/network_status_totals.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/saturating_count.hpp"
#include "observability/counters.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {
namespace {

// A negative figure counts as 0, because a plain cast would turn -1 into 2^64 - 1. The result is
// at most 2^63 - 1, so a single row needs no further clamp.
std::uint64_t reported_figure(std::int64_t value) noexcept {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Relaxed order is enough for one independent number, but peaks read one after the other may
// belong to different moments.
std::uint64_t peak_value(const std::atomic<std::uint64_t>& peak) noexcept {
  return peak.load(std::memory_order_relaxed);
}

} // namespace

std::uint64_t add_status_figures(std::uint64_t a, std::uint64_t b) noexcept {
  // The add must saturate before the clamp: a wrapping 2^63 + 2^63 would give 0 and pass as a tiny
  // total. At the ceiling, 2^63 - 1 plus 1 stays 2^63 - 1.
  return std::min(saturating_add(a, b), kStatusFigureCeiling);
}

NetworkShareFigures add_status_figures(const NetworkShareFigures& a,
                                       const NetworkShareFigures& b) noexcept {
  return NetworkShareFigures{add_status_figures(a.users, b.users),
                             add_status_figures(a.files, b.files),
                             add_status_figures(a.bytes, b.bytes)};
}

UsersByLevel count_users_by_level(const SessionRegistry* registry) {
  UsersByLevel result;
  if (registry == nullptr) {
    return result;
  }
  // Set before the loop, so a registry with nobody online differs from no registry at all.
  result.present = true;
  for (const UserLevel user_level : registry->online_user_levels()) {
    const auto level = static_cast<std::size_t>(user_level);
    // Guards the array index. A level outside the array is left out, so the counts can sum to less
    // than the number of users.
    if (level < result.counts.size()) {
      ++result.counts[level];
    }
  }
  return result;
}

LevelNameSet snapshot_level_names(const UserLevelNames* table) {
  return table == nullptr ? default_level_names() : UserLevelNames::snapshot(*table);
}

LinkedNetworkSection linked_network_totals(const LinkStatsTable* stats,
                                           std::uint64_t connected_links,
                                           const std::optional<LocalSample>& local,
                                           ActivityHistory* peaks, std::string_view local_name) {
  LinkedNetworkSection section;
  section.connected_links = connected_links;
  section.local_name = std::string(local_name);
  section.local = local;
  if (stats != nullptr) {
    for (const auto& [link_id, figures] : link_stats_entries(*stats)) {
      const LinkedServerFigures row{link_id,
                                    {reported_figure(figures.users), reported_figure(figures.files),
                                     reported_figure(figures.bytes)},
                                    figures.name};
      section.totals = add_status_figures(section.totals, row.figures);
      section.links.push_back(row);
    }
    // This is a separate read of the table, so a link that changes in between can make the server
    // count disagree with the rows above.
    const LinkServerCountSum servers = sum_link_server_counts(*stats);
    section.servers_complete = servers.complete;
    section.servers = std::min(servers.servers, kStatusFigureCeiling);
  }
  // Added after the rows and before the peaks are raised, since the peaks must see the whole sum.
  if (local) {
    section.totals = add_status_figures(section.totals, *local);
  }
  if (peaks == nullptr) {
    return section;
  }
  if (local) {
    peaks->raise_statistics_peaks(
        StatisticsFigures{.local = {local->files, local->bytes}, .network = section.totals});
  }
  // Read back after the raise, so a new high shows in the same sample: with a users peak of 90 and
  // a local sample that brings the total to 100, the section shows 100.
  section.peaks = NetworkShareFigures{peak_value(peaks->network_users_peak),
                                      peak_value(peaks->network_files_peak),
                                      peak_value(peaks->network_shared_bytes_peak)};
  return section;
}

std::optional<GuildNetworkSection> guild_network_totals(const GuildService* guild,
                                                        const std::optional<LocalSample>& local,
                                                        ActivityHistory* peaks,
                                                        std::string_view local_name) {
  // No guild gives no section, while a guild without peers gives one that holds this server's
  // figures alone.
  if (guild == nullptr) {
    return std::nullopt;
  }
  GuildNetworkSection section;
  section.local_name = std::string(local_name);
  section.local = local;
  section.peers = guild->live_peer_figures();
  section.users_complete = true;
  section.files_complete = true;
  // A missing figure adds 0 but clears the flag for good. Peers reporting 5, nothing and 3 users,
  // with 2 local ones, give users 10 and users_complete false, so the users peak is not raised.
  for (const GuildPeerFigures& peer : section.peers) {
    section.users_complete = section.users_complete && peer.users.has_value();
    section.files_complete = section.files_complete && peer.files.has_value();
    section.users = add_status_figures(section.users, peer.users.value_or(0));
    section.files = add_status_figures(section.files, peer.files.value_or(0));
  }
  if (local) {
    section.users = add_status_figures(section.users, local->users);
    section.files = add_status_figures(section.files, local->files);
  }
  if (peaks == nullptr) {
    return section;
  }
  // A peak is the highest total the guild network had, this server alone included: never
  // below what the section shows now. A sum without this server's figures raises none.
  const bool raise = local.has_value();
  // Users and files are judged apart: a peer that lacks only its file count holds back the files
  // peak and not the users peak.
  section.peak_users = raise && section.users_complete
                           ? ActivityHistory::raise_peak(peaks->guild_users_peak, section.users)
                           : peak_value(peaks->guild_users_peak);
  section.peak_files = raise && section.files_complete
                           ? ActivityHistory::raise_peak(peaks->guild_files_peak, section.files)
                           : peak_value(peaks->guild_files_peak);
  return section;
}

} // namespace kestrum
