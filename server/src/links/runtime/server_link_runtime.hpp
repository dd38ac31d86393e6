#pragma once

// ServerLinkRuntime: the one record that everything the classic server links share at
// run time hangs on: the link registry, the table of published servers, the stored
// linked servers and their passwords, the sinks the link connections call, the user
// update queue, and the handles through which link work reaches the lifecycle relay.
// It is the LinkRuntime the service keeps and the only LinkOperations.
//
// Built once per service start (link_runtime_builder.hpp), then shared; the builder
// calls install_self_handle right after sharing, the service start
// register_lifecycle_producer when it starts the lifecycle relay. Both slots keep their
// first value. Without a local link identity (the fallback runtime) every relay answers
// RuntimeUnavailable or sends nothing, and nothing can be linked.
//
// Locks: the publication table's mutex comes before the link registry's; each is held
// only to copy or to queue (no wait under either). The pending user-update set is held
// for one insertion or removal. Thread-safe.
//
// Handed-off link work (ops 10, 12, 14, 16, 17 and the two user tasks) goes through
// hand_off_link_work: a job of the lifecycle relay, run in queue order with the logins
// and logouts, or in the caller's task while there is no relay.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/one_shot.hpp"
#include "async/set_once_weak.hpp"
#include "async/watch_value.hpp"
#include "channels/records/channel_snapshot.hpp"
#include "delivery/broadcasts/linked_server_pong.hpp"
#include "links/link_backup_exchange.hpp"
#include "links/link_echoes.hpp"
#include "links/link_runtime.hpp"
#include "links/registry/link_registry.hpp"
#include "links/registry/server_publication_table.hpp"
#include "links/runtime/link_operations.hpp"
#include "shares/notify/link_user_sync.hpp"

namespace kestrum {

class BlockingPool;

// What an on-demand outbound link task is started with (connect_linked_server).
struct OnDemandLinkStart {
  std::string host;
  std::uint16_t port = 0;
  LinkedServerTarget server;
  SecretBytes password;
  std::uint64_t generation = 0;
  std::uint64_t time_limit_ms = 0;
  AdvertisedLinkEndpoint endpoint;
};

class ServerLinkRuntime;

// The body of an on-demand outbound link task. It owns the reservation of its host and
// generation and must release it when it ends without a link.
using OnDemandLinkRunner = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<ServerLinkRuntime> runtime, OnDemandLinkStart start)>;

// The work of a user update or user sync task: publishes the named user's state (or link
// user record) to the links; false when it could not. The lifecycle relay's work
// supplies it; without one nothing is published.
using LinkUserPublisher = std::function<boost::asio::awaitable<bool>(
    std::shared_ptr<ServerLinkRuntime> runtime, std::string user_name)>;

// The registered merge task's body: merges the registered rows that the link of server
// `server` sent. The account sync work supplies it; without one the rows are dropped.
using RegisteredMergeRunner = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<ServerLinkRuntime> runtime, std::shared_ptr<LinkCommandHandler> handler,
    std::int32_t server, std::vector<RegisteredAccountRow> rows)>;

// Everything a runtime is built from; `identity` none gives the fallback runtime.
struct ServerLinkRuntimeParts {
  boost::asio::any_io_executor executor; // where user tasks and link tasks are spawned
  BlockingPool* pool = nullptr;          // runs the store's reads and writes; null: in place
  LinkRegistryConfig registry;           // its own_server_id is the identity's link number
  LinkTopology topology;
  std::optional<LocalLinkIdentity> identity;
  LinkRuntimeSettings settings = default_link_runtime_settings();
  std::shared_ptr<const LinkedServerRepository> store; // null: nothing can be linked
  std::optional<AdvertisedLinkEndpoint> endpoint;      // none: nothing can be dialled
  std::shared_ptr<const LinkPasswordSource> passwords; // null: no password is known
  std::shared_ptr<LinkTlsAcceptor> tls;                // null: plain links only
  std::shared_ptr<RegisteredSyncSink> registered_sync;
  std::shared_ptr<LinkInboundSink> inbound;
  std::shared_ptr<LinkCommandHandler> command_handler;
};

class ServerLinkRuntime final : public LinkRuntime, public LinkOperations, public LinkUserSync {
public:
  explicit ServerLinkRuntime(ServerLinkRuntimeParts parts);

  // ---- Runtime services ----------------------------------------------------------------

