#pragma once

// The live status snapshot: one sample of the server's numbers for the administration's
// realtime metrics view (online users, users per level, the level names, the linked and
// guild network sections, the local share totals). The view's hub is given
// status_snapshot_factory and calls it whenever it wants a fresh sample.
//
// One sample, in this order:
//   1. the distinct users online (0 without a registry);
//   2. the link ids the link runtime holds (0 without a link runtime);
//   3. the share catalogue's visible files and bytes, read on the blocking-work pool
//      (read_local_share_totals); none without a catalogue or when the read fails;
//   4. the local sample, present when both 1 and 3 were read;
//   5. the sections, in order: users per level, level names, linked network, guild.
// A sample never fails as a whole: what cannot be read is 0 or absent. The pool job is
// the only await; no lock is held across it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/network_status_totals.hpp"

namespace kestrum {

class BlockingPool;
class GuildService;
class LinkRuntime;
class OpenNapService;
class SessionRegistry;
class UserLevelNames;
struct ShareCatalogue;
struct ActivityHistory;

struct LiveStatusSnapshot {
  bool local_totals_present = false; // the share totals were read in this sample
  UsersByLevel users_by_level;
  LevelNameSet level_names{};
  LinkedNetworkSection linked_network;
  std::optional<GuildNetworkSection> guild_network; // none without a guild
  std::uint64_t online_users = 0;
  std::uint64_t connected_links = 0;

  friend bool operator==(const LiveStatusSnapshot&, const LiveStatusSnapshot&) = default;
};

// What a sample reads; every member may be absent.
struct LiveStatusSources {
  std::shared_ptr<const SessionRegistry> registry;
  std::shared_ptr<const LinkRuntime> link_runtime;
  std::shared_ptr<ShareCatalogue> catalogue;
  BlockingPool* pool = nullptr; // outlives the sources
  std::shared_ptr<const GuildService> guild;
  std::shared_ptr<ActivityHistory> peaks; // the activity counters, the store of peaks
  std::shared_ptr<const UserLevelNames> level_names; // null: the default names
  std::string server_name;
};

// The sources of a running service: its registry, link runtime, share catalogue, pool,
// guild, peaks, level names and server name, each as the service holds it now.
[[nodiscard]] LiveStatusSources live_status_sources(const OpenNapService& service);

[[nodiscard]] boost::asio::awaitable<LiveStatusSnapshot> live_status_snapshot(LiveStatusSources sources);

// A factory of samples of `service`: every call reads the service's sources anew and
// returns one sample to await. Holds a copy of the service (shared handles only).
using StatusSnapshotFactory = std::function<boost::asio::awaitable<LiveStatusSnapshot>()>;
[[nodiscard]] StatusSnapshotFactory status_snapshot_factory(const OpenNapService& service);

} // namespace kestrum
