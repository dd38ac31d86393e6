#pragma once

// SessionRegistry: the server's one record of who is online.
//
// It knows every terminal (one client connection) of every logged-in user and every
// nickname that a login in progress has reserved, how each session is reached (its
// outgoing queue and its close signal) and the per-session facts that commands,
// notices, links and the administration views read. One registry exists per OpenNap
// service; every task holds it through a shared_ptr.
//
// Admission. A login reserves its nickname (`reserve`: an entry without a record, keyed
// by the username key and the new SessionId) and, once every login check has passed,
// commits it (`commit`), which checks the per-address connection limit, the new-login
// rate limit and the multi-login rule once more. Between the two steps the nickname is
// unavailable to every other login.
//
// Publication. Operations that change what other tasks see append pending events under
// the registry lock; after releasing it, one dispatcher at a time applies them to a new
// published session directory, and the changing operation waits until its revision is
// published before it returns.
//
// Lookups, recipient lists and listings take the registry lock once, copy what they
// return (session_views.hpp) and release it; live share figures are asked of the share
// catalogue afterwards, in one batch per call. Listings that page through everyone
// online read the published directory, never the registry's maps.
//
// Locks, outermost first: lifecycle lock, membership lock, registry lock, sink lock. No
// operation takes an earlier lock while holding a later one, and none holds a lock across
// an await, input or output: lookups copy what they need into owned values (see
// session_views.hpp) and release the lock before calling the share catalogue. The
// registry lock is a ReadMostlyMutex (async/read_mostly_mutex.hpp): the lookups take it to
// read, so the event loops' lookups never wait for each other, and every change takes it
// whole; the other locks are std::mutex. A holder that fails releases them as usual, so
// the LockPoisoned error of the design never occurs and operations whose only error it
// was return plain values.
//
// Keys. Operations that take a nickname fold it into its username key (`nick_key`);
// operations that take a username key use it as given. Operations that take a
// SessionHandle treat an entry with the same id and another generation as absent.
//
// Every public operation is thread-safe and may be called from any task or thread.
//
// New questions. The registry already answers too many callers' questions: a new query
// goes into a narrow view for its caller's purpose, a small header the caller includes
// instead of this one, which reads the registry under its lock without copying its state
// (the model: private_message_sessions.hpp, what a private message asks). Its caller's
// existing queries may move there with it.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/read_mostly_mutex.hpp"
#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "persistence/access/connection_limits.hpp"
#include "persistence/database/database.hpp"
#include "protocol/shares/transfer_status.hpp"
#include "registry/registry_state.hpp"
#include "registry/seeded_hash.hpp"
#include "registry/session_changes.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_lifecycle_sink.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry_error.hpp"
#include "registry/session_removal_hook.hpp"
#include "registry/session_views.hpp"
#include "registry/share_count_source.hpp"
#include "registry/transfer_directory.hpp"

namespace kestrum {

struct ChatFloodSettings; // settings/live_settings_cells.hpp

// The registry's two clocks, behind an interface so tests can move time.
class SessionRegistryClock {
public:
  virtual ~SessionRegistryClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Unix time in seconds; 0 when the system clock is before 1970.
  [[nodiscard]] virtual std::uint64_t unix_seconds() const = 0;
};

// The process's steady clock and system clock.
[[nodiscard]] std::shared_ptr<const SessionRegistryClock> system_session_registry_clock();

// A cell filled at most once (the service start's hooks). Reading it takes no lock; the
// object lives as long as the cell.
template <class T>
class WriteOnceCell {
public:
  // False, dropping `value`, when the cell is already filled.
  bool install(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (owner_ || !value) {
      return false;
    }
    owner_ = std::move(value);
    fast_.store(owner_.get(), std::memory_order_release);
    return true;
  }
  [[nodiscard]] T* get() const noexcept { return fast_.load(std::memory_order_acquire); }

private:
  std::mutex mutex_;
  std::shared_ptr<T> owner_;
  std::atomic<T*> fast_{nullptr};
};

// The new-login rate mode of a commit.
inline constexpr std::uint8_t kRateModeCounted = 0;    // counted, never refused
inline constexpr std::uint8_t kRateModeEnforced = 1;   // bit 0: refused over the limit
inline constexpr std::uint8_t kRateModeNotLimited = 2; // no limit configured, not counted

// Which limits apply to one login.
struct AdmissionLimits {
  std::optional<std::uint64_t> per_address_limit{};
  std::uint16_t login_rate_limit = 0;
  std::uint8_t rate_mode = kRateModeNotLimited;

