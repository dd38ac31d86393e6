#pragma once

// LinkRegistry: the one record through which every server link of the process is known:
// the names being dialled or logging in (reservations), the link sessions and their
// states, the route topology of the linked network (link_topology.hpp), a status byte
// per peer host for the link status notices, and the size limit of the envelopes it
// builds. Sending and flood relay (link_registry_sending.cpp) and the synchronization
// commit (link_registry_commit.cpp) run on the same record.
//
// Locking: LinkRegistry is plain data, thread-compatible. SharedLinkRegistry puts it
// behind one mutex; a LinkRegistryGuard is one hold of that mutex. No operation waits:
// sends go to bounded outboxes without blocking (link_outbox.hpp), state changes are
// published through the session's publisher, which must not block either. So the lock
// is held only for the few operations a caller runs on it.
//
// Sessions: one per peer server name; a closed session may stay in the map and counts
// as absent. States move 0 registered -> 1 handshaking -> 2 syncing -> 3 synchronized,
// and to 4 closed from any state. Every operation that changes a session names the
// link generation it expects; another generation means a stale caller, and the
// operation changes nothing and answers false (or none, or its refusal code).
//
// Frames given to a session: dropped while registered or closed, held in order while
// handshaking or syncing (and counted against the link's budget), queued at once when
// synchronized. Closing a session closes its outbox, drops its held frames and its
// pending topology entries.
//
// Changes: every operation that may change the reservations, the sessions (their states,
// dialects, TLS marks), the topology or the status bytes counts one change (handing out
// the topology for writing counts one too, whatever the caller then does). A hold that
// ends after a change rings the bells that watch the registry (watch_changes), under
// the lock, which never waits: a watcher sees every change that happened before its
// next look.
//
// Prepared changes (removals, the sync commit) carry the token of the guard they were
// prepared under and consume that guard: between preparation and application nobody
// else can change the registry, so the consistency failures such a change could meet
// cannot happen. A token from another hold is refused as a whole.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"
#include "links/registry/link_outbox.hpp"
#include "links/registry/link_status_notices.hpp"
#include "links/registry/link_topology.hpp"
#include "protocol/links/link_envelope.hpp"
#include "runtime/link_query_service.hpp"

