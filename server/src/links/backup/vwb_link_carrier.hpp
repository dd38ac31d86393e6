#pragma once

// How the server links carry the backup-storage exchange (8041 to 8047). The links never
// read a backup body; they decide which links may carry one and move the frames.
//
// A link carries backup frames when its session is of this generation, runs the Kestrum
// dialect, carries the TLS mark (set when it was admitted over TLS) and, for sending, is
// synchronized (`carries_backup`).
//
//   LinkBackupOutbox       the registry's VwbLinkOutbox over the link registry: a batch
//       goes to every carrying link in 8003 envelopes (routing 0: from this server;
//       routing 1: from the announcing server, so never back towards it), a single frame
//       to one server over its route (direct to a neighbour, else in an 8007; no route:
//       "KESTRUM_VWB_BACKUP_LINK_DISCARDED message_type=8046 error_id=no-route"). Once the
//       link runtime is gone a batch writes "KESTRUM_VWB_BACKUP_DEGRADED stage=link-outbox
//       error_id=closed". The payload budget is the link frame limit less the envelope's
//       header (the 4 digits of the type, the digits of this server's id, two spaces).
//   send_vwb_link_hello    after the peer's initial sync: this server's hello (8041) to
//       the peer when the link carries backup frames; one that cannot be queued writes
//       "KESTRUM_VWB_BACKUP_DEGRADED stage=link-hello error_id=not-sent".
//   start_vwb_link_record_sync   after the peer's hello was accepted, detached: the
//       announcements (send_link_hello_messages), then the whole registry dumped through a bounded queue (the dump
//       blocks its pool thread while the queue is full; the link task sends what it
//       takes, waiting while the link's outgoing queue is more than half full), then
//       8044 with the record count and "KESTRUM_VWB_BACKUP_LINK_SYNCED host=<host>
//       records=<n>". A link that goes away ends it silently and stops the dump.
//   run_vwb_link_topology_watch   one per link registry, started with the outbox: at
//       start and after every change of the registry (its change bells), whether some
//       link carries backup frames goes into the outbox's links-available flag, and the
//       servers still reached over live links go to the exchange (`apply_link_handles`,
//       on the pool and awaited), which drops what belonged to the others. A pass finds
//       everything from the registry again; one whose figures equal the last pass's
//       skips the exchange (a change of the registry need not be one of these). A job
//       that fails writes "KESTRUM_VWB_BACKUP_DEGRADED stage=link-topology
//       error_id=join". It ends once the registry is gone.
//
// Parameters by value: the coroutines may run after their callers' full expressions.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/registry/link_registry.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/link/link_announcement.hpp"

namespace kestrum {

class BlockingPool;
class ServerLinkRuntime;
class WakeBell;

[[nodiscard]] bool carries_backup(const LinkSession& session) noexcept;
// The session `name` of `generation` may carry backup frames (any state).
[[nodiscard]] bool link_takes_backup(const LinkRegistry& registry, std::string_view name,
                                     std::uint64_t generation);

class LinkBackupOutbox final : public VwbLinkOutbox {
public:
  // `links_available`: the topology watcher's flag, which `has_links` answers; without
  // one (no watcher runs) `has_links` looks at the registry itself.
  explicit LinkBackupOutbox(std::weak_ptr<SharedLinkRegistry> registry,
                            std::shared_ptr<const std::atomic<bool>> links_available = nullptr)
      : registry_(std::move(registry)), links_available_(std::move(links_available)) {}

  [[nodiscard]] bool has_links() const override;
  void send_batch(std::uint64_t first, std::uint64_t second,
                  std::vector<protocol::Frame> frames) override;
  void send_one(std::uint64_t route, protocol::Frame frame) override;
  [[nodiscard]] std::uint64_t payload_budget() const override;
  [[nodiscard]] bool link_call(std::uint64_t link) const override;

private:
  std::weak_ptr<SharedLinkRegistry> registry_;
  std::shared_ptr<const std::atomic<bool>> links_available_;
};

// The announcements a new link `name` of `generation` gets, in 8003 envelopes from this
// server, or from the announcing server for a device learnt from another link.
void send_link_hello_messages(LinkRegistry& registry, std::span<const VwbLinkAnnouncement> items,
                              std::string_view name, std::uint64_t generation);
// Whether some session of the registry carries backup frames now.
[[nodiscard]] bool any_link_carries_backup(const LinkRegistry& registry);
// The server ids routed over a live link (one with an outbox).
[[nodiscard]] std::set<std::int32_t> backup_link_handles(const LinkRegistry& registry);

// The envelope budget of a link frame limit for a server of id `own_id`.
[[nodiscard]] std::uint64_t backup_envelope_budget(std::size_t frame_limit,
                                                   std::int32_t own_id) noexcept;

boost::asio::awaitable<void> send_vwb_link_hello(std::shared_ptr<ServerLinkRuntime> runtime,
                                                 std::string server_name,
                                                 std::uint64_t generation, std::int32_t peer);

[[nodiscard]] boost::asio::awaitable<void>
run_vwb_link_record_sync(std::shared_ptr<ServerLinkRuntime> runtime, std::string server_name,
                         std::uint64_t generation, std::int32_t peer);
void start_vwb_link_record_sync(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                std::string server_name, std::uint64_t generation,
                                std::int32_t peer);

// `changes` must watch `registry` (SharedLinkRegistry::watch_changes); `pool` null runs
// the exchange's job in place.
[[nodiscard]] boost::asio::awaitable<void>
run_vwb_link_topology_watch(std::shared_ptr<WakeBell> changes,
                            std::weak_ptr<SharedLinkRegistry> registry, BlockingPool* pool,
                            std::shared_ptr<std::atomic<bool>> links_available,
                            std::shared_ptr<LinkBackupExchange> exchange);
// Starts the watcher of `runtime` over its backup exchange (none: nothing starts) and
// answers its flag for the outbox (null when nothing started).
[[nodiscard]] std::shared_ptr<const std::atomic<bool>>
start_vwb_link_topology_watch(const std::shared_ptr<ServerLinkRuntime>& runtime);

} // namespace kestrum