  friend bool operator==(const AdmissionLimits&, const AdmissionLimits&) = default;
};

// The limits of a login from the live connection limits: the per-address limit applies
// when it is not 0, the user is below Moderator, the address (an IPv4-mapped address
// judged as IPv4) is not on a local network and the login is not exempt; the rate mode
// is not-limited when no rate is configured, enforced for a non-exempt login below
// Moderator, and counted otherwise.
[[nodiscard]] AdmissionLimits login_admission_limits(const ConnectionLimits& limits,
                                                     UserLevel level, const IpAddress& address,
                                                     bool exempt) noexcept;

// The LifecycleSnapshot of a committed entry as it stands, before enrichment; set
// `flood_muzzle_running` when a flood muzzle of a live terminal of the user still runs.
// Called by the registry under its lock.
// A Console-level entry's login text is `console_credential`.
[[nodiscard]] LifecycleSnapshot lifecycle_snapshot_of(const SessionEntry& entry,
                                                      bool flood_muzzle_running,
                                                      std::string_view console_credential);

// What a login hands the registry to commit its reservation.
struct CommitRequest {
  SessionHandle handle;
  BudgetedSender outbox;
  CloseSignalSender control;
  SessionIdentity identity; // its name must fold to the reserved username key
  std::optional<std::string> login_secret;
  IpAddress address;
  std::optional<XkpHashState> xkp_hash_state;
  bool xkp_9274_on = false;
  bool xkp_9320_on = false;
  std::shared_ptr<XkpPunchTable> xkp_punch_table;
  std::uint8_t xkp_login_flag = 0;
  AdmissionLimits limits; // the console session passes none
  // The connection's ports and the whois notice mode, written with the record.
  std::uint16_t connecting_port = 0; // the client's own TCP port
  std::uint16_t local_port = 0;      // the server port the client connected to
  TransportKind transport = TransportKind::Plain;
  bool whois_notice_off = false;
  // Where the commit leaves the wait for the login's announcement (LoginAnnounced) when
  // one may go beyond this server (note_announcement_peers); left empty when none can,
  // and null when nobody waits. Its sender goes with the login to the lifecycle sink.
  std::optional<OneShotReceiver<LoginAnnounced>>* announcement = nullptr;
};

// One local terminal that a link collision evicts.
struct CollisionTerminal {
  std::string username_key;
  SessionHandle handle;
  std::optional<std::string> sorted_key;    // committed entries only
  std::optional<CloseSignalSender> control; // committed entries only
};

// What a link collision tells the terminals of the users it names whose names go to a
// login of the same user on a linked server: a final notice, one frame per text
// encoding (0 CP932, 1 UTF-8), queued in place of the close signal (it ends the session
// once written; a terminal whose outbox cannot take it is closed like the others). Their
// ended events say they gave the name up (SessionLogoutEvent::yielded).
struct CollisionFarewell {
  std::vector<std::string> username_keys;
  std::array<std::optional<protocol::SharedBytes>, 2> notice{};
};

// One account whose totals the collision hands to the linked server.
struct CollisionAccount {
  AccountRef account{};
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;
};

class SessionRegistry;

// What the first step of a removal takes out of the entry (session_registry_end.hpp).
struct RemovalRecord;

// One removal waiting in the cleanup retry worker's map.
struct CleanupRetryEntry {
  std::chrono::nanoseconds delay{};                // the undithered back-off delay
  std::chrono::steady_clock::time_point due;       // the registry clock's monotonic time
  bool emit_event = true;                          // reserve capacity and send the ended event
};

// The wake queue of the cleanup retry worker (session_cleanup_retry.cpp).
class CleanupWakeQueue;

// A prepared link collision: holds the registry's membership and registry locks from
// `prepare_link_collisions` until it is committed (`apply_link_collisions` or
// `commit_link_collisions`) or dropped (which only releases the locks). Until it is
// committed nothing else can change the registry, so its holder must not call into the
// registry except to commit it. A committed guard holds no lock, only what the evicted
// terminals' totals settlement needs (`settle_link_collisions`). Move-only.
class LinkCollisionGuard {
public:
  LinkCollisionGuard(LinkCollisionGuard&&) noexcept;
  LinkCollisionGuard& operator=(LinkCollisionGuard&&) noexcept;
  LinkCollisionGuard(const LinkCollisionGuard&) = delete;
  LinkCollisionGuard& operator=(const LinkCollisionGuard&) = delete;
  ~LinkCollisionGuard();

  [[nodiscard]] const std::vector<CollisionTerminal>& terminals() const noexcept {
    return terminals_;
  }
  [[nodiscard]] const std::vector<CollisionAccount>& accounts() const noexcept { return accounts_; }

private:
  friend class SessionRegistry;
  LinkCollisionGuard();

  SessionRegistry* registry_ = nullptr;
  std::vector<CollisionTerminal> terminals_;
  std::vector<CollisionAccount> accounts_;
  // One per terminal, in the same order: what ending that terminal would settle and
  // send, and whether it is its user's last committed terminal.
  std::vector<RemovalRecord> removals_;
  std::vector<bool> ends_user_;
  std::vector<bool> yielding_; // per terminal: its user is one of the farewell's
  CollisionFarewell farewell_;
  bool committed_ = false;
  PublishedSessionDirectory directory_; // without the rows of `terminals_`
  // Released in reverse order: the registry lock first.
  std::unique_lock<std::mutex> membership_lock_;
  std::unique_lock<ReadMostlyMutex> registry_lock_;
};

class SessionRegistry : public std::enable_shared_from_this<SessionRegistry> {
public:
  // Empty maps (each hash map with its own random seed); the login-rate window starts
  // now; generation, revision and published revision start at 1; no hooks installed.
  // Without a Database the registry keeps no transfer totals.
  explicit SessionRegistry(
      std::optional<Database> database = std::nullopt,
      std::shared_ptr<const SessionRegistryClock> clock = system_session_registry_clock());
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;
  // Stops the cleanup retry worker (without joining when called on the worker itself).
  ~SessionRegistry();

  // ---- Model and hooks -------------------------------------------------------------

  [[nodiscard]] const std::optional<Database>& database() const noexcept { return database_; }

  // The lifecycle lock: the login holds it around its nickname resolution and
  // reservation; the commit and the session end take it themselves.
  [[nodiscard]] std::unique_lock<std::mutex> lock_lifecycle() {
    return std::unique_lock(*lifecycle_mutex_);
  }
  // The same lock, for the user directory that the service start builds.
  [[nodiscard]] const std::shared_ptr<std::mutex>& lifecycle_mutex() const noexcept {
    return lifecycle_mutex_;
  }

  // Fill the write-once cells; false (the offered object dropped) when already filled.
  bool install_share_count_source(std::shared_ptr<ShareCountSource> source);
  bool install_transfer_directory(std::shared_ptr<TransferDirectory> directory);
  // The hook told of every removed entry (session_removal_hook.hpp); installs once, and
  // a second hook is refused (false) and released.
  bool set_removal_hook(std::shared_ptr<SessionRemovalHook> hook);
  // Replaces the lifecycle sink (the previous one is released).
  void set_lifecycle_sink(std::shared_ptr<SessionLifecycleSink> sink);
  // From now on a login's announcement may go beyond this server (a server link or a guild
  // peer is there), so a commit that asks for it makes the login's LoginAnnounced wait.
  // Called before such a peer takes its snapshot of the users, which it does under the
  // lifecycle lock: a commit that finds the mark clear is in every such snapshot, and its
  // session has nothing to wait for. Never cleared: a peer that comes back is not missed.
  void note_announcement_peers() noexcept {
    announcement_peers_.store(true, std::memory_order_release);
  }

  // Seconds the user's preferred terminal has been online at `now` (Unix seconds, not
  // below 0); none when the user is unknown, the preferred terminal is a reservation or
  // its `alive` flag is clear.
  [[nodiscard]] std::optional<std::uint64_t> online_seconds(std::string_view nickname,
                                                            std::uint64_t now) const;
  // Diagnostics: the users the users map can hold before it grows.
  [[nodiscard]] std::size_t users_capacity() const;
  // The LifecycleSnapshot of the folded nickname's preferred terminal, enriched with the
  // user's live figures; none when the user is offline or only reserved.
  [[nodiscard]] std::optional<LifecycleSnapshot>
  lifecycle_snapshot_by_username(std::string_view nickname) const;
  // The same for each of `nicknames`, in their order, read under one lock.
  [[nodiscard]] std::vector<std::optional<LifecycleSnapshot>>
  lifecycle_snapshots_by_username(std::span<const std::string> nicknames) const;