namespace kestrum {

class SessionRegistry;
class WakeBell;

enum class LinkSessionState : std::uint8_t {
  Registered = 0,
  Handshaking = 1,
  Syncing = 2,
  Synchronized = 3,
  Closed = 4,
};

// Tells the link's task of each state change; called under the registry lock, so it
// must not block (it typically sets a watch value or posts to the task's executor).
using LinkStatePublisher = std::function<void(LinkSessionState)>;

// The time of a link's last activity, written by the link driver, read by the
// registry. Its own short lock.
class LinkActivitySlot {
public:
  void store(std::optional<std::chrono::steady_clock::time_point> instant);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> load() const;

private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> instant_;
};

// A frame held for a session that is not yet synchronized.
struct HeldLinkFrame {
  LinkFrame frame;
  std::uint8_t flag = 0;
};

// A frame prepared for a syncing session, dispatched when the commit names it.
struct PendingTopologyEntry {
  std::int32_t entry_id = 0;
  std::int32_t origin_id = 0;
  LinkFrame inner; // in the session's dialect
  LinkFrame wire;  // `inner` in an 8003 envelope with `origin_id`
  std::shared_ptr<LinkOutbox> queue;
};

struct LinkSession {
  std::uint64_t generation = 0;
  LinkSessionState state = LinkSessionState::Registered;
  LinkStatePublisher publish;
  std::shared_ptr<LinkOutbox> outbox; // null once closed (or when the link has none)
  LinkDialect dialect = LinkDialect::RozuzUdo23;
  bool backup_relay = false;
  std::deque<HeldLinkFrame> held;
  std::vector<PendingTopologyEntry> pending;
  std::shared_ptr<LinkActivitySlot> activity;
  // When the session opened: the moment its link came up, for how long it has been connected.
  std::chrono::steady_clock::time_point opened_at{};
  // When the session became synchronized, and the busy marker: the link query gate's.
  std::optional<std::chrono::steady_clock::time_point> synchronized_at;
  bool query_busy = false;
  // Set while the peer answers nothing past its ping deadline (the link's answer watch,
  // links/connect/link_answer_watch.hpp): searches go on without it until it answers.
  bool stalled = false;
  // What the initial sync left of this server's registered accounts (its follow-up counts
  // the pending ones down), as the administration's list shows it; none: the initial sync
  // carries no accounts.
  std::optional<LinkLiveAccounts> accounts;
};

// How long a freshly synchronized link's searches and browses are refused by the link
// query gate: its initial sync is still settling.
inline constexpr std::chrono::seconds kLinkQuerySettle{60};

// What the link connection code gives when a dial or a login goes ahead.
struct LinkSessionStart {
  std::uint64_t generation = 0;
  LinkStatePublisher publish;
  std::shared_ptr<LinkOutbox> outbox;
  LinkDialect dialect = LinkDialect::RozuzUdo23;
  std::shared_ptr<LinkActivitySlot> activity;
};

struct LinkAnnouncement {
  std::vector<std::int32_t> server_ids;
  std::vector<std::string> console_names;
};

struct LinkReservation {
  std::optional<LinkAnnouncement> announcement; // none for an outbound dial
  std::int32_t peer_server_id = 0;
  std::uint64_t generation = 0;
  bool inbound = false;
};

// What an inbound login announced, for reserve_inbound. Only for a peer that has
// authenticated (its password or TLS check passed): the reservation may take out this
// server's own dial, so a peer that merely knows a configured name must not reach it.
struct InboundLinkLogin {
  std::string server_name;
  std::uint64_t generation = 0;
  std::int32_t peer_server_id = 0;
  std::vector<std::int32_t> announced_ids;
  std::vector<std::string> console_names;
};

// One delivery that a preparing operation leaves to its caller (LinkRegistry::
// send_or_hold after the caller's own handling).
struct LinkDelivery {
  std::string server_name;
  std::uint64_t generation = 0;
  LinkFrame frame;
};

struct LinkBroadcastTargets {
  std::vector<LinkFrame> envelopes;
  std::vector<std::pair<std::string, std::uint64_t>> targets; // name, generation
};

// A flood prepared for every live session (LinkRegistry::flood_deliveries): each
// session's envelopes in frame order, and how many sessions there are.
struct LinkFlood {
  std::vector<LinkDelivery> deliveries;
  std::size_t sessions = 0;
};

// Deliveries of a batch of 8004/8011/8027 frames to one synchronized session; the queue
// lets the caller send after it released the registry lock.
struct SynchronizedDelivery {
  std::string server_name;
  std::uint64_t generation = 0;
  std::shared_ptr<LinkOutbox> queue;
  std::vector<LinkFrame> frames;
};

// Refusal codes of relay_received_frame; the values are fixed.
enum class LinkRelayCode : std::uint8_t {
  Dropped = 0,       // not passed on (unknown source, wrong path, ...)
  StaleSession = 1,  // the source's session has another generation
  PassedShort = 2,   // the short form of an 8003 was passed on unchanged
};

struct LinkRelayPlan {
  protocol::RoutedFrame envelope;
  std::vector<LinkDelivery> deliveries; // empty when the frame was already passed on
};

// Outcome of route_received_frame (relayed server notices); the values are fixed.
struct RoutedNoticeOutcome {
  std::uint8_t code = 0; // 0 delivered, 1 no live session, 2 stale, 3 not synchronized,
                         // 4 not a valid notice, 5 refused by the reverse-path check
  std::size_t delivered = 0;
  std::size_t copies = 0;
  std::size_t missed = 0;
};

// A session to close in a prepared change.
struct PreparedDisconnect {
  std::string server_name;
  std::uint64_t generation = 0;
};

// Whether frames of `type` change the linked network's topology: a server left (8004), a
// server's publication (8011), a server unlinked (8027). Only these are prepared for
// syncing sessions and delivered to synchronized ones as one change.
[[nodiscard]] bool is_topology_type(std::uint16_t type) noexcept;

// Frames of types 8004, 8011 and 8027 prepared for syncing sessions.
struct PendingTopologyItem {
  std::int32_t entry_id = 0;
  std::int32_t origin_id = 0;
  LinkFrame frame;
};
struct PendingTopologyPreparation {
  struct Target {
    std::string server_name;
    std::vector<PendingTopologyEntry> entries;
    std::uint64_t generation = 0;
  };
  std::vector<Target> targets;
};

struct SyncCommitEvent {
  std::int32_t origin_id = 0;
  std::uint16_t inner_type = 0;
  std::string inner_payload;
};

// Built by the receive side from the registry it commits to, under the same guard.
struct SyncCommitRequest {
  std::uint64_t guard_token = 0;
  std::string server_name;
  std::vector<SyncCommitEvent> events;
  std::vector<std::string> released_reservations;
  std::vector<PreparedDisconnect> displaced;
  std::uint8_t flag = 0;
  LinkTopology topology; // the new topology to install
};

// The registry's clock: when a session opened, and how old it is when a send asks.
using LinkRegistryClock = std::function<std::chrono::steady_clock::time_point()>;

struct LinkRegistryConfig {
  std::int32_t own_server_id = 0;
  std::size_t link_frame_limit = protocol::kWireMaxPayload;
  LinkNoticeDesk notices; // where link status notices go
};

// A linked server a share query went towards: its handle and the generation of the link
// it is reached over when the query left.
struct LinkQueryServer {
  std::int32_t handle = 0;
  std::uint64_t generation = 0;