  // Stores the weak self-reference; a second call keeps the first.
  void install_self_handle(const std::shared_ptr<ServerLinkRuntime>& self);
  // The lifecycle relay's producer end; a second one is dropped.
  void register_lifecycle_producer(LifecycleProducer events) override;
  [[nodiscard]] bool has_lifecycle_producer() const;
  // Lets go of the producer end for good (the service shutdown): once the registry's end
  // is gone too, the lifecycle relay sees the end of its queue.
  void release_lifecycle_producer();

  // Seams filled by the link transport and the lifecycle relay work.
  void set_on_demand_link_runner(OnDemandLinkRunner runner);
  // The running-links supervisor's parts (the outbound link task); none until set.
  void set_supervisor_parts(LinkSupervisorParts parts);
  [[nodiscard]] std::optional<LinkSupervisorParts> supervisor_parts() override;
  void set_user_publishers(LinkUserPublisher update, LinkUserPublisher sync);
  void set_registered_merge_runner(RegisteredMergeRunner merge);
  [[nodiscard]] RegisteredMergeRunner registered_merge_runner() const;
  // The backup-storage exchange the links carry; set once (a second one is dropped),
  // none while the server has no backup service.
  void install_backup_exchange(std::shared_ptr<LinkBackupExchange> exchange);
  [[nodiscard]] std::shared_ptr<LinkBackupExchange> backup_exchange() const;

  [[nodiscard]] const std::optional<LocalLinkIdentity>& identity() const noexcept {
    return identity_;
  }
  // This server's own server id; none without a local link identity.
  [[nodiscard]] std::optional<std::int32_t> own_server_id() const;
  [[nodiscard]] SharedLinkRegistry& registry() noexcept { return *registry_; }
  [[nodiscard]] const std::shared_ptr<SharedLinkRegistry>& shared_registry() const noexcept {
    return registry_;
  }
  // Runs `fn(table)` under the publication table's lock.
  template <class Fn>
  decltype(auto) with_publications(Fn&& fn) {
    const std::lock_guard lock(publications_mutex_);
    return std::forward<Fn>(fn)(publications_);
  }
  [[nodiscard]] const std::shared_ptr<const LinkedServerRepository>& store() const noexcept {
    return store_;
  }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  // The pings of every server this server sent from channels and not yet answered.
  [[nodiscard]] PendingServerPings& pending_pings() noexcept { return pending_pings_; }
  // The blocking-work pool of the store's reads and writes; null: they run in place.
  [[nodiscard]] BlockingPool* pool() const noexcept { return pool_; }
  [[nodiscard]] const std::shared_ptr<const LinkPasswordSource>& passwords() const noexcept {
    return passwords_;
  }
  [[nodiscard]] const std::shared_ptr<LinkTlsAcceptor>& tls() const noexcept { return tls_; }
  // The link settings as last stored: the store's live watch, or those the runtime was
  // built with when it has no store with a watch.
  [[nodiscard]] LinkRuntimeSettings settings() const;
  [[nodiscard]] const std::shared_ptr<LinkInboundSink>& inbound() const noexcept { return inbound_; }
  // Where the publications read the local users and accounts; null: nothing to read.
  [[nodiscard]] const std::shared_ptr<RegisteredSyncSink>& registered_sync() const noexcept {
    return registered_sync_;
  }
  [[nodiscard]] const std::shared_ptr<LinkCommandHandler>& command_handler() const noexcept {
    return command_handler_;
  }
  [[nodiscard]] const std::shared_ptr<WatchValue<bool>>& stop_watch() const noexcept { return stop_; }
  // The pings sent only to see them come back (link_echoes.hpp).
  [[nodiscard]] LinkEchoes& echoes() noexcept { return echoes_; }
  // The on-demand dial's time limit in milliseconds (30000 unless changed).
  [[nodiscard]] std::atomic<std::uint64_t>& connect_time_limit_ms() noexcept {
    return connect_limit_ms_;
  }
  // A new link generation: the counter's next value, never 0, saturating.
  [[nodiscard]] std::uint64_t next_generation();
  // Whether the user-name key of `user_name` waits for its update work.
  [[nodiscard]] bool update_pending(std::string_view user_name) const;