  // ---- Share figures ---------------------------------------------------------------
  // Live figures from the installed ShareCountSource: each handle stands for every
  // committed terminal of its user, and the figures of those terminals are summed
  // (saturating). The source is asked once per call, after the registry lock is
  // released.

  // One entry per requested handle, in request order; none when no source is installed
  // or the source gave no answer; an empty list for an empty request.
  [[nodiscard]] std::optional<std::vector<ShareFigures>>
  share_figures_for(std::span<const SessionHandle> handles) const;
  [[nodiscard]] std::optional<ShareFigures> share_figures_of(const SessionHandle& handle) const;
  // The profile with `shared_files` replaced by the live file count (a profile without
  // a session, or no answer, is returned unchanged).
  [[nodiscard]] std::optional<UserProfile>
  attach_share_figures(std::optional<UserProfile> profile) const;
  // Fills both figures of each record from the session its id text names (0 and 0 when
  // that session has ended or the answer does not cover it). Without a source, or
  // without an answer, the records stay as they are.
  void fill_published_share_figures(std::vector<PublishedSessionRecord>& records) const;
  // `published_session_records` with both figures filled in.
  [[nodiscard]] std::vector<PublishedSessionRecord> published_records_with_figures() const;

  // ---- Admission -------------------------------------------------------------------

  // Whether the folded nickname has a slot (reserved or committed).
  [[nodiscard]] bool is_name_taken(std::string_view nickname) const;
  // The per-address pre-check: whether the committed Leech- and User-level terminals
  // from `address` (IPv4-mapped addresses counted as IPv4) number `limit` or more.
  // Closing terminals still count; reservations and moderators never do.
  [[nodiscard]] bool connection_limit_reached(const IpAddress& address, std::uint64_t limit) const;
  // The new-login rate pre-check; it never counts. A window 60 seconds old or older
  // restarts (count 0), after which only a limit of 0 is reached.
  [[nodiscard]] bool login_rate_limit_reached(std::uint64_t limit);

  // Reserves `username_key` for a new login. Errors: UsernameUnavailable (the key has a
  // slot), SessionIdInUse, GenerationExhausted; nothing changes on error.
  [[nodiscard]] std::expected<SessionHandle, SessionRegistryError>
  reserve(std::string username_key, const SessionId& id, std::uint64_t terminal);
  // Reserves a further terminal of a user who is online (multi-login), appended after
  // the user's terminals. The user must have at least one committed terminal and every
  // committed terminal must belong to an account and not be Console, else
  // UsernameUnavailable; a key without a slot is reserved as by `reserve`. Otherwise the
  // errors of `reserve`.
  [[nodiscard]] std::expected<SessionHandle, SessionRegistryError>
  reserve_additional_terminal(std::string username_key, const SessionId& id,
                              std::uint64_t terminal);
  // The console session's reservation (terminal 0), made under the lifecycle lock.
  [[nodiscard]] std::expected<SessionHandle, SessionRegistryError>
  reserve_console_session(std::string username_key, const SessionId& id);

  // Turns the reservation into a committed terminal and publishes it; returns the
  // session's `alive` flag (the entry's own cell). Takes the lifecycle, membership and
  // registry locks. Errors, in the order they are checked: ReservationNotFound (unknown
  // id), IdentityUsernameMismatch, ConnectionLimitReached, LifecycleBackpressure (the
  // sink has no free slot), ReservationNotFound (stale generation), AlreadyCommitted,
  // UsernameUnavailable (multi-login rule: only terminals of one registered account, none
  // of them Console, may be committed together), NewLoginRateLimitReached. On error the
  // reservation stays, nothing is written, and the request (senders, secret) is dropped.
  // A login that passes is counted in the rate window unless the rate mode is
  // not-limited. With a sink installed the login is announced after publication.
  [[nodiscard]] std::expected<AliveFlag, SessionRegistryError> commit(CommitRequest request);

  // Prepares the eviction of every terminal of the named users (a linked server now owns
  // the names) and returns holding the membership and registry locks; with a lifecycle
  // sink installed it reserves the ended event of each committed terminal. Errors:
  // TransferPersistenceFailed (this registry's database is not at
  // `caller_database_path`), CleanupInProgress (events are waiting to be published, or a
  // named user has a closing terminal), UsernameUnavailable (a named user is offline),
  // LifecycleBackpressure (no lifecycle capacity for an ended event). On error no lock is
  // held and nothing changed.
  [[nodiscard]] std::expected<LinkCollisionGuard, SessionRegistryError>
  prepare_link_collisions(std::span<const std::string> nicknames,
                          const std::filesystem::path& caller_database_path,
                          CollisionFarewell farewell = {});
  // Evicts the prepared terminals (reservations included; their `alive` flags cleared),
  // publishes the guard's directory, releases the locks, then raises the close signal of
  // each evicted committed session ("KESTRUM_SESSION_COLLISION_CANCEL_DEGRADED" when one
  // has no receiver left) and sends its ended event (the user's last committed terminal
  // flagged as such; no channel names, the caller takes the terminals out of their
  // channels), and settles the evicted terminals' transfer totals and cloak state as
  // ending each of them in turn would (`carry_transfer_totals`). Blocks on the database.
  void apply_link_collisions(LinkCollisionGuard guard);
  // The same in two steps, for a caller that holds a lock the settlement also takes (the
  // user directory's): the commit evicts, publishes and raises the close signals and
  // leaves the guard lock-free; the settlement, later, stores the totals. A guard of
  // another registry, or committed twice, is a logic error.
  void commit_link_collisions(LinkCollisionGuard& guard);
  void settle_link_collisions(LinkCollisionGuard guard);

  // ---- Publication -----------------------------------------------------------------

  // Applies the pending events to a new published directory, repeating until none are
  // left. Only the operation that set dispatch pending calls it.
  void dispatch_pending_events();
  // Blocks until the published revision reaches `target` (no time limit), writing
  // "KESTRUM_SNAPSHOT_WAIT_SLOW" every 200 wake-ups of at most 50 ms.
  void wait_published(std::uint64_t target);

  // ---- Lifecycle hand-over -----------------------------------------------------------

  // The console user's credential in its records to linked servers (the installation's
  // text, console_link_credential); empty until the service start sets it. A secret.
  void set_console_credential(std::string credential);