  friend bool operator==(const LinkQueryServer&, const LinkQueryServer&) = default;
};

// A share query prepared for the network: the servers the registry knew behind the links it
// goes on (ascending handles), and its envelopes, one per target link.
struct LinkQueryBroadcast {
  std::vector<LinkQueryServer> servers;
  std::vector<LinkDelivery> deliveries;
};

// How long a new link takes no enveloped send to its peer (send_enveloped_to_server):
// the peer is still taking in what the link's start brought.
inline constexpr std::chrono::seconds kNewLinkSendHold{60};

// The answer of send_enveloped_to_server; the values are fixed.
enum class EnvelopedSendStatus : std::uint8_t {
  Queued = 0,       // on the link's queue
  NotYet = 1,       // the link is younger than kNewLinkSendHold, or closing
  NoDirectLink = 2, // the id is not the own id of a synchronized direct link of that generation
  SendFailed = 3,   // no queue, the envelope does not fit the link frame limit, or refused
};

struct EnvelopedSend {
  EnvelopedSendStatus status = EnvelopedSendStatus::NoDirectLink;
  // Queued only: marked once the link's writer has written the envelope, and the link's
  // queue, which is closed once the link ends (what a sender that waits watches).
  std::shared_ptr<LinkSendCompletion> completion;
  std::shared_ptr<const LinkOutbox> link;
};

class LinkRegistryGuard;

class LinkRegistry {
public:
  explicit LinkRegistry(LinkRegistryConfig config);