  // The hand-off of one unit of link work (`work`: a callable answering an awaitable), so
  // that what the links hear leaves in the lifecycle queue's order: the work is queued as
  // a job for the lifecycle relay (waiting for a place) and its answer awaited. It runs in
  // the caller's task instead when the relay has not started or has ended, when this
  // runtime is being dropped, or when the job is dropped unrun. A caller cancelled while
  // its job waits leaves the job to run; the answer is dropped. Work run as a job never
  // hands off work itself (the relay would wait for its own answer): bodies call bodies.
  template <class Work>
  auto hand_off_link_work(Work work) -> decltype(work()) {
    using Answer = typename decltype(work())::value_type;
    auto shared = std::make_shared<Work>(std::move(work));
    std::optional<LifecycleProducer> queue = lifecycle_producer();
    std::shared_ptr<ServerLinkRuntime> holder = self();
    if (queue && holder) {
      auto ends = make_one_shot<Answer>();
      LifecycleJob job{run_link_job<Work, Answer>(std::move(holder), shared, std::move(ends.first))};
      const bool queued = co_await queue->push_job(std::move(job));
      queue.reset(); // held no longer than needed: the relay ends once every end is gone
      if (queued) {
        std::optional<Answer> answer = co_await ends.second.wait();
        if (answer) {
          co_return std::move(*answer);
        }
        if (ends.second.try_take(answer) == OneShotState::Pending) {
          // Cancelled while the job waits: the job still runs, its answer is dropped.
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
      }
    }
    co_return co_await (*shared)();
  }

  // ---- LinkRuntime ---------------------------------------------------------------------

  [[nodiscard]] std::uint64_t connected_link_count() const override;
  // A fresh table of what each linked server last reported of itself, one entry per
  // server; empty without an inbound sink or its user directory.
  [[nodiscard]] std::shared_ptr<const LinkStatsTable> link_stats() const override;
  // Both as link work (hand_off_link_work); defined with their bodies in
  // links/publish/point_publications.cpp.
  boost::asio::awaitable<PointDeltaForward> forward_point_delta(std::string user_name, std::int64_t amount,
                                                                std::int64_t balance) override;
  boost::asio::awaitable<void> publish_point_balance(std::string user_name) override;

  // ---- LinkOperations ------------------------------------------------------------------

  // Also the share notifier's LinkUserSync: a user whose shared-file figures changed.
  void queue_link_user_update(std::string user_name) override;
  void queue_link_user_sync(std::string user_name) override;
  boost::asio::awaitable<LinkRequestOutcome> connect_linked_server(std::string target) override;
  boost::asio::awaitable<LinkRemoveOutcome> remove_linked_server(std::string target) override;
  boost::asio::awaitable<std::vector<std::string>> console_user_names() override;
  boost::asio::awaitable<std::vector<PublicationRow>> linked_server_rows() override;
  boost::asio::awaitable<std::vector<NickAttachedPublication>> console_attached_users() override;
  boost::asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>>
  linked_server_activity() override;
  boost::asio::awaitable<LinkRelayResult> relay_user_command(std::uint16_t message_type,
                                                             std::string actor, std::string command,
                                                             bool utf8, std::uint8_t flag) override;
  boost::asio::awaitable<LinkRelayResult> relay_server_notice(std::uint8_t category,
                                                              std::string text) override;
  boost::asio::awaitable<LinkRelayResult> relay_link_name(std::string name) override;
  boost::asio::awaitable<LinkRelayResult> relay_channel_membership(ChannelMembershipRelay relay) override;
  boost::asio::awaitable<LinkRelayResult> relay_privileged(std::uint16_t message_type,
                                                           std::string name, std::string payload,
                                                           std::uint8_t flag) override;
  // The filename block list `rules`, whole, to every linked server of a dialect that takes
  // block lists (RozuzUdo24, Kestrum) while this server's link settings share them: an
  // 8031 that clears the list there, then an 8032 per rule, each in an 8003 envelope.
  boost::asio::awaitable<LinkRelayResult> relay_block_list(std::vector<std::string> rules);
  // The channel `channel` as this server now holds it (announce_channels_now) to every
  // link, as link work: what its administration changed about it, its anonymity
  // among them, reaches the network. An absent channel sends nothing.
  boost::asio::awaitable<LinkRelayResult> relay_channel_definition(std::string channel);
  boost::asio::awaitable<std::vector<LinkRef>> link_targets() override;
  boost::asio::awaitable<bool> send_link_ping(std::vector<LinkRef> targets,
                                              std::int32_t n) override;
  boost::asio::awaitable<bool> send_link_ping_all(std::vector<LinkRef> targets, std::int32_t n,
                                                  std::string first, std::string second) override;

  // The synchronous bodies of the relays, run where the hand-off runs them.
  [[nodiscard]] LinkRelayResult broadcast_frame(const LinkFrame& frame, std::uint8_t flag);
  [[nodiscard]] LinkRelayResult privileged_now(std::uint16_t message_type, std::string_view name,
                                               std::string_view payload, std::uint8_t flag);
  [[nodiscard]] LinkRelayResult block_list_now(std::span<const std::string> rules);
  // The channels as this server now holds them, an 8008 each (with the extension for
  // Kestrum links, cut for the others), flooded to every link but `excluded` (a server
  // name; empty: none); false, nothing sent, when one cannot be framed or enveloped.
  [[nodiscard]] bool announce_channels_now(std::span<const ChannelSyncEntry> channels,
                                           std::string_view excluded);
  // The join or part frames of op 14 (400, then 8010 and 8009 for a join), flooded.
  [[nodiscard]] LinkRelayResult relay_membership_frames(const ChannelMembershipRelay& relay);

  // The wallop relay: the operator notice 8015 of category 0 ("404 0 <text>") flooded
  // to the links as link work; the number of direct links it was queued for. A payload
  // over `limit` (the caller's maximum payload) answers 0 at once, with nothing queued.
  [[nodiscard]] boost::asio::awaitable<std::uint64_t> relay_wallop(std::string text,
                                                                   std::uint64_t limit);
  // Its body: `frame` flooded from this server to every link that can carry it (one
  // still in its login or sync holds it); the number of those links, 0 without a local
  // link identity or when the envelope does not fit.
  [[nodiscard]] std::uint64_t broadcast_wallop_frame(const LinkFrame& frame);

private:
  // A job of hand_off_link_work as the lifecycle relay runs it: the work to its end, then
  // the runtime let go, then the answer sent (dropped when nobody waits any more).
  template <class Work, class Answer>
  static boost::asio::awaitable<void> run_link_job(std::shared_ptr<ServerLinkRuntime> holder,
                                                   std::shared_ptr<Work> work,
                                                   OneShotSender<Answer> reply) {
    Answer answer = co_await (*work)();
    holder.reset();
    (void)reply.send(std::move(answer));
  }

  [[nodiscard]] std::shared_ptr<ServerLinkRuntime> self() const { return self_.upgrade(); }
  // A copy of the lifecycle relay's producer end; none before the relay starts or after
  // its release.
  [[nodiscard]] std::optional<LifecycleProducer> lifecycle_producer() const;
  void forget_pending(const std::string& key);
  void spawn_user_task(std::string user_name, bool update);

  boost::asio::any_io_executor executor_;
  BlockingPool* pool_;
  std::optional<LocalLinkIdentity> identity_;
  LinkRuntimeSettings settings_;
  std::shared_ptr<const LinkedServerRepository> store_;
  std::optional<AdvertisedLinkEndpoint> endpoint_;
  std::shared_ptr<const LinkPasswordSource> passwords_;
  std::shared_ptr<LinkTlsAcceptor> tls_;
  std::shared_ptr<RegisteredSyncSink> registered_sync_;
  std::shared_ptr<LinkInboundSink> inbound_;
  std::shared_ptr<LinkCommandHandler> command_handler_;
  std::shared_ptr<SharedLinkRegistry> registry_;
  std::shared_ptr<WatchValue<bool>> stop_ = std::make_shared<WatchValue<bool>>(false);
  std::atomic<std::uint64_t> connect_limit_ms_{30000};
  LinkEchoes echoes_;
  std::atomic<std::uint64_t> generations_{0};

  std::mutex publications_mutex_;
  ServerPublicationTable publications_;
  PendingServerPings pending_pings_;

  SetOnceWeak<ServerLinkRuntime> self_;
  mutable std::mutex lifecycle_mutex_;
  std::optional<LifecycleProducer> lifecycle_;
  bool lifecycle_released_ = false;

  mutable std::mutex pending_mutex_;
  std::unordered_set<std::string> pending_user_updates_;

  mutable std::mutex seams_mutex_;
  OnDemandLinkRunner on_demand_;
  std::optional<LinkSupervisorParts> supervisor_parts_;
  LinkUserPublisher publish_update_;
  LinkUserPublisher publish_sync_;
  RegisteredMergeRunner registered_merge_;
  std::shared_ptr<LinkBackupExchange> backup_exchange_;
};

} // namespace kestrum