  // Sets the link speed of the live terminal `target`; a change is published (waited
  // for) and answered with the terminal's enriched LifecycleSnapshot. The same speed
  // answers Unchanged and publishes nothing; a missing, reserved or closing terminal
  // answers NotFound.
  [[nodiscard]] LinkSpeedChange set_link_speed(const SessionHandle& target, std::uint8_t speed);
  // The same on behalf of `actor`, which must be live and Moderator or above, for a live
  // target of a lower level; otherwise (a missing target included) ReservationNotFound.
  [[nodiscard]] std::expected<LinkSpeedChange, SessionRegistryError>
  set_link_speed_as(const SessionHandle& actor, const SessionHandle& target, std::uint8_t speed);
  // Completes snapshots with each user's live figures. Without a ShareCountSource, or for
  // an empty list, the list comes back unchanged. Otherwise, for each snapshot whose
  // folded name has a slot: `shared_files` becomes the user's live file count (0 when
  // not answered); the current transfer counts become the sums over the user's live
  // terminals plus the network-user view of the transfer directory (saturating); the
  // totals become `transfer_totals_by_username` when it answers. Snapshots of unknown
  // users come back unchanged, after the others.
  [[nodiscard]] std::vector<LifecycleSnapshot>
  enrich_lifecycle_snapshots(std::vector<LifecycleSnapshot> snapshots) const;
  // Lowers a live terminal to Leech and publishes the change.
  [[nodiscard]] DemoteOutcome demote_to_leech(const SessionHandle& handle);
  // The user's current (total downloads, total uploads): the live counters of the first
  // live terminal measured against the slot's carried totals, merged with the transfer
  // directory's carried record; none when neither exists.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>>
  transfer_totals_by_username(std::string_view nickname) const;

  // One alias record per online user (its preferred committed terminal): the nick as
  // given at login and its announced IPv4 address, if any. Order unspecified.
  [[nodiscard]] std::vector<UserAliasRecord> server_aliases() const;

  // ---- Recipient lists -------------------------------------------------------------
  // Committed terminals whose `alive` flag is set and that pass the list's test; closing
  // terminals are not left out. The order follows the users map and is unspecified.

  // Moderator or above with WALLOP notices on.
  [[nodiscard]] std::vector<SessionRecipient> wallop_recipients() const;
  // Moderator or above with every bit of `mask` clear in their mode mask.
  [[nodiscard]] std::vector<SessionRecipient> operator_notice_recipients(std::uint64_t mask) const;
  // Any level with ANNOUNCE notices on.
  [[nodiscard]] std::vector<SessionRecipient> announcement_recipients() const;
  // Moderator or above with the named notices on.
  [[nodiscard]] std::vector<SessionRecipient> friend_notice_recipients() const;
  [[nodiscard]] std::vector<SessionRecipient> cloak_notice_recipients() const;
  [[nodiscard]] std::vector<SessionRecipient> level_notice_recipients() const;
  // Every level but Console.
  [[nodiscard]] std::vector<SessionRecipient> client_session_snapshots() const;

  // ---- Listings and counts ---------------------------------------------------------

  // Live terminals of every other user whose hotlist lists `watched_key` (the first
  // matching hotlist entry of each terminal).
  [[nodiscard]] std::vector<HotlistWatcher> hotlist_watchers(std::string_view watched_key) const;
  // Every user's committed preferred terminal, live file counts applied, sorted by name
  // bytes (stable).
  [[nodiscard]] std::vector<OnlineUserRecord> sorted_online_names() const;
  // The level of every user's committed preferred terminal, one per user, unsorted. It
  // reads no share figures, so a status sample never waits on the share catalogue, nor
  // meets it closed while the shutdown runs.
  [[nodiscard]] std::vector<UserLevel> online_user_levels() const;
  [[nodiscard]] std::vector<LiveSessionLevel> live_session_levels() const;
  // Users below Moderator (judged by the first live terminal) whose earliest live login
  // is more than `minimum_age_secs` before `now_unix_secs`.
  [[nodiscard]] std::vector<MinimumShareCandidate>
  minimum_share_candidates(std::uint64_t now_unix_secs, std::uint64_t minimum_age_secs) const;
  // The account of every user whose committed preferred terminal has one, in no set
  // order.
  [[nodiscard]] std::vector<AccountRef> online_account_refs() const;
  // One enriched LifecycleSnapshot per online user, sorted by name bytes (a terminal that
  // has not reported transfer counters yet is listed with its starting ones);
  // SnapshotLimitExceeded for more users than `limit`.
  [[nodiscard]] std::expected<std::vector<LifecycleSnapshot>, SessionRegistryError>
  online_sync_snapshot(std::size_t limit) const;
  // One page of the published directory after `cursor` (a key), at most `limit` rows.
  // With a filter, only records whose folded name contains the folded filter are taken
  // and counted. A limit of 0 gives no rows and no next cursor.
  [[nodiscard]] DirectoryPage directory_page(const std::optional<std::string>& cursor,
                                             std::uint16_t limit,
                                             const std::optional<std::string>& filter) const;
  // Every record of the published directory, in key order, figures as published.
  [[nodiscard]] std::vector<PublishedSessionRecord> published_session_records() const;
  // username key -> `muzzled` of every user's committed preferred terminal.
  [[nodiscard]] std::map<std::string, bool, std::less<>> muzzled_by_username() const;

  // Users with a committed terminal.
  [[nodiscard]] std::size_t distinct_user_count() const;
  // Committed terminals, except those of users whose preferred terminal is a committed
  // Console-level one.
  [[nodiscard]] std::size_t client_user_count() const;
  // Users with a committed terminal, each once however many terminals it has, except
  // those whose preferred terminal is a committed Console-level one.
  [[nodiscard]] std::size_t distinct_client_user_count() const;
  // Committed terminals.
  [[nodiscard]] std::size_t session_count() const;
  [[nodiscard]] std::uint64_t session_revision() const;
  // The revision and, per nickname in order, whether it is absent, only reserved, or has
  // a committed terminal (closing or not).
  [[nodiscard]] std::pair<std::uint64_t, std::vector<LocalPresence>>
  lookup_local_sessions(std::span<const std::string> nicknames) const;

  // ---- Lookups ---------------------------------------------------------------------
  // Committed: has a record. Live: committed and not closing. Lists follow the user's
  // terminal order.