  [[nodiscard]] const LinkTopology& topology() const noexcept { return topology_; }
  // The link configuration's seam: neighbour names and pins live in the topology.
  // Counts as a change.
  [[nodiscard]] LinkTopology& topology() noexcept {
    ++changes_;
    return topology_;
  }
  // The number of changes so far (see the top of this file).
  [[nodiscard]] std::uint64_t changes() const noexcept { return changes_; }
  [[nodiscard]] std::int32_t own_server_id() const noexcept { return config_.own_server_id; }
  [[nodiscard]] std::size_t link_frame_limit() const noexcept { return config_.link_frame_limit; }
  // Replaces the steady clock (tests that let time pass); null restores it.
  void set_clock(LinkRegistryClock clock) { clock_ = std::move(clock); }
  [[nodiscard]] const LinkSession* session(std::string_view name) const;
  [[nodiscard]] const LinkReservation* reservation(std::string_view name) const;
  [[nodiscard]] const std::map<std::string, LinkSession, std::less<>>& sessions() const noexcept {
    return sessions_;
  }
  [[nodiscard]] const std::map<std::string, LinkReservation, std::less<>>&
  reservations() const noexcept {
    return reservations_;
  }
  // The status byte of each peer host that has one, by ASCII-lower-cased host.
  [[nodiscard]] const std::map<std::string, LinkServerStatus, std::less<>>& statuses() const noexcept {
    return statuses_;
  }

  // ---- Reservations and states ---------------------------------------------------------

  // True when `name` is a neighbour, not behind any link, has no reservation and no
  // live session.
  [[nodiscard]] bool may_link(std::string_view name) const;
  bool reserve_outbound(std::string_view name, std::uint64_t generation);
  void cancel_reservation(std::string_view name, std::uint64_t generation);
  // Of two servers that dial each other at once, the one with the smaller own id gives
  // up its dial and accepts; when the login's checks then fail, its dial is put back.
  bool reserve_inbound(const InboundLinkLogin& login);
  // Creates (or replaces a closed) session for `name`; false when a live one exists.
  bool open_session(std::string_view name, LinkSessionStart start);
  bool begin_handshake(std::string_view name, std::uint64_t generation);
  bool begin_sync(std::string_view name, std::uint64_t generation);
  bool allow_backup_relay(std::string_view name, std::uint64_t generation);
  // Records what the initial sync of the session `name` of `generation` left of the
  // accounts; false when there is no such session. Not a change watchers are told of.
  bool set_account_carry(std::string_view name, std::uint64_t generation, LinkLiveAccounts carry);
  // The route table reaches `server_id` over a link with the TLS mark and the Kestrum
  // dialect (its generation and state not looked at).
  [[nodiscard]] bool backup_relay_available(std::int32_t server_id) const;
  // The session `name` has `generation` and is synchronized.
  [[nodiscard]] bool link_established(std::string_view name, std::uint64_t generation) const;
  // The established link `name` of `generation` is the one the route table reaches
  // `origin` over: a frame from `origin` may come in on it.
  [[nodiscard]] bool on_canonical_route(std::string_view name, std::uint64_t generation,
                                        std::int32_t origin) const;
  [[nodiscard]] std::optional<std::int32_t> direct_server_id(std::string_view name,
                                                             std::uint64_t generation) const;
  // Whether the id's link session has that generation and is synchronized.
  [[nodiscard]] bool link_synchronized(std::int32_t server_id, std::uint64_t generation) const;
  // The link query gate: whether searches and browses over the link of `server_id` with
  // `generation` are refused at `now`: no such synchronized session, synchronized less
  // than kLinkQuerySettle ago, or (after that) marked busy.
  [[nodiscard]] bool query_gate_refuses(std::int32_t server_id, std::uint64_t generation,
                                        std::chrono::steady_clock::time_point now) const;
  // Drops the reservation and closes a session still registered or handshaking.
  bool abort_link(std::string_view name, std::uint64_t generation);
  // Milliseconds since the link's last activity; 0 without a session or a stored time.
  [[nodiscard]] std::uint64_t activity_millis(std::string_view name) const;
  // Marks the synchronized session `name` of `generation` stalled (its peer has answered
  // nothing past its ping deadline for `silent`) or answering again, and tells the
  // operators of the SERVER category once (render_link_answer_notice); false, nothing told,
  // when there is no such session or it is marked so already.
  bool mark_link_stalled(std::string_view name, std::uint64_t generation, bool stalled,
                         std::string_view host, std::chrono::seconds silent);
  // Whether the session `name` is open and marked stalled.
  [[nodiscard]] bool link_stalled(std::string_view name) const;

