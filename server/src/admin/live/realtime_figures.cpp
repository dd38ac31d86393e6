/*
 * Condenses one status sample and the activity counters into the plain figures a metrics document
 * carries. A sample is first reduced to the few service figures worth keeping, and these are later
 * merged with the activity counters, so counters can be built at a moment when no sample is at
 * hand. The network sections of the same sample take a separate path and become totals with one
 * share per server. Nothing here keeps state: each result depends on the arguments and on what the
 * activity counters hold when they are read.
 */
#include "admin/live/realtime_figures.hpp"

#include <algorithm>

#include "core/saturating_count.hpp"
#include "core/user_level.hpp"

namespace kestrum {
namespace {

// The held minutes and the minute in progress.
std::uint64_t last_day(const MinuteCounter& counter) {
  // The counter's held minutes do not include the one still running, so it is the starting value
  // of the sum.
  std::uint64_t sum = counter.current();
  for (const MinuteCounter::Minute& minute : counter.minutes()) {
    sum = saturating_add(sum, minute.count);
  }
  return sum;
}

// This server's share first, while the section has its figures, then one share per other
// server of the section, as `share_of` makes it.
template <class Section, class Others, class ShareOf>
void add_network_shares(NetworkTotals& totals, const Section& section, const Others& others,
                        ShareOf share_of) {
  // The flag in the third place marks the share of this server; the callers' lambdas pass false
  // for the others.
  if (section.local) {
    totals.shares.push_back(NetworkShare{section.local_name, section.local->users, true});
  }
  for (const auto& other : others) {
    totals.shares.push_back(share_of(other));
  }
}

// The server count falls back to the number of links when the section's own count is incomplete.
// With a complete count of 4 and local figures present the result is 5; with an incomplete count
// and 2 links it is 3.
NetworkTotals linked_totals(const LinkedNetworkSection& section) {
  NetworkTotals totals;
  // This server is one of the network's servers beside those its links reported.
  totals.servers = (section.servers_complete ? section.servers : section.links.size()) +
                   (section.local ? 1 : 0);
  totals.users = section.totals.users;
  totals.files = section.totals.files;
  totals.bytes = section.totals.bytes;
  totals.users_peak = section.peaks.users;
  totals.files_peak = section.peaks.files;
  totals.bytes_peak = section.peaks.bytes;
  // A link without a name is listed under its number, so link 7 appears as "7" and no share has an
  // empty label.
  add_network_shares(totals, section, section.links, [](const LinkedServerFigures& link) {
    return NetworkShare{link.name.empty() ? std::to_string(link.link_id) : link.name,
                        link.figures.users, false};
  });
  return totals;
}

// Users and files are taken over only when the section marks them complete; otherwise the totals
// keep their defaults, so a partial sum is not shown as the whole. A peer that reported no users
// still gets a share, with 0 users.
NetworkTotals guild_totals(const GuildNetworkSection& section) {
  NetworkTotals totals;
  totals.servers = section.peers.size() + (section.local ? 1 : 0);
  if (section.users_complete) {
    totals.users = section.users;
  }
  if (section.files_complete) {
    totals.files = section.files;
  }
  totals.users_peak = section.peak_users;
  totals.files_peak = section.peak_files;
  add_network_shares(totals, section, section.peers, [](const GuildPeerFigures& peer) {
    return NetworkShare{peer.name, peer.users.value_or(0), false};
  });
  return totals;
}

} // namespace

// Console sessions are taken out of the online users here and kept beside them: 12 online with 1
// console session gives 11 and 1. Without the level counts nothing is subtracted and the console
// figure stays 0.
ServiceFigures service_figures_of(const LiveStatusSnapshot& sample) {
  ServiceFigures figures{sample.online_users, sample.connected_links, std::nullopt, 0};
  if (sample.users_by_level.present) {
    figures.console_sessions = sample.users_by_level.counts[static_cast<std::size_t>(UserLevel::Console)];
    // The subtraction is limited to what is there, because the counts are unsigned: 0 online with
    // 1 console session stays 0 and does not wrap round.
    figures.online_users -= std::min(figures.online_users, figures.console_sessions);
  }
  if (sample.local_totals_present) {
    figures.local = sample.linked_network.local;
  }
  return figures;
}

// Fills the service figures first and the activity figures after them, so the early return without
// activity still leaves a usable snapshot.
ServerCountersSnapshot counters_snapshot(const ActivityHistory* activity,
                                         const ServiceFigures& service,
                                         std::uint64_t uptime_seconds,
                                         std::uint64_t user_capacity) {
  ServerCountersSnapshot out;
  out.online_users = service.online_users;
  if (user_capacity != 0) {
    out.user_capacity = user_capacity;
  }
  out.connected_links = service.connected_links;
  if (service.local) {
    out.committed_files = service.local->files;
    out.committed_bytes = service.local->bytes;
  }
  // The peaks start at the present values, so a snapshot without activity never shows a peak below
  // its own current figure.
  out.online_users_peak = out.online_users;
  out.committed_files_peak = out.committed_files;
  out.uptime_seconds = uptime_seconds;
  if (activity == nullptr) {
    return out;
  }
  const ActivityHistory& a = *activity;
  out.received_bytes_since_start = count_since_start(a.received_bytes);
  out.transmitted_bytes_since_start = count_since_start(a.transmitted_bytes);
  // The atomic is read once because the value is used twice below, and a rise between two reads
  // would mix two peaks. With a peak of 20, 1 console session and 15 online the result is 19; with
  // 19 or fewer sessions left after the subtraction, a higher online count wins.
  const std::uint64_t peak = a.local_users_peak.load();
  out.online_users_peak =
      std::max(out.online_users, peak - std::min(peak, service.console_sessions));
  out.committed_files_peak = std::max(out.committed_files, a.local_files_peak.load());
  out.received_bytes_last_minute = a.received_bytes.last_minute();
  out.transmitted_bytes_last_minute = a.transmitted_bytes.last_minute();
  out.logins_last_minute = a.logins.last_minute();
  out.searches_last_minute = a.searches.last_minute();
  out.browses_last_minute = a.browses.last_minute();
  out.transfers_last_minute = a.transfers.last_minute();
  out.logins_last_day = last_day(a.logins);
  out.searches_last_day = last_day(a.searches);
  out.browses_last_day = last_day(a.browses);
  out.transfers_last_day = last_day(a.transfers);
  out.logins_since_start = count_since_start(a.logins);
  out.searches_since_start = count_since_start(a.searches);
  out.transfers_since_start = count_since_start(a.transfers);
  return out;
}

// Only the parts the sample really has are written; the others stay as the caller passed them in.
void apply_live_status(RealtimeFigures& figures, const LiveStatusSnapshot& sample) {
  if (sample.users_by_level.present) {
    figures.online_users_by_level = sample.users_by_level.counts;
    figures.online_user_level_names = sample.level_names;
  }
  // Either sign of a link is enough. One connected link that has not reported figures yet still
  // produces the summary, and so do reported figures while the connected count is 0.
  if (sample.connected_links > 0 || !sample.linked_network.links.empty()) {
    figures.linked_network = linked_totals(sample.linked_network);
  }
  if (sample.guild_network) {
    figures.guild_network = guild_totals(*sample.guild_network);
  }
}

// Works on its own copy of the series, so trimming does not touch the history. Points 3, 5, 8
// become just 8.
std::vector<MetricSeries> latest_activity(const ActivityHistory& activity) {
  std::array<MetricSeries, 3> series = activity.recent_series();
  bool any = false;
  for (MetricSeries& one : series) {
    // The size check also keeps an empty series away from `end() - 1`, which would be invalid
    // there.
    if (one.points.size() > 1) {
      one.points.erase(one.points.begin(), one.points.end() - 1);
    }
    any = any || !one.points.empty();
  }
  // The result is all three series or none: when one has a point, the empty ones are returned with
  // it.
  if (!any) {
    return {};
  }
  return {std::make_move_iterator(series.begin()), std::make_move_iterator(series.end())};
}

// Accepts every value of the byte, so callers need not check it: 0, which the publisher passes
// when it has no sampler, and an unknown 7 both give 2.
std::uint64_t cadence_seconds_of_mode(std::uint8_t mode) noexcept {
  switch (mode) {
  case 1:
    return 5;
  case 2:
    return 10;
  default:
    return 2;
  }
}

} // namespace kestrum