  // The preferred terminal of the key, when committed.
  [[nodiscard]] std::optional<SessionSnapshot>
  snapshot_by_username(std::string_view username_key) const;
  // Every committed terminal, closing ones included.
  [[nodiscard]] std::vector<SessionSnapshot>
  snapshots_by_username(std::string_view username_key) const;
  // Whether the key has a slot and, if so, its committed terminals as above (none when
  // only reserved), read under one lock: asked one after the other, a terminal that
  // leaves in between would show a name that is taken by nobody.
  [[nodiscard]] std::optional<std::vector<SessionSnapshot>>
  name_holders(std::string_view username_key) const;
  // The live terminal with exactly this handle.
  [[nodiscard]] std::optional<SessionSnapshot>
  snapshot_by_session(const SessionHandle& handle) const;
  // The live terminal of `username_key` with exactly this handle.
  [[nodiscard]] std::optional<SessionSnapshot>
  find_terminal_snapshot(std::string_view username_key, const SessionHandle& handle) const;
  // The live terminals of the handle's user other than the handle itself.
  [[nodiscard]] std::vector<SessionSnapshot>
  sibling_session_snapshots(const SessionHandle& handle) const;
  // The committed terminal (closing allowed) with exactly this handle; a summary with the
  // absent level and the asked handle when there is none.
  [[nodiscard]] SessionSummary session_summary(const SessionHandle& handle) const;
  // The live terminal with exactly this handle, when it holds a login secret.
  [[nodiscard]] std::optional<SessionAccountView>
  session_account_view(const SessionHandle& handle) const;
  // The preferred terminal, committed with `alive` set; live share figure applied.
  [[nodiscard]] std::optional<UserProfile>
  user_profile_by_username(std::string_view username_key) const;
  // The same profile without the live share figure, so without a read of the share count
  // source: for callers that only need the target's name and may not block (a browse).
  [[nodiscard]] std::optional<UserProfile>
  user_profile_by_username_without_shares(std::string_view username_key) const;
  // The committed terminal (closing allowed) with this handle and `alive` set.
  [[nodiscard]] std::optional<UserProfile>
  user_profile_by_session(const SessionHandle& handle) const;
  // user_profile_by_session without the live share figure, together with the user's key,
  // the terminal's alive cell and the user's live terminals (terminal_handles_by_username),
  // in one lookup: for a search that meets each owner once and must not block.
  [[nodiscard]] std::optional<UserProfileWithTerminals>
  user_profile_with_terminals(const SessionHandle& handle) const;
  // A profile of every live terminal with `alive` set.
  [[nodiscard]] std::vector<UserProfile>
  whois_terminals_by_username(std::string_view username_key) const;
  // The preferred terminal of the folded nickname, when committed.
  [[nodiscard]] std::optional<PresenceProfile>
  presence_profile_by_name(std::string_view nickname) const;
  // The display name of the committed terminal with this handle.
  [[nodiscard]] std::optional<std::string> username_of_session(const SessionHandle& handle) const;
  // Offers one encoded frame to the live terminal with exactly this handle without
  // waiting, within its outgoing byte budget (the frame's length plus 96). True when
  // queued; false when there is no such terminal or its budget or queue refused the
  // frame (which is then dropped and the reservation given back).
  [[nodiscard]] bool offer_frame(const SessionHandle& handle, protocol::SharedBytes frame) const;
  // (true, the user's primary terminal number) when the user has a live terminal;
  // (false, 0) otherwise.
  [[nodiscard]] std::pair<bool, std::uint64_t> is_user_online(std::string_view username_key) const;
  [[nodiscard]] std::vector<TerminalHandlePair>
  terminal_handles_by_username(std::string_view username_key) const;
  [[nodiscard]] std::vector<TerminalView>
  terminal_views_by_username(std::string_view username_key) const;
  // Every committed handle of the handle's user (closing included) when the handle is
  // among them; the handle alone otherwise.
  [[nodiscard]] std::vector<SessionHandle>
  terminal_ids_of_same_user(const SessionHandle& handle) const;
  // Every entry of the user, reservations included.
  [[nodiscard]] std::vector<CloseWatchPair>
  terminal_close_watches(std::string_view username_key) const;
  // Whether a live terminal's hotlist has an entry whose key equals `name` byte for byte.
  [[nodiscard]] bool hotlist_contains(std::string_view username_key, std::string_view name) const;
  // Whether a committed terminal's ignore list holds the folded `nickname`.
  [[nodiscard]] bool ignore_list_contains(std::string_view owner_key,
                                          std::string_view nickname) const;
  // Every committed terminal of the key (closing ones included), in order, as message
  // terminals: what a delivery to the user needs without copying whole records.
  [[nodiscard]] std::vector<MessageTerminal>
  message_terminals(std::string_view username_key) const;
  // `shared_files` of the committed terminal with this handle, live figure applied.
  [[nodiscard]] std::optional<std::uint64_t> shared_file_count(const SessionHandle& handle) const;
  // The terminal that should receive a transfer message about `file_name`: among live
  // terminals sharing the file (all live terminals when the source cannot tell), the
  // first firewalled one when `firewalled_first`, else the first with a data port,
  // falling back to the first candidate. With fewer than two live terminals, the
  // preferred terminal.
  [[nodiscard]] std::optional<SessionSnapshot> terminal_for_file(std::string_view username_key,
                                                                 std::string_view file_name,
                                                                 bool firewalled_first) const;
  // Whether a live terminal of the user shares the file; Unknown without a source or
  // an answer; No for an unknown user.
  [[nodiscard]] ShareAnswer user_shares_file(std::string_view username_key,
                                             std::string_view file_name) const;
  // The 16 octets of the preferred terminal's address when it is IPv6, not IPv4-mapped,
  // and the identity has no `ipv4_address`.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 16>>
  user_ipv6_address(std::string_view nickname) const;

  // ---- Close requests ----------------------------------------------------------------
  // A close request is what a part closing a session from outside leaves on its entry
  // before making it stop; the session's close sequence reads it to name the reason.

  // Writes the entry's close request (any state but absent); an unknown handle does
  // nothing.
  void post_close_request(const SessionHandle& handle, CloseRequestKind kind,
                          std::uint32_t detail);
  // The entry's close request without clearing it; kind CloseRequestKind::None when none or
  // when the entry is gone.
  [[nodiscard]] CloseRequest read_close_request(const SessionHandle& handle) const;
  // Writes the entry's close code (the index of the logout word).
  void record_close_code(const SessionHandle& handle, std::uint8_t code);

  // ---- Pong mark (session_registry_pong.cpp) -----------------------------------------
  // Whether a terminal has ever answered the server's ping. A ghost reclaim only probes
  // terminals that have: a client that never answers pings cannot be judged by a probe.

  // Sets the entry's pong mark (committed or reserved; never cleared); an unknown handle
  // does nothing.
  void mark_answered_ping(const SessionHandle& handle);
  // Whether the entry with exactly this handle has answered a server ping at least
  // once; false when it is gone.
  [[nodiscard]] bool has_answered_ping(const SessionHandle& handle) const;