  // ---- Status notices (link_status_notices.hpp) ---------------------------------------

  void publish_link_topology_event(const LinkTopologyEvent& event);
  void publish_link_event_notice(std::string_view host, const LinkEvent& event);
  // A linked server's operator notice of `category` (message 8015).
  std::size_t deliver_relayed_server_notice(std::uint8_t category, std::string_view text);
  [[nodiscard]] std::optional<LinkServerStatus> server_status(std::string_view host) const;

  // ---- Sending and flood relay (link_registry_sending.cpp) ----------------------------

  void send_or_hold(std::string_view name, std::uint64_t generation, LinkFrame frame,
                    std::uint8_t flag = 0);
  bool send_to_server_id(std::int32_t target, std::uint64_t generation, std::int32_t source,
                         LinkFrame frame);
  // Where send_to_server_id puts a frame for `target` over the link of `generation`: that
  // link's outbox, and whether the frame goes inside an 8007 (the target is not the
  // link's own peer); none when it would answer false before queueing.
  struct ServerIdRoute {
    std::shared_ptr<LinkOutbox> outbox;
    bool relayed = false;
  };
  [[nodiscard]] std::optional<ServerIdRoute> server_id_route(std::int32_t target,
                                                             std::uint64_t generation);
  // Closes the session whose outbox refused a frame as over its budget (the outbox has
  // closed itself), as send_to_server_id does; nothing when it is gone or closed.
  void close_session_of_full_outbox(const LinkOutbox& outbox);
  // One frame for the directly linked server `server_id` alone, in an 8003 envelope from
  // `origin`, on its link of `generation` (synchronized), once that link is
  // kNewLinkSendHold old by the registry's clock. Never waits; the frame is consumed
  // whatever the answer.
  EnvelopedSend send_enveloped_to_server(std::int32_t server_id, std::uint64_t generation,
                                         std::int32_t origin, LinkFrame frame);
  // A frame of the farther server `origin` passed on towards `target` over its link of
  // `generation` (synchronized): always in an 8007 naming `origin`, so that `target`
  // takes it as that server's, also when `target` is the link's own peer.
  bool pass_on_to_server_id(std::int32_t target, std::uint64_t generation, std::int32_t origin,
                            const LinkFrame& frame);
  [[nodiscard]] std::optional<LinkBroadcastTargets>
  broadcast_targets(std::int32_t origin, std::span<const LinkFrame> frames) const;
  // The envelopes that flood `frames`, written here, from `origin` to every live session,
  // in frame order and each in its session's dialect form (prepare_link_frames_for_dialect):
  // a frame that dialect may not take (a ban naming an address, for an older peer) is left
  // out for that session alone. None, nothing to send, when an envelope would exceed the
  // link frame limit or a frame cannot be prepared for a live session's dialect.
  [[nodiscard]] std::optional<LinkFlood> flood_deliveries(std::int32_t origin,
                                                          std::span<const LinkFrame> frames) const;
  // Floods `frame` from `origin` to every live session, each in its dialect's form;
  // false, nothing sent, when an envelope would exceed the link frame limit or the
  // frame cannot be prepared for a live session's dialect.
  bool broadcast_per_dialect(std::int32_t origin, const LinkFrame& frame);
  [[nodiscard]] std::optional<std::vector<LinkDelivery>>
  broadcast_with_exclusions(std::int32_t origin, const LinkFrame& frame, std::string_view excluded,
                            LinkDialect source_dialect) const;
  [[nodiscard]] std::optional<std::vector<SynchronizedDelivery>>
  prepare_synchronized_delivery(std::span<const LinkFrame> frames,
                                std::span<const std::string> excluded) const;
  // A frame read from `source` that may have to travel on (rules in the .cpp).
  std::expected<LinkRelayPlan, LinkRelayCode> relay_received_frame(std::string_view source,
                                                                   std::uint64_t generation,
                                                                   const LinkFrame& frame,
                                                                   bool sync_rows);
  // An 8007 read from `source` for another server: queued unchanged on the link towards
  // `destination` when `source` is on the canonical route of `origin` and the other link
  // is synchronized and takes it; false, dropped, otherwise.
  bool relay_toward(std::string_view source, std::uint64_t generation, std::int32_t origin,
                    std::int32_t destination, const LinkFrame& frame);
  RoutedNoticeOutcome route_received_frame(std::string_view source, std::uint64_t generation,
                                           const LinkFrame& frame);
  std::size_t relay_backup_frames(std::int32_t origin, std::span<const LinkFrame> frames,
                                  std::optional<std::string_view> name, std::uint64_t generation);
  // A share query from `origin` (this server) in an 8003 envelope for every live link
  // whose peer is not stalled, and the servers reached over those links; none when no
  // link takes it or an envelope would exceed the link frame limit. Nothing is sent: the
  // caller hands the deliveries to send_or_hold.
  [[nodiscard]] std::optional<LinkQueryBroadcast> broadcast_query(std::int32_t origin,
                                                                  const LinkFrame& frame) const;
  // Whether the server `handle` can still answer a share query at `now`: not when the
  // registry does not know it or its link is gone; while the link is still coming up, yes;
  // once synchronized, yes for kLinkQuerySettle, afterwards only while the link's writer
  // keeps its outbox open and its peer is not stalled.
  [[nodiscard]] bool server_reachable(std::int32_t handle,
                                      std::chrono::steady_clock::time_point now) const;

