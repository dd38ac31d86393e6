/*
 * Runs the record of server links through its life cycle and puts it behind a lock with change
 * tracking. A peer name is reserved by a dial or a checked login, then a session is opened and
 * stepped forward, each step requiring the state before it and the caller's generation. Operations
 * that may change watched state raise a count. When a hold ends, its guard compares that count
 * with the one at its start and, if they differ, publishes the new count and rings the watchers.
 * The lock-free send path relies on that published count to know whether the route kept by the
 * calling thread still holds.
 */
#include "links/registry/link_registry.hpp"

#include <algorithm>

#include "async/wake_bell.hpp"
#include "encoding/ascii_case.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

// The lock keeps the optional's flag and its time together, so a reader on another thread does not
// see half of a write.
void LinkActivitySlot::store(std::optional<std::chrono::steady_clock::time_point> instant) {
  const std::scoped_lock lock(mutex_);
  instant_ = instant;
}

std::optional<std::chrono::steady_clock::time_point> LinkActivitySlot::load() const {
  const std::scoped_lock lock(mutex_);
  return instant_;
}

LinkRegistry::LinkRegistry(LinkRegistryConfig config) : config_(std::move(config)) {}

std::chrono::steady_clock::time_point LinkRegistry::clock_now() const {
  // Calling an empty std::function throws, hence the test before the call.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The pointer leads into a map node: inserting other names does not move it, but open_session
// overwrites a closed entry in place, so do not keep it past the hold.
const LinkSession* LinkRegistry::session(std::string_view name) const {
  const auto found = sessions_.find(name);
  return found == sessions_.end() ? nullptr : &found->second;
}

const LinkReservation* LinkRegistry::reservation(std::string_view name) const {
  const auto found = reservations_.find(name);
  return found == reservations_.end() ? nullptr : &found->second;
}

// Compares the generation alone: a closed session still in the map is returned too, so callers for
// whom the state matters test it themselves.
LinkSession* LinkRegistry::live_session(std::string_view name, std::uint64_t generation) {
  const auto found = sessions_.find(name);
  if (found == sessions_.end() || found->second.generation != generation) {
    return nullptr;
  }
  return &found->second;
}

bool LinkRegistry::may_link(std::string_view name) const {
  if (!topology_.neighbours().contains(std::string(name)) || topology_.is_behind_some_link(name) ||
      reservations_.contains(name)) {
    return false;
  }
  const LinkSession* existing = session(name);
  return existing == nullptr || existing->state == LinkSessionState::Closed;
}

bool LinkRegistry::reserve_outbound(std::string_view name, std::uint64_t generation) {
  // Counted before the check, so a refused attempt also makes the hold ring the watchers.
  ++changes_;
  if (!may_link(name)) {
    return false;
  }
  // An outbound dial has no announcement and keeps peer id 0. The final false marks it as not
  // inbound, which is what lets reserve_inbound take it out.
  reservations_.emplace(std::string(name), LinkReservation{std::nullopt, 0, generation, false});
  return true;
}

void LinkRegistry::cancel_reservation(std::string_view name, std::uint64_t generation) {
  ++changes_;
  const auto found = reservations_.find(name);
  // A late cancel must not remove a newer reservation of the same name: with generation 7 stored,
  // a cancel for 6 leaves it in place.
  if (found != reservations_.end() && found->second.generation == generation) {
    reservations_.erase(found);
  }
}

bool LinkRegistry::reserve_inbound(const InboundLinkLogin& login) {
  ++changes_;
  const std::string& name = login.server_name;
  const std::int32_t own = config_.own_server_id;
  // Crossed dials: the server with the smaller id yields its own dial, kept aside so a
  // login that fails below gives it back.
  std::optional<LinkReservation> yielded;
  const auto dial = reservations_.find(name);
  // With own id 3 and peer id 5 the dial is taken out and the login can go on. With own id 5 and
  // peer id 3 it stays, and may_link below refuses the login because the name is reserved. An
  // inbound reservation is not yielded.
  if (own < login.peer_server_id && dial != reservations_.end() && !dial->second.inbound) {
    // Moved out before the erase destroys it; the erase has to come before may_link, which refuses
    // any reserved name.
    yielded = std::move(dial->second);
    reservations_.erase(dial);
  }
  // The checks run in a lambda called on the spot, so each early return leads to the one place
  // below that restores the yielded dial.
  const auto accepted = [&] {
    if (!may_link(name)) {
      return false;
    }
    // A pinned name must log in with exactly its pinned id. Without a pin, the peer's id may be
    // unrouted or already routed over this name, but not over another link.
    const auto pinned = topology_.pinned_ids().find(name);
    if (pinned != topology_.pinned_ids().end()) {
      if (pinned->second != login.peer_server_id) {
        return false;
      }
    } else if (const std::string* route = topology_.route_of(login.peer_server_id);
               route != nullptr && *route != name) {
      return false;
    }
    if (!topology_.check_login_names(name, login.console_names)) {
      return false;
    }
    // No announced id may be this server's own or be reached over another link. If id 9 is routed
    // over B, a login from A announcing 9 is refused. An empty list passes.
    return std::ranges::all_of(login.announced_ids, [&](std::int32_t id) {
      const std::string* route = topology_.route_of(id);
      return id != own && (route == nullptr || *route == name);
    });
  }();
  if (!accepted) {
    // The name is free for the emplace: the dial was erased above and nothing has been inserted
    // since.
    if (yielded) {
      reservations_.emplace(name, std::move(*yielded));
    }
    return false;
  }
  reservations_.emplace(name, LinkReservation{LinkAnnouncement{login.announced_ids,
                                                               login.console_names},
                                              login.peer_server_id, login.generation, true});
  return true;
}

bool LinkRegistry::open_session(std::string_view name, LinkSessionStart start) {
  ++changes_;
  const auto found = sessions_.find(name);
  if (found != sessions_.end() && found->second.state != LinkSessionState::Closed) {
    return false;
  }
  // Built fresh, so held frames, the stalled mark and the synchronization time of a closed
  // predecessor do not carry over. The state starts as Registered by default, and the publisher is
  // not called for it.
  LinkSession created;
  created.generation = start.generation;
  created.publish = std::move(start.publish);
  created.outbox = std::move(start.outbox);
  created.dialect = start.dialect;
  created.activity = std::move(start.activity);
  created.opened_at = clock_now();
  sessions_.insert_or_assign(std::string(name), std::move(created));
  return true;
}

namespace {

// Takes null so that callers can pass the result of live_session straight in. Since the state must
// equal `from`, no step can be skipped: begin_sync on a Registered session changes nothing and
// answers false. The new state is stored before it is published.
bool step_state(LinkSession* session, LinkSessionState from, LinkSessionState to) {
  if (session == nullptr || session->state != from) {
    return false;
  }
  session->state = to;
  if (session->publish) {
    session->publish(to);
  }
  return true;
}

} // namespace

bool LinkRegistry::begin_handshake(std::string_view name, std::uint64_t generation) {
  ++changes_;
  return step_state(live_session(name, generation), LinkSessionState::Registered,
                    LinkSessionState::Handshaking);
}

bool LinkRegistry::begin_sync(std::string_view name, std::uint64_t generation) {
  ++changes_;
  return step_state(live_session(name, generation), LinkSessionState::Handshaking,
                    LinkSessionState::Syncing);
}

bool LinkRegistry::allow_backup_relay(std::string_view name, std::uint64_t generation) {
  ++changes_;
  LinkSession* found = live_session(name, generation);
  if (found == nullptr) {
    return false;
  }
  found->backup_relay = true;
  return true;
}

bool LinkRegistry::set_account_carry(std::string_view name, std::uint64_t generation,
                                     LinkLiveAccounts carry) {
  LinkSession* found = live_session(name, generation);
  if (found == nullptr) {
    return false;
  }
  found->accounts = carry;
  return true;
}

bool LinkRegistry::backup_relay_available(std::int32_t server_id) const {
  const std::string* route = topology_.route_of(server_id);
  const LinkSession* found = route == nullptr ? nullptr : session(*route);
  return found != nullptr && found->backup_relay && found->dialect == LinkDialect::Kestrum;
}

bool LinkRegistry::link_established(std::string_view name, std::uint64_t generation) const {
  const LinkSession* found = session(name);
  return found != nullptr && found->generation == generation &&
         found->state == LinkSessionState::Synchronized;
}

bool LinkRegistry::on_canonical_route(std::string_view name, std::uint64_t generation,
                                      std::int32_t origin) const {
  const std::string* route = topology_.route_of(origin);
  return link_established(name, generation) && route != nullptr && *route == name;
}

// Walks the routed ids and answers the first that the topology calls the peer's own. It answers
// while the link is still syncing as well, unlike link_established.
std::optional<std::int32_t> LinkRegistry::direct_server_id(std::string_view name,
                                                           std::uint64_t generation) const {
  const LinkSession* found = session(name);
  if (found == nullptr || found->generation != generation ||
      (found->state != LinkSessionState::Syncing &&
       found->state != LinkSessionState::Synchronized)) {
    return std::nullopt;
  }
  for (const auto& [id, next_hop] : topology_.id_routes()) {
    if (topology_.is_own_id_of(name, id)) {
      return id;
    }
  }
  return std::nullopt;
}

// The id may belong to a server farther away; what is tested is the session of the neighbour its
// route goes through.
bool LinkRegistry::link_synchronized(std::int32_t server_id, std::uint64_t generation) const {
  const std::string* route = topology_.route_of(server_id);
  const LinkSession* found = route == nullptr ? nullptr : session(*route);
  return found != nullptr && found->generation == generation &&
         found->state == LinkSessionState::Synchronized;
}

bool LinkRegistry::query_gate_refuses(std::int32_t server_id, std::uint64_t generation,
                                      std::chrono::steady_clock::time_point now) const {
  const std::string* route = topology_.route_of(server_id);
  const LinkSession* found = route == nullptr ? nullptr : session(*route);
  // The test for synchronized_at must come before its dereference. A link synchronized 30 s ago is
  // refused; at exactly 60 s the difference is no longer below kLinkQuerySettle and the busy
  // marker decides.
  if (found == nullptr || found->generation != generation ||
      found->state != LinkSessionState::Synchronized || !found->synchronized_at ||
      now - *found->synchronized_at < kLinkQuerySettle) {
    return true;
  }
  return found->query_busy;
}

bool LinkRegistry::server_reachable(std::int32_t handle,
                                    std::chrono::steady_clock::time_point now) const {
  const std::string* route = topology_.route_of(handle);
  const LinkSession* found = route == nullptr ? nullptr : session(*route);
  if (found == nullptr || found->state == LinkSessionState::Closed) {
    return false;
  }
  // In the settling time the answer is yes without a look at the outbox: 30 s after
  // synchronization even a stalled link counts as reachable, from 60 s on it does not.
  if (found->state != LinkSessionState::Synchronized || !found->synchronized_at ||
      now - *found->synchronized_at < kLinkQuerySettle) {
    return true;
  }
  // The writer closes the outbox when it can no longer write to the peer; a stalled peer
  // answers nothing it was sent until it is heard again.
  return found->outbox && !found->outbox->closed() && !found->stalled;
}

// Touches the topology alone; the callers here close the session themselves right afterwards.
void LinkRegistry::forget_server(std::string_view name) {
  ++changes_;
  topology_.remove_server(name);
  topology_.forget_server_id(name);
  topology_.remove_link_routes(name);
}

// The entry stays in the map with its generation, marked Closed. Closing it again gives back no
// budget twice, because the outbox pointer is null by then.
void LinkRegistry::close_session(LinkSession& session) {
  ++changes_;
  session.state = LinkSessionState::Closed;
  if (session.publish) {
    session.publish(LinkSessionState::Closed);
  }
  if (session.outbox) {
    // Held frames were counted against the link's budget, so the sum of their costs is returned
    // while the outbox is still at hand and the frames are not yet cleared.
    std::size_t held = 0;
    for (const HeldLinkFrame& frame : session.held) {
      held += link_queue_cost(frame.frame);
    }
    session.outbox->release_held(held);
    session.outbox->close();
    // Drops this session's reference only. Others that share the outbox, such as a route kept by a
    // sending thread, still have a valid object, now closed.
    session.outbox.reset();
  }
  session.pending.clear();
  session.held.clear();
}

bool LinkRegistry::abort_link(std::string_view name, std::uint64_t generation) {
  ++changes_;
  // Runs whatever the session's state, so the reservation can be gone even when the answer is
  // false.
  cancel_reservation(name, generation);
  LinkSession* found = live_session(name, generation);
  // A session that is already syncing or synchronized is left alone.
  if (found == nullptr || (found->state != LinkSessionState::Registered &&
                           found->state != LinkSessionState::Handshaking)) {
    return false;
  }
  // Changes the topology and not the session map, so `found` stays valid for the close.
  forget_server(name);
  close_session(*found);
  return true;
}

std::uint64_t LinkRegistry::activity_millis(std::string_view name) const {
  const LinkSession* found = session(name);
  if (found == nullptr || !found->activity) {
    return 0;
  }
  // Loaded once into a local: a second load could see a different value, even none, after the
  // test.
  const auto instant = found->activity->load();
  if (!instant) {
    return 0;
  }
  const auto elapsed = std::chrono::steady_clock::now() - *instant;
  // A stored time ahead of the clock would give a negative count, and -1 cast to unsigned would
  // read as 18446744073709551615; the maximum turns it into 0.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

bool LinkRegistry::mark_link_stalled(std::string_view name, std::uint64_t generation, bool stalled,
                                     std::string_view host, std::chrono::seconds silent) {
  LinkSession* found = live_session(name, generation);
  // Repeating the mark a session already has stops here, before the change is counted, so a
  // periodic caller neither rings the watchers nor repeats the notice.
  if (found == nullptr || found->state != LinkSessionState::Synchronized || found->stalled == stalled) {
    return false;
  }
  ++changes_;
  found->stalled = stalled;
  const LinkNotice notice = render_link_answer_notice(host, stalled, silent, config_.notices);
  (void)deliver_operator_notice(config_.notices, notice.text, kLinkNoticeMode, notice.fields);
  return true;
}

bool LinkRegistry::link_stalled(std::string_view name) const {
  const LinkSession* found = session(name);
  // The state is tested too because close_session leaves the stalled mark as it was.
  return found != nullptr && found->state != LinkSessionState::Closed && found->stalled;
}

void LinkRegistry::publish_link_topology_event(const LinkTopologyEvent& event) {
  ++changes_;
  // An event kind without a status leaves the host's last one standing. The key is lower-cased
  // here and in server_status, so Host.A and host.a share one entry.
  if (const auto status = link_topology_event_status(event.kind)) {
    statuses_.insert_or_assign(encoding::ascii_lowercase(event.host), *status);
  }
  if (auto notice = render_link_topology_notice(event, config_.notices)) {
    (void)deliver_operator_notice(config_.notices, notice->text, kLinkNoticeMode,
                                  std::move(notice->fields));
  }
}

void LinkRegistry::publish_link_event_notice(std::string_view host, const LinkEvent& event) {
  ++changes_;
  // Status and notice are decided separately: an event may set one, both or neither.
  if (const auto status = link_event_status(event.kind)) {
    statuses_.insert_or_assign(encoding::ascii_lowercase(host), *status);
  }
  if (auto notice = render_link_event_notice(host, event, config_.notices)) {
    (void)deliver_operator_notice(config_.notices, notice->text, kLinkNoticeMode,
                                  std::move(notice->fields));
  }
}

std::size_t LinkRegistry::deliver_relayed_server_notice(std::uint8_t category,
                                                        std::string_view text) {
  return deliver_operator_notice(config_.notices, text, relayed_notice_mode(category),
                                 std::nullopt);
}

std::optional<LinkServerStatus> LinkRegistry::server_status(std::string_view host) const {
  const auto found = statuses_.find(encoding::ascii_lowercase(host));
  return found == statuses_.end() ? std::nullopt : std::optional(found->second);
}

namespace {

// Atomic because registries may be built on several threads. Numbers start at 1, and unlike an
// address a number is not taken again by a later registry.
std::atomic<std::uint64_t> registry_instances{0};

// The route the calling thread found last, with the registry (by instance) and its
// change count at that moment.
struct KeptServerIdRoute {
  // 0 matches no registry, so a fresh or reset entry always leads to a lookup.
  std::uint64_t instance = 0;
  std::uint64_t changes = 0;
  std::int32_t target = 0;
  std::uint64_t generation = 0;
  // Kept with the route so that wrapping a relayed frame needs no lock either.
  std::size_t frame_limit = 0;
  LinkRegistry::ServerIdRoute route;
};

// One route per thread, for all registries and targets: a thread alternating between two targets
// looks up each time. The entry shares ownership of the outbox until it is replaced.
thread_local KeptServerIdRoute kept_route;

} // namespace

SharedLinkRegistry::SharedLinkRegistry(LinkRegistryConfig config)
    : instance_(++registry_instances), registry_(std::move(config)) {}

SharedLinkRegistry::~SharedLinkRegistry() { ring_watchers(); }

bool SharedLinkRegistry::send_to_server_id(std::int32_t target, std::uint64_t generation,
                                           std::int32_t source, LinkFrame frame) {
  KeptServerIdRoute& kept = kept_route;
  // The acquire load pairs with the release store in LinkRegistryGuard::finish. A route found at
  // count 41 serves until a hold publishes another count, say 42; then it is looked up again.
  if (kept.instance != instance_ || kept.target != target || kept.generation != generation ||
      kept.changes != published_changes_.load(std::memory_order_acquire)) {
    // This guard must end with the block: the mutex is not recursive, and the branch for a full
    // outbox below locks it again.
    LinkRegistryGuard guard = lock();
    std::optional<LinkRegistry::ServerIdRoute> found = guard->server_id_route(target, generation);
    if (!found) {
      // Resetting also lets go of the outbox of the route kept before.
      kept = {};
      return false;
    }
    // The count is read under the same hold as the route, so the two belong together.
    kept = KeptServerIdRoute{instance_, guard->changes(), target, generation,
                             guard->link_frame_limit(), std::move(*found)};
  }
  if (kept.route.relayed) {
    auto relayed = protocol::encode_relayed_frame(target, source, frame, kept.frame_limit);
    if (!relayed) {
      return false;
    }
    frame = std::move(*relayed);
  }
  // The reference stays good because the thread's kept route owns a share of the outbox.
  LinkOutbox& outbox = *kept.route.outbox;
  const LinkPush pushed = outbox.push(std::move(frame), 0);
  if (pushed == LinkPush::Full) {
    // The temporary guard lives to the end of this statement, so the watchers are rung after the
    // session has been closed.
    lock()->close_session_of_full_outbox(outbox);
  }
  return pushed == LinkPush::Queued;
}

LinkRegistryGuard SharedLinkRegistry::lock() {
  std::unique_lock lock(mutex_);
  // Raised under the mutex, so no two holds of this registry share a token.
  const std::uint64_t token = ++holds_;
  return LinkRegistryGuard(std::move(lock), this, &registry_, token);
}

void SharedLinkRegistry::watch_changes(const std::shared_ptr<WakeBell>& bell) {
  const std::scoped_lock lock(mutex_);
  // Expired watchers are removed here alone; ring_watchers just skips them. Registering does not
  // ring the bell, so a new watcher has to take its first look itself.
  std::erase_if(watchers_, [](const std::weak_ptr<WakeBell>& watcher) { return watcher.expired(); });
  watchers_.push_back(bell);
}

void SharedLinkRegistry::announce_logins_to(std::weak_ptr<SessionRegistry> sessions) {
  const std::scoped_lock lock(mutex_);
  announced_to_ = std::move(sessions);
  // Cleared because the new session registry has not been told yet, whatever the previous one was.
  announcement_peers_noted_ = false;
  note_announcement_peers();
}

void SharedLinkRegistry::note_announcement_peers() {
  // An entry of a closed session counts here as well. If the session registry has expired, the
  // flag stays unset and the next hold with a change tries again.
  if (announcement_peers_noted_ || registry_.sessions().empty()) {
    return;
  }
  if (const std::shared_ptr<SessionRegistry> sessions = announced_to_.lock()) {
    sessions->note_announcement_peers();
    announcement_peers_noted_ = true;
  }
}

void SharedLinkRegistry::ring_watchers() {
  for (const std::weak_ptr<WakeBell>& watcher : watchers_) {
    // The shared pointer keeps the bell alive while it rings.
    if (const std::shared_ptr<WakeBell> bell = watcher.lock()) {
      bell->ring(); // never waits: it at most posts the waiter's resumption
    }
  }
}

void LinkRegistryGuard::finish() noexcept {
  // A guard that was moved from no longer owns the lock and does nothing here. One operation may
  // raise the count several times, as abort_link does; just the difference matters.
  if (lock_.owns_lock() && shared_ != nullptr && registry_->changes() != changes_at_lock_) {
    // Published before the bells ring, so a woken task that sends does not match its kept route
    // against the old count.
    shared_->published_changes_.store(registry_->changes(), std::memory_order_release);
    shared_->note_announcement_peers();
    shared_->ring_watchers();
  }
}

LinkRegistryGuard::~LinkRegistryGuard() { finish(); }

LinkRegistryGuard& LinkRegistryGuard::operator=(LinkRegistryGuard&& other) noexcept {
  if (this != &other) {
    // The old hold must be finished first: assigning lock_ releases its mutex, and the fields that
    // finish reads are overwritten after that.
    finish();
    lock_ = std::move(other.lock_);
    shared_ = other.shared_;
    registry_ = other.registry_;
    token_ = other.token_;
    // Taken over and not read anew, so changes made before the move still ring the watchers when
    // this guard ends.
    changes_at_lock_ = other.changes_at_lock_;
  }
  return *this;
}

bool apply_server_removals(LinkRegistryGuard guard, std::uint64_t token,
                           std::span<const PreparedDisconnect> removals) {
  LinkRegistry& registry = *guard;
  if (token != guard.token()) {
    return false;
  }
  // The whole list is checked before anything is changed, so a bad last item cannot leave the
  // earlier ones removed. An empty list answers true and changes nothing.
  for (const PreparedDisconnect& item : removals) {
    const LinkSession* found = registry.session(item.server_name);
    if (found == nullptr || found->generation != item.generation ||
        found->state == LinkSessionState::Closed) {
      return false;
    }
  }
  for (const PreparedDisconnect& item : removals) {
    LinkSession* found = registry.live_session(item.server_name, item.generation);
    // Validated above under the same hold.
    if (found == nullptr) {
      return false; // "prepared disconnect session": unreachable
    }
    registry.forget_server(item.server_name);
    registry.close_session(*found);
  }
  return true;
}

} // namespace kestrum