  // ---- Session end (session_registry_end.cpp) ----------------------------------------
  // A removal runs in three steps: `begin_removal` withdraws the entry and marks it
  // closing, `carry_transfer_totals` settles the user's totals and cloak state in the
  // store, `finish_removal` deletes the entry, publishes, sends the ended event and tells
  // the removal hook. The lifecycle lock is held around the last two (and, on the usual
  // paths, all three).
  // The registry's locks never fail here (see the file comment), so only the errors
  // named below occur.

  // Takes the lifecycle lock and runs `remove_session`.
  [[nodiscard]] std::expected<bool, SessionRegistryError> end_session(const SessionHandle& handle,
                                                                      bool emit_event);
  // A removal without forcing, for callers that hold the lifecycle lock. True removed,
  // false no such entry. Errors: CleanupInProgress (another removal has begun; nothing
  // changed), LifecycleBackpressure (`emit_event` and no free lifecycle place for a
  // committed entry; the entry is withdrawn but not closing).
  [[nodiscard]] std::expected<bool, SessionRegistryError> remove_session(const SessionHandle& handle,
                                                                         bool emit_event);
  // Makes the session invisible at once: clears its `alive` flag and, for a committed
  // entry still listed, removes its published row and waits for the publication. True
  // when the entry exists. A caller that holds the lifecycle lock passes it in
  // `lifecycle`: it is released once the entry is withdrawn, before the wait, so that the
  // ends of other sessions meanwhile join the same publication instead of queueing
  // behind it for the lock.
  bool logical_disconnect(const SessionHandle& handle,
                          std::unique_lock<std::mutex> lifecycle = {});
  // The first step of a removal: none when the entry is gone. `force` takes over an
  // entry that is already closing; `emit_event` reserves the lifecycle place of the
  // ended event. Errors as for `remove_session`.
  [[nodiscard]] std::expected<std::optional<RemovalRecord>, SessionRegistryError>
  begin_removal(const SessionHandle& handle, bool force, bool emit_event);
  // Stores the user's transfer totals and the cloak state of the removal; failures are
  // written as diagnostic lines and never stop the removal.
  void carry_transfer_totals(const SessionHandle& handle, const RemovalRecord& record);
  // Deletes the closing entry, publishes the removal of its row when a change made after
  // the withdrawal published the row again, and sends the ended event when the record
  // holds a permit. False (the record dropped) when no closing entry has this
  // handle.
  bool finish_removal(const SessionHandle& handle, RemovalRecord record);
  // Clears `closing` and the removal mark again (nothing when the entry is gone).
  void clear_session_marks(const SessionHandle& handle);
  // The `alive` value of the committed entry with exactly this handle; false otherwise.
  [[nodiscard]] bool is_session_alive(const SessionHandle& handle) const;
  // Replaces the entry's channel names (the channels the session left); nothing when the
  // entry is gone.
  void set_departed_channels(const SessionHandle& handle, std::vector<std::string> names);

  // ---- Cleanup retry (session_cleanup_retry.cpp) -------------------------------------
  // Removals that could not get lifecycle capacity are retried by one worker thread,
  // "kestrum-cleanup-retry", with a doubling, jittered delay, for as long as the process
  // runs. The worker holds only a weak reference: it never keeps the registry alive.

  // Starts the worker unless one runs. Error: CleanupWorkerUnavailable (stopped for good,
  // or the thread could not start; also when the registry is not owned by a shared_ptr).
  [[nodiscard]] std::expected<void, SessionRegistryError> start_cleanup_retry_worker();
  // Hands the removal of `handle` to the worker: a new entry is due one second from now
  // (an entry already waiting stays as it is) and the worker is woken. Error:
  // CleanupWorkerUnavailable, the handle then not left in the map.
  [[nodiscard]] std::expected<void, SessionRegistryError>
  enqueue_cleanup_retry(const SessionHandle& handle);
  // Stops the worker for good and joins it, unless called on the worker thread itself.
  void stop_cleanup_retry_worker();

  // ---- Changes to live sessions (session_registry_user_changes.cpp,
  // session_registry_moderation.cpp, session_registry_ports.cpp,
  // session_registry_secrets.cpp) ----------------------------------------------------
  // Answers are in session_changes.hpp. Changes that the published directory shows
  // (cloak, level, registration) append a row upsert per affected terminal and publish
  // and wait before they return; the others only raise the revision. "The user's
  // terminals" are the live entries of the handle's user; a change made on one is made
  // on all of them where the operation says so.

  // The level and mode mask of the live entry.
  [[nodiscard]] std::optional<ModeState> mode_state(const SessionHandle& handle) const;
  // Applies `mode_text` to the entry's mask (protocol/users/user_mode.hpp; moderator-only
  // modes only for Moderator and above) and rewrites the identity's mirror flags.
  // Unchanged (revision untouched) when the mask stays as it was.
  [[nodiscard]] UserModeOutcome apply_user_mode(const SessionHandle& handle,
                                                std::string_view mode_text);

  // Appends (key, display name) to the entry's hotlist. Full when `limit` is not 0, the
  // entry is below Moderator and the list holds `limit` items.
  [[nodiscard]] HotlistAddOutcome hotlist_add(const SessionHandle& handle,
                                              std::string_view username_key,
                                              std::string_view display_name, std::uint64_t limit);
  // Removes the first item with this key, keeping the order of the rest.
  [[nodiscard]] HotlistRemoveOutcome hotlist_remove(const SessionHandle& handle,
                                                    std::string_view username_key);

  // Applies a transfer report to the entry's counters at every level (218 and 220
  // saturate, 219 and 221 stop at 0), marks the
  // counters observed and copies the entry's two totals to the user's other live
  // terminals. Nothing is published. Error: ReservationNotFound.
  //
  // A Leech's start and end reports count like anyone's: ruled so because a Leech's
  // transfers are real, and whois, the user's transfer figures (8113) and the linked
  // servers all read these counters, so leaving them still would show a Leech who
  // downloads as idle. What a Leech's transfers do not do is move points, which the
  // transfer status event decides (transfer_status_events.hpp).
  [[nodiscard]] std::expected<void, SessionRegistryError>
  update_transfer_counters(const SessionHandle& handle,
                           const protocol::TransferStatusChange& update);

  // Cloaks or uncloaks every live terminal of the user; only Moderator and above.
  [[nodiscard]] CloakOutcome set_cloak_state(const SessionHandle& handle, CloakRequest request);
  // Stores the identity's cloak flag in its account for a registered identity of level
  // Moderator or above; others are skipped. A failed store writes
  // "KESTRUM_SESSION_CLOAK_STATE_DEGRADED error=<text>".
  static void persist_cloak_state(const Database& database, const SessionIdentity& identity);