  // ---- Synchronization commit (link_registry_commit.cpp) ------------------------------

  [[nodiscard]] std::optional<PendingTopologyPreparation>
  prepare_pending_topology(std::span<const std::string> names,
                           std::span<const PendingTopologyItem> items) const;
  bool merge_pending_topology(PendingTopologyPreparation preparation);

private:
  friend class LinkRegistryGuard;
  friend bool apply_server_removals(LinkRegistryGuard guard, std::uint64_t token,
                                    std::span<const PreparedDisconnect> removals);
  friend std::optional<std::vector<std::uint64_t>>
  commit_synchronization(LinkRegistryGuard guard, SyncCommitRequest request);

  LinkSession* live_session(std::string_view name, std::uint64_t generation);
  [[nodiscard]] std::chrono::steady_clock::time_point clock_now() const;
  // Queues on a synchronized session, closing it when its budget is exhausted.
  bool queue_now(const std::string& name, LinkSession& session, LinkFrame frame,
                 std::uint8_t flag);
  void hold(const std::string& name, LinkSession& session, LinkFrame frame, std::uint8_t flag);
  void close_session(LinkSession& session);
  void forget_server(std::string_view name);
  [[nodiscard]] std::optional<LinkFrame> envelope(std::int32_t origin,
                                                  const LinkFrame& inner) const;
  [[nodiscard]] std::optional<LinkFrame> convert_for(const LinkFrame& inner, LinkDialect from,
                                                     LinkDialect to) const;