  // Sets `muzzled` on every live terminal of the user, when the entry's current state is
  // `expected` (else NotFound); Already when `muzzled` equals `expected`.
  [[nodiscard]] MuzzleOutcome set_muzzled(const SessionHandle& handle, bool expected,
                                          bool muzzled);
  // Whether a live terminal of the handle's user has a flood muzzle ending after `at`.
  [[nodiscard]] bool flood_muzzle_outlasts(const SessionHandle& handle,
                                           std::chrono::steady_clock::time_point at) const;
  // Clears the flood history and flood muzzle of every live terminal of the user; true
  // when one of them had a muzzle ending after `now`.
  [[nodiscard]] bool clear_flood_state(const SessionHandle& handle,
                                       std::chrono::steady_clock::time_point now);
  // Whether the live entry has a flood muzzle whose end is not after `now`.
  [[nodiscard]] bool flood_muzzle_expired(const SessionHandle& handle,
                                          std::chrono::steady_clock::time_point now) const;
  // The chat-flood check of one message under `flood_key` against the live chat-flood
  // settings (see the source for the rule). A missing entry is not flooding.
  [[nodiscard]] FloodVerdict check_flood(const SessionHandle& handle, std::string_view flood_key,
                                         std::string_view text, const ChatFloodSettings& limits,
                                         std::chrono::steady_clock::time_point now);

  // Sets the target user's level on every live terminal, and its account when `account`
  // is given (none leaves each terminal's account as it is: a level change alone never
  // makes an unregistered session registered). `actor` is the acting local session, none
  // for a remote actor. Refused (NotPermitted) for an actor
  // below Moderator, a new level not below the actor's, or a local actor that is not
  // live with exactly `actor_level`; TargetNotFound unless the target is live with
  // exactly `expected_target_level`; TargetOutranksActor when its level is not below
  // the actor's.
  [[nodiscard]] LevelChangeOutcome set_user_level(const std::optional<SessionHandle>& actor,
                                                  const SessionHandle& target,
                                                  UserLevel actor_level,
                                                  UserLevel expected_target_level,
                                                  UserLevel new_level,
                                                  const std::optional<AccountRef>& account);
  // Registration, account deletion and linked level changes: on every live terminal of
  // the user, raises the level to `minimum_level` (never lowers it), sets the account
  // when given and sets `muzzled`; publishes the terminals whose level rose and, with a
  // lifecycle sink, sends it a login event of the updated identity. None when the entry
  // is not live. Error: LifecycleBackpressure (nothing changed).
  [[nodiscard]] std::expected<std::optional<IdentityUpdate>, SessionRegistryError>
  update_session_identity(const SessionHandle& handle, std::optional<AccountRef> account,
                          UserLevel minimum_level, bool muzzled);
  // Makes the target user unregistered (level User, no account) on every live terminal.
  [[nodiscard]] UnregisterOutcome mark_user_unregistered(const std::optional<SessionHandle>& actor,
                                                         const SessionHandle& target,
                                                         UserLevel actor_level);

  // The data port of the live entry; the display name when it changed, none when it is
  // unchanged or not `expected` (when given). Error: ReservationNotFound.
  [[nodiscard]] std::expected<std::optional<std::string>, SessionRegistryError>
  set_data_port(const SessionHandle& handle, std::optional<std::uint16_t> expected,
                std::uint16_t port);
  // The same for an acting session of level Admin or above on a target of a lower
  // level; any other actor or target is ReservationNotFound.
  [[nodiscard]] std::expected<std::optional<std::string>, SessionRegistryError>
  set_data_port_as(const SessionHandle& actor, const SessionHandle& target, std::uint16_t port);
  // The data-port and link-speed changes ordered with the lifecycle: with a lifecycle
  // sink the change goes to its consumer, which applies it and answers on the returned
  // receiver; without one it is applied at once and answered already. `executor` is the
  // requester's. Error: LifecycleBackpressure (the sink had no place; nothing changed).
  [[nodiscard]] std::expected<DelegatedChangeReceiver, SessionRegistryError>
  change_data_port(const boost::asio::any_io_executor& executor,
                   const std::optional<SessionHandle>& actor, const SessionHandle& target,
                   std::optional<std::uint16_t> expected, std::uint16_t port,
                   std::string port_text);
  // The data-port change of change_data_port for a requester that does not wait for its
  // answer: an answer is dropped, and `unanswered` runs when the consumer drops the change
  // without one. Error: LifecycleBackpressure (nothing changed).
  [[nodiscard]] std::expected<void, SessionRegistryError>
  post_data_port_change(const SessionHandle& target, std::optional<std::uint16_t> expected,
                        std::uint16_t port, std::string port_text, void (*unanswered)() noexcept);
  [[nodiscard]] std::expected<DelegatedChangeReceiver, SessionRegistryError>
  change_link_speed(const boost::asio::any_io_executor& executor,
                    const std::optional<SessionHandle>& actor, const SessionHandle& target,
                    std::uint8_t speed);
  // Applies a delegated change as the lifecycle consumer does, completing its slot.
  void apply_delegated_change(DataPortChangeRequest request);
  void apply_delegated_change(LinkSpeedChangeRequest request);

  // Whether the live entry without an account holds a login secret whose legacy
  // encoding equals `legacy_password`, compared in constant time for equal lengths.
  // False for a registered or missing entry, or one without a secret.
  [[nodiscard]] bool login_password_matches(const SessionHandle& handle,
                                            std::string_view legacy_password) const;
  // Compares `text` with the legacy encoding of an unregistered entry's login secret.
  [[nodiscard]] SecretCheck check_unregistered_secret(const SessionHandle& handle,
                                                      std::string_view text) const;
  // Replaces an unregistered entry's secret. Error: ReservationNotFound (no live entry,
  // or no secret held).
  [[nodiscard]] std::expected<SecretReplacement, SessionRegistryError>
  replace_unregistered_secret(const SessionHandle& handle, std::string secret);
  // A registered entry of `account` holding a secret gets the new one, and so does every
  // other live terminal of that account that holds one; else ReservationNotFound.
  [[nodiscard]] std::expected<void, SessionRegistryError>
  record_password_change(const SessionHandle& handle, const AccountRef& account,
                         std::string secret);