  LinkRegistryConfig config_;
  LinkRegistryClock clock_;
  std::uint64_t changes_ = 0;
  LinkTopology topology_;
  std::map<std::string, LinkReservation, std::less<>> reservations_;
  std::map<std::string, LinkSession, std::less<>> sessions_;
  std::map<std::string, LinkServerStatus, std::less<>> statuses_;
};

// The registry behind its mutex. Thread-safe.
class SharedLinkRegistry {
public:
  explicit SharedLinkRegistry(LinkRegistryConfig config);
  SharedLinkRegistry(const SharedLinkRegistry&) = delete;
  SharedLinkRegistry& operator=(const SharedLinkRegistry&) = delete;
  // Rings the watchers a last time: they look, find the registry gone and end.
  ~SharedLinkRegistry();
  [[nodiscard]] LinkRegistryGuard lock();
  // Rings `bell` after every hold that changed the registry, for as long as the bell
  // lives (held weakly).
  void watch_changes(const std::shared_ptr<WakeBell>& bell);
  // Marks `sessions` (held weakly) as announcing its logins to the links once the first
  // link session is opened, by the hold that opens it: before the link takes its
  // snapshot of the users (SessionRegistry::note_announcement_peers). At once when there
  // is one already.
  void announce_logins_to(std::weak_ptr<SessionRegistry> sessions);
  // send_to_server_id without taking the lock while nothing in the registry changed since
  // the calling thread last found the same route: the route (the outbox, the 8007 or
  // not) is kept per thread with the registry's change count it was found at, and a hold
  // that changed the registry publishes the new count as it ends. A send that meets a
  // change still in progress is ordered before that hold; one to an outbox the hold has
  // closed is refused by the outbox. The link's every sender pays no lock but the
  // outbox's own.
  bool send_to_server_id(std::int32_t target, std::uint64_t generation, std::int32_t source,
                         LinkFrame frame);

private:
  friend class LinkRegistryGuard;
  void ring_watchers();
  void note_announcement_peers(); // under the mutex


  std::mutex mutex_;
  // Tells this registry's routes apart from another's kept by the same thread.
  const std::uint64_t instance_;
  // The registry's change count as the last hold that changed it left it.
  std::atomic<std::uint64_t> published_changes_{0};
  LinkRegistry registry_;
  std::uint64_t holds_ = 0;
  std::vector<std::weak_ptr<WakeBell>> watchers_;
  std::weak_ptr<SessionRegistry> announced_to_;
  bool announcement_peers_noted_ = false;
};

// One hold of the registry's mutex; `token` names this hold for prepared changes.
class LinkRegistryGuard {
public:
  LinkRegistryGuard(LinkRegistryGuard&& other) noexcept
      : lock_(std::move(other.lock_)), shared_(other.shared_), registry_(other.registry_),
        token_(other.token_), changes_at_lock_(other.changes_at_lock_) {}
  LinkRegistryGuard& operator=(LinkRegistryGuard&& other) noexcept;
  // Rings the registry's watchers when this hold changed it, then releases the lock.
  ~LinkRegistryGuard();

  [[nodiscard]] LinkRegistry* operator->() noexcept { return registry_; }
  [[nodiscard]] LinkRegistry& operator*() noexcept { return *registry_; }
  [[nodiscard]] std::uint64_t token() const noexcept { return token_; }

private:
  friend class SharedLinkRegistry;
  LinkRegistryGuard(std::unique_lock<std::mutex> lock, SharedLinkRegistry* shared,
                    LinkRegistry* registry, std::uint64_t token)
      : lock_(std::move(lock)), shared_(shared), registry_(registry), token_(token),
        changes_at_lock_(registry->changes()) {}
  void finish() noexcept;

  std::unique_lock<std::mutex> lock_;
  SharedLinkRegistry* shared_;
  LinkRegistry* registry_;
  std::uint64_t token_;
  std::uint64_t changes_at_lock_;
};

// Closes the listed sessions and removes their servers from the topology, all or
// nothing: false, nothing changed, when `token` is not this guard's or an item's
// session is missing, has another generation or is closed. Releases the lock.
bool apply_server_removals(LinkRegistryGuard guard, std::uint64_t token,
                           std::span<const PreparedDisconnect> removals);

// Ends the sync of `request.server_name`: installs the new topology, releases the
// listed reservations, closes the displaced sessions, dispatches the pending entries the
// events name (in event order), then flushes the held frames and marks the session
// synchronized. Answers the displaced sessions' generations; none, nothing changed,
// when the request was not prepared under this guard or does not fit the registry.
// Releases the lock.
std::optional<std::vector<std::uint64_t>> commit_synchronization(LinkRegistryGuard guard,
                                                                 SyncCommitRequest request);

} // namespace kestrum