  // ---- Per-session services (session_registry_secrets.cpp) ---------------------------
  // The ignore list of a live entry (names stored as given; newest first). A change
  // installs a new list, so a snapshot keeps the list it was taken with. Errors:
  // ReservationNotFound.
  [[nodiscard]] std::expected<IgnoreOutcome, SessionRegistryError>
  add_ignore(const SessionHandle& handle, std::string name, std::optional<std::size_t> limit);
  [[nodiscard]] std::expected<IgnoreOutcome, SessionRegistryError>
  remove_ignore(const SessionHandle& handle, std::string_view name);
  // The number of names the list held.
  [[nodiscard]] std::expected<std::size_t, SessionRegistryError>
  clear_ignore_list(const SessionHandle& handle);
  [[nodiscard]] std::expected<IgnoreList, SessionRegistryError>
  ignore_list_of_session(const SessionHandle& handle) const;
  // The two-step confirmation of a "register" password (entry committed or not, but not
  // closing).
  [[nodiscard]] RegisterConfirmation confirm_register_password(const SessionHandle& handle,
                                                               std::string_view password);
  // Under the guard's locks: per user of `username_keys` (first occurrence), the first
  // committed terminal's (name, cloaked); users without one are skipped.
  [[nodiscard]] static std::vector<std::pair<std::string, bool>>
  local_display_names(const LinkCollisionGuard& guard,
                      std::span<const std::string> username_keys);

  // ---- Transfer totals (session_registry_totals.cpp) ---------------------------------

  // The shutdown flush: stops the cleanup retry worker, then stores the totals of every
  // committed terminal with an account and the cloak state of each. Every account is
  // written even when one fails; the answer is kTransferTotalsWritten (255) when all were written, else the
  // number of the first error (TransferPersistenceFailed for a failed store).
  [[nodiscard]] std::uint8_t persist_transfer_totals();
  static constexpr std::uint8_t kTransferTotalsWritten = 255;

private:
  // Tests reach the state through it (to move the generation counter, read revisions).
  friend struct SessionRegistryTestAccess;
  // The narrow views read the state under the registry's lock as its own lookups do.
  friend class PrivateMessageSessions;

  // The registry lock, taken to change the state (excludes every reader).
  [[nodiscard]] std::unique_lock<ReadMostlyMutex> lock_state() const {
    return std::unique_lock(registry_mutex_);
  }
  // The registry lock taken to read only: readers on different loops do not wait for
  // each other (read_mostly_mutex.hpp).
  [[nodiscard]] std::shared_lock<ReadMostlyMutex> read_state() const {
    return std::shared_lock(registry_mutex_);
  }
  // What an operation that appended events keeps from its locked section to publish
  // them: the first round of the dispatch when no dispatch was pending (the operation
  // dispatches), and the revision it returns at.
  struct Publication {
    std::optional<DispatchRound> round;
    std::uint64_t target = 0;
  };
  // Under the registry lock, after the operation's events: its own section takes the
  // dispatcher's first round, so a dispatch costs no section of its own to begin.
  [[nodiscard]] Publication take_publication(bool dispatch_was_pending);
  // The end of every operation that appended events, after the lock: dispatches from
  // the first round it took, else waits until the dispatcher has published `target`.
  void publish_and_wait(Publication publication);
  // Publishes `round` and the rounds after it: each round's directory is installed in
  // the section that takes the next round, until no events are left.
  void dispatch_from(DispatchRound round);
  // Under the registry lock: clears the entry's `alive` flag and withdraws its row; the
  // publication of the withdrawal, none when the row was withdrawn already.
  [[nodiscard]] std::optional<Publication> withdraw_locked(SessionEntry& entry);
  // A place with the lifecycle sink for one event: a null permit when no sink is
  // installed, LifecycleBackpressure when the sink is full. An unused permit returns its
  // place when destroyed.
  [[nodiscard]] std::expected<std::unique_ptr<LifecyclePermit>, SessionRegistryError>
  reserve_lifecycle_place();
  [[nodiscard]] std::uint64_t count_address_sessions(const IpAddress& address) const;
  // Whether a live terminal of `user` has a flood muzzle ending after now.
  [[nodiscard]] bool flood_muzzle_running(const UserSlot& user) const;
  // Committed entries with `alive` set that pass `test`, as recipients.
  template <class Test>
  [[nodiscard]] std::vector<SessionRecipient> recipients_where(Test test) const;
  // The shared end of set_link_speed and set_link_speed_as, with the lock held and the
  // target found live.
  [[nodiscard]] LinkSpeedChange change_link_speed_locked(std::unique_lock<ReadMostlyMutex> lock,
                                                         SessionEntry& target, std::uint8_t speed);
  // The shared road of change_data_port and change_link_speed, under the membership lock:
  // the request `make(completion)` builds goes to the lifecycle sink's consumer, or is
  // applied at once without a sink; the receiver answers it.
  template <class Make>
  [[nodiscard]] std::expected<DelegatedChangeReceiver, SessionRegistryError>
  delegate_change(const boost::asio::any_io_executor& executor, Make&& make);
  // The same road for a request `make()` builds with a completion slot of its own.
  template <class Make>
  [[nodiscard]] std::expected<void, SessionRegistryError> send_or_apply_change(Make&& make);
  // Restarts the window when it is 60 seconds old or older.
  void refresh_login_rate_window();

  std::optional<Database> database_;
  std::shared_ptr<std::mutex> lifecycle_mutex_;
  std::atomic<bool> announcement_peers_{false}; // note_announcement_peers
  WriteOnceCell<ShareCountSource> share_count_source_;
  WriteOnceCell<TransferDirectory> transfer_directory_;
  WriteOnceCell<SessionRemovalHook> removal_hook_;
  mutable ReadMostlyMutex registry_mutex_;
  RegistryState state_;
  std::string console_credential_; // under registry_mutex_
  std::mutex sink_mutex_;
  std::shared_ptr<SessionLifecycleSink> sink_;
  std::condition_variable_any change_condition_;
  std::mutex membership_mutex_;
  std::shared_ptr<const SessionRegistryClock> clock_;

  // The cleanup retry worker. Lock order among these: worker lock, wake lock, retry-map
  // lock; none is held together with a registry lock.
  // One round of the worker: none when the map is empty (wait for a wake), the time left
  // until the earliest entry is due, or zero after an attempt (go round again).
  [[nodiscard]] std::optional<std::chrono::nanoseconds> cleanup_retry_round();
  // One removal attempt of the worker: true when done (removed or gone).
  bool retry_cleanup(const SessionHandle& handle, bool emit_event);
  std::mutex retry_map_mutex_;
  std::map<SessionHandle, CleanupRetryEntry> cleanup_retries_;
  std::mutex wake_mutex_;
  std::shared_ptr<CleanupWakeQueue> wake_sender_;
  std::mutex worker_mutex_;
  std::thread worker_thread_;
  std::shared_ptr<std::atomic<bool>> worker_finished_;
  std::atomic<bool> cleanup_stopped_{false};
};

} // namespace kestrum
