#pragma once

// The objects through which the link receive side reaches local state: the inbound sink
// (users, channels, points, statistics and disconnects reported by linked servers), the
// registered-user sync sink (what linked servers are told about registered users) and
// the link command handler (commands that arrive over a link).
//
// Each holds counted references of the service handles it uses, so those services
// outlive every link task that still holds the object. The objects keep no state of
// their own beyond the handles, whose own locks apply: they are shared between all link
// tasks and safe for concurrent calls.
//
// LinkInboundSink is the one entry through which the link receive loop, the initial
// sync and admission change users, channels, routes and statistics for remote data;
// they never reach the registry, the directory or the channel registry themselves. Its
// operations keep the order of the slots the link code numbers them by (0 sync_budget
// ... 22 drop_link_users; 2, 4, 9 and 11, the unpreviewed sync and admission, the bare
// preview check and the bare eviction, have no operation: the previewed steps do their
// work). Failures come back as LinkSinkError labels for the caller's
// own line; only the departure, points and kick operations write lines of their own.
//
// Locks. The user-ownership lock is the session registry's lifecycle lock: every
// decision about who owns a nick holds it, and the directory and channel registry locks
// are taken inside it for one step each (the directory's before the channel
// registry's, never both at once); notices, hotlist and guild messages, online-rate
// events and database writes follow after it is released. It is a std::mutex, which a
// failing holder releases, so no operation fails with "user-ownership-lock".
//
// A collision is settled with a preview taken before (3): the admission (6) and the
// initial sync (5) end a local holder's sessions to make room for a newcomer the
// multi-login decision does not let stand beside it, and hand their input back when
// the preview went stale. record_route (17) may take another link's route over (a
// server that moved), while apply_server_stats (15) and set_route_alias (16) refuse a
// change from a link the entry was not recorded through.
//
// Blocking: the operations marked so read or write the main database or end local
// sessions (which settles their transfer totals); link tasks run them on the
// blocking-work pool. The others only take short in-memory locks.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/set_once_weak.hpp"
#include "channels/registry/channel_registry.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "guild/guild_service.hpp"
#include "links/initial_sync_snapshot.hpp"
#include "links/link_command_port.hpp"
#include "links/linked_point_balance.hpp"
#include "links/local_link_identity.hpp"
#include "links/registered_account_change.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "links/sync/link_sink_error.hpp"
#include "links/sync/registered_sync_records.hpp"
#include "links/sync/remote_channel_presence.hpp"
#include "links/sync/remote_user_admission.hpp"
#include "links/sync/server_routes.hpp"
#include "links/sync/sync_snapshot.hpp"
#include "observability/operation_event_kind.hpp"
#include "persistence/access/ban_matching.hpp"
#include "persistence/database/database.hpp"
#include "points/online_rate_recorder.hpp"
#include "registry/session_handle.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class SessionRegistry;
class OperationLog;
class FilenameBlockList;

// The service handles the link objects use. `online_rate` and `operation_log` may be
// null (that step is skipped); `sessions` and `pool` are required. `pool` outlives the
// service.
struct LinkSinkHandles {
  std::shared_ptr<SessionRegistry> sessions{};
  std::shared_ptr<UserDirectory> directory{};
  std::shared_ptr<OnlineRateRecorder> online_rate{};
  std::shared_ptr<LinkedPointBalanceStore> points{};
  // The guild service once wired; empty while there is no guild.
  std::shared_ptr<SetOnceWeak<GuildService>> guild{};
  std::shared_ptr<OperationLog> operation_log{};
  BlockingPool* pool = nullptr;
  // The directory the inbound sink changes: the same object as `directory` in the
  // service, built on the registry's lifecycle lock. Null: the user, route and
  // statistics operations fail with their label.
  std::shared_ptr<NetworkUserDirectory> network_users{};
  // Built by the service after the link side, hence cells: the live channel registry
  // (empty or gone: the channel steps fail with their label) and the hotlist notifier
  // (empty: no sign-on and sign-off notices).
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels{};
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist{};
  // The main database: the multi-login decision's account read and the totals of users
  // who left. None: every multi-login answer is no and no totals are stored.
  std::optional<Database> database{};
  // The initial-sync budget's sources: the live session capacity (a cell, as the session
  // runtime holding it comes later; empty: 0), the frame payload limit, and the live
  // link settings (null: the sink's start settings).
  std::shared_ptr<SetOnceWeak<const std::atomic<std::uint64_t>>> session_capacity{};
  std::uint64_t frame_payload_limit = 0;
  std::shared_ptr<LinkSettingsWatch> link_settings{};
  // Whether joins of remote operators of level Moderator and above are announced to
  // channel operators, read at each join (null: no).
  std::shared_ptr<const std::atomic<bool>> remote_operator_notice{};
  // The multi-login switch, read at each nick claim (a cell: the session runtime holding
  // it comes later; empty: on, the multi-login decision alone settles a claim).
  std::shared_ptr<SetOnceWeak<const std::atomic<bool>>> multi_login{};
  // The language of the notices the sink renders (a kill by a linked server) and of the
  // default MOTD of a channel a link registers here.
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  // The delivery service whose return routes lose a departed remote user's records of
  // links it is no longer seen on (a cell: built with the session runtime, after the link
  // side; empty: the records wait for their expiry).
  std::shared_ptr<SetOnceWeak<UserEgress>> egress{};
  // Whether a linked channel topic may hold rich text ("{\rtf"), read at each use (null:
  // no).
  std::shared_ptr<const std::atomic<bool>> rich_text_topics{};
  // The login consent state the registered sync sink reports of local users (a cell: the
  // consent store is built with the session services, after the link side; empty: 255).
  std::shared_ptr<SetOnceWeak<const LoginConsentStateReader>> consent_state{};
  // What the initial sync snapshot reads of the shares and of the filename block rules
  // (cells: both are built after the link side; no share source: the capture fails with
  // "share-epoch"; no block list: no rules are sent).
  std::shared_ptr<SetOnceWeak<const LinkShareSource>> shares{};
  std::shared_ptr<SetOnceWeak<const FilenameBlockList>> filename_blocks{};
  // The linked command executor (a cell: it runs on the session runtime, built after the
  // link side; empty: commands count as handled and are passed on).
  std::shared_ptr<SetOnceWeak<LinkCommandExecutor>> commands{};
};

// A points change a link reports for a user (apply_point_change): kind kDelta adds
// `delta` to the account of a local registered user; any other kind sets the balance,
// of a local registered user's account or of the remote user's directory entry.
struct LinkedPointChange {
  static constexpr std::uint32_t kDelta = 1;

  std::int64_t origin_link = 0;
  std::int32_t server = 0;
  std::string nick{};
  std::int64_t balance = 0;
  std::uint32_t kind = 0;
  std::int64_t delta = 0;
};

// What report_remote_user gives back: the upsert's replaced entry, or that a holder of
// the nick keeps it and the report was dropped.
struct LiveUserReport {
  bool kept_by_holder = false;
  std::optional<NetworkUserView> replaced{};
  // Asked not to block, the report met a claim, which reads the account store: nothing
  // changed; report it again on the blocking-work pool.
  bool deferred = false;
};

// What admit_remote_user_with_preview (6) gives back: the admission, or the record
// handed back unchanged because the preview went stale (take a fresh one and retry).
using PreviewedAdmission = std::variant<AdmissionOutcome, RemoteUserRecord>;

class LinkInboundSink {
public:
  LinkInboundSink(LinkSinkHandles handles, LocalLinkIdentity identity, LinkRuntimeSettings settings)
      : handles_(std::move(handles)), identity_(std::move(identity)),
        settings_(std::move(settings)) {}

  [[nodiscard]] const LinkSinkHandles& handles() const noexcept { return handles_; }
  [[nodiscard]] const LocalLinkIdentity& identity() const noexcept { return identity_; }
  [[nodiscard]] const LinkRuntimeSettings& settings() const noexcept { return settings_; }

  // How much a peer may send in its initial sync (server_routes.hpp), with the live
  // link settings' three sync flags.
  [[nodiscard]] SyncBudget sync_budget() const;
  // Applies a peer's initial sync with a collision preview of the snapshot's users,
  // taken before. The registered users of the dump are checked and sealed before the
  // ownership lock. Under it: a stale preview hands the snapshot back unchanged (take a
  // fresh one); then, changing nothing, the eviction of the local holders of nicks the
  // preview gives to the newcomers is prepared in the registry
  // (LocalSessionCleanupPrepare), the directory projection and the channel state
  // (InboundChannelDefinitionPrepare: a bad channel name); the prepared eviction must
  // end exactly those nicks (CollisionPreviewInvariant); the dump is written
  // (InboundSyncPersistence). Each failure so far leaves the registry, the directory,
  // the channels and the database as they were. Then, in this order: the holders'
  // terminals are evicted, the directory tables stored, the evicted terminals taken out
  // of their channels, the channel state installed. A nick a local session still holds
  // (beside which the newcomer may stand) keeps its local owner and is skipped; the
  // other users replace what the link reported before in one directory step (a nick the
  // directory holds at another terminal of another link is refused), with the peer's
  // routes, and the link's channel state is replaced after it: admissions and
  // departures never see half of it. After the ownership lock: the voice lists and the
  // state of stored channels the sync touched are stored ("KESTRUM_SERVER_LINK_DEGRADED
  // initial-channel-voice-persistence" / "initial-channel-state-persistence" when that
  // fails); the evicted users' channels get their part notices before the joins, the
  // local members of changed channels the joins and parts and the new topics; the
  // evicted users are told as departures (offline event, sign-off, their cloak
  // respected, guild departure), then arrivals get sign-on, guild update and online
  // event, departures sign-off, guild departure and offline event, and in the operation
  // log each arrival is a login and each departure a logout, by its server (the routes
  // before the sync name a departure's); then the evicted users' transfer totals and
  // cloak state are settled as their ends would have, and their return routes forgotten.
  // Blocking.
  [[nodiscard]] std::expected<std::variant<SyncApplied, SyncSnapshot>, LinkSinkError>
  apply_sync_snapshot_with_preview(const CollisionPreview& preview, SyncSnapshot snapshot,
                                   std::int64_t link_id, LinkSyncDeadline deadline) const;
  // The first ban in force at `now` (Unix seconds) that matches the remote user, from
  // `bans` when given, else from the main database in row order; none when none
  // matches. Either way the ban comes in the form it is announced in (ban_matching.hpp):
  // both masks, an empty setter as "?" and an empty reason as "n/a".
  // InboundBanLookup when the database cannot be read. Blocking without `bans`.
  [[nodiscard]] std::expected<std::optional<LinkBanRow>, LinkSinkError>
  find_inbound_ban(std::string_view user_name, std::string_view address, std::int64_t now,
                   std::optional<std::span<const LinkBanRow>> bans = std::nullopt) const;

  // Which of the records' nicks are held (locally, in the directory, or earlier in
  // the same list on another server) and whether each newcomer may stand beside its
  // holders. InboundSyncProjection, MultiLoginAccountLookup.
  // Blocking (the account reads).
  [[nodiscard]] std::expected<CollisionPreview, LinkSinkError>
  preview_user_collisions(std::span<const RemoteUserRecord> records) const;
  // Admits one live remote user under the ownership lock, after checking that
  // `preview` (of this one record) still holds; a stale preview hands the record back.
  // A newcomer the multi-login decision lets in joins as a further terminal (Added);
  // otherwise a local holder's sessions are all ended (LocalEnded with the one
  // departure to announce, the newcomer not inserted: admit it again after announcing)
  // and without a local holder it takes the nick (Added, or Replaced with the earlier
  // remote entry). `record_events`: record login.accepted when the newcomer's server had
  // no terminal of the nick here, and logout.completed of a replaced entry of another
  // server, in the operation log. InboundSyncProjection, MultiLoginAccountLookup,
  // LocalSessionCollisionMissing, LocalSessionCleanup.
  // Blocking.
  [[nodiscard]] std::expected<PreviewedAdmission, LinkSinkError>
  admit_remote_user_with_preview(const CollisionPreview& preview, RemoteUserRecord record,
                                 bool record_events) const;
  // A sign-off to the nicks' hotlist watchers and a guild departure for each, in
  // order; nothing for an empty list.
  void announce_remote_departures(std::span<const RemoteDeparture> departures) const;
  // The operation log of a remote user, on every path below: the first report of it from
  // its server records login.accepted with that server's name; a later report of the
  // same user only updates it and records nothing; its departure records
  // logout.completed with the server's name and no reason, unless an operator's kill of
  // it was seen here just before (departs_by_kill): then the reason is "killed".
  //
  // A user a link connection (re)publishes, the upsert: a held nick's entry on the
  // user's server is replaced and handed back (`replaced`; a held nick without one gets
  // it as a further terminal); an unheld nick is inserted (none) and, unless a local
  // session holds it, announced as an admitted new nick is (sign-on, guild update,
  // online event). A new entry records login.accepted when `record_events`.
  // InboundSyncProjection without a directory.
  //
  // Except a registered user's first report from its server while terminals of the same
  // account hold the nick here or on other servers. That report claims the nick (settle_nick_claim):
  // side by side, it joins them; when a holder logged in first it is dropped
  // (kept_by_holder); when it logged in first the holders give the nick up to it, all
  // under one hold of the ownership lock: the local terminals are evicted with their
  // farewell ("Another user with this name is online"; their ends tell the links nothing),
  // the other servers' entries leave the directory and the channels, and the report is
  // stored without a word to the watchers (the user stays online). CollisionPreviewStale
  // when the registry cannot evict now (report again). Blocking only when `may_block`
  // (the claim); otherwise a report that needs it comes back `deferred`.
  [[nodiscard]] std::expected<LiveUserReport, LinkSinkError>
  report_remote_user(RemoteUserRecord record, bool record_events, bool may_block = true) const;
  // A linked server reports that `nick` left `server` (its user logged out or was
  // ended there, or the server took the nick from it). A remote user of that server
  // leaves the directory and its channels (logout.completed recorded; sign-off, guild
  // departure, offline event and transfer totals unless the nick is still online
  // somewhere). Otherwise each local terminal of the nick is told "killed by server
  // <alias>" within its byte budget, or closed (one "KESTRUM_SERVER_LINK_DEGRADED
  // remote-kick-notice" line) when the notice cannot be queued or the server has no
  // route; what the directory holds of the nick goes as above. InboundSyncProjection
  // without a directory. Blocking (the transfer totals).
  [[nodiscard]] std::expected<void, LinkSinkError> kick_remote_user(std::string_view nick,
                                                                    std::int32_t server) const;
  // Every user that arrived through the link (drop_offline_server: only those on `server`)
  // leaves the directory and its channels, with the routes and statistics recorded
  // through it; each entry taken is a logout in the operation log, named by the server
  // it was on (killed only after a kill seen here, as for kick_remote_user). Users no longer
  // online anywhere then depart: their transfer totals are
  // stored (the larger count wins), one offline event, a sign-off and a guild departure
  // each. A user still on another link or held locally keeps its nick. Blocking.
  void drop_offline_server(std::int32_t server, std::int64_t link_id) const;
  void drop_link_users(std::int64_t link_id) const;
  // See LinkedPointChange; failures are logged ("KESTRUM_POINTS_DEGRADED
  // error_id=link-delta-no-owner", link-delta, link-update-balance) and dropped. A delta
  // for a user online on another server is that server's to apply.
  boost::asio::awaitable<void> apply_point_change(LinkedPointChange change) const;

  // A point balance a linked server reported (linked_point_balance.hpp); the account
  // lookup and the store run on the blocking-work pool.
  boost::asio::awaitable<void> linked_point_balance(LinkedPointBalanceReport report) const;

  // Server routes, statistics and user locations (server_routes.hpp).
  [[nodiscard]] std::expected<void, LinkSinkError>
  apply_server_stats(std::int32_t server, std::int64_t link_id, LinkStatisticsUpdate stats,
                     bool create) const;
  [[nodiscard]] std::expected<void, LinkSinkError>
  set_route_alias(std::int32_t server, std::int64_t link_id, std::string alias) const;
  [[nodiscard]] std::expected<void, LinkSinkError>
  record_route(std::int32_t server, std::int64_t link_id, std::string name, std::string alias,
               std::uint32_t flags = 0) const;
  // Remote channel presence and definitions (remote_channel_presence.hpp).
  [[nodiscard]] std::expected<ChannelPresenceOutcome, LinkSinkError>
  apply_channel_presence(std::int32_t server, std::int64_t link_id, std::string_view nick,
                         std::string_view channel, bool join) const;
  // apply_channel_definition also sets the topic the definition carries (a non-empty one)
  // and stores what it changes about a registered channel ("KESTRUM_SERVER_LINK_DEGRADED
  // channel-state-persistence" when that fails; the live change stays). Blocking.
  [[nodiscard]] std::expected<bool, LinkSinkError>
  apply_channel_definition(std::int64_t link_id, const LinkedChannelDefinition& definition) const;
  [[nodiscard]] std::expected<bool, LinkSinkError>
  channel_defined_by_link(std::int64_t link_id, std::string_view channel) const;
  // The named channels as this server holds them now, as a link's sync tells of them
  // (ChannelRegistry::channel_sync_entries); none without a channel registry.
  [[nodiscard]] std::vector<ChannelSyncEntry>
  channel_entries(std::span<const std::string> names) const;
  [[nodiscard]] std::expected<bool, LinkSinkError> user_on_link(std::string_view nick,
                                                                std::int64_t link_id) const;

private:
  [[nodiscard]] StoredAccountLevel stored_account_level() const;
  // settle_nick_claim with this server's switch and handle.
  [[nodiscard]] std::expected<NickClaim, LinkSinkError>
  nick_claim(const RemoteUserRecord& record, std::optional<UserLevel> other_holder) const;
  // The upsert of report_remote_user under the held ownership lock, which it releases;
  // `quiet`: no arrival is announced.
  [[nodiscard]] std::expected<std::optional<NetworkUserView>, LinkSinkError>
  upsert_locked(NetworkUserView user, bool record_events, std::unique_lock<std::mutex> ownership,
                bool quiet) const;
  [[nodiscard]] std::expected<CollisionPreview, LinkSinkError>
  preview_locked(std::span<const RemoteUserRecord> records) const;
  // Inserts or replaces the newcomer under the held ownership lock.
  [[nodiscard]] std::expected<AdmissionOutcome, LinkSinkError>
  place_remote_user_held(const RemoteUserRecord& record) const;
  // After the ownership lock: the sign-on, guild update and online event of an added
  // user.
  void announce_arrival(const NetworkUserView& user) const;
  // The removed records whose nick is online nowhere any more, one per nick.
  [[nodiscard]] std::vector<NetworkUserView> departed_for_good(std::vector<NetworkUserView> removed) const;
  // Transfer totals, offline event, sign-offs and guild departures of departed users.
  void settle_departures(std::span<const NetworkUserView> departed) const;
  void drop_link_entries(std::int64_t link_id, std::optional<std::int32_t> server) const;
  void announce_sync_changes(const ChangedLinkUsers& changed) const;
  // What a sync's projection leaves for after the ownership lock.
  struct ProjectedSync {
    ChangedLinkUsers changed{};
    // The routes before the sync: what names the servers of the users that left.
    std::vector<LinkRoute> routes_before{};
    std::vector<ChannelNotification> topic_notices{};
    std::expected<std::vector<ChannelNotification>, LinkSinkError> membership_notices{};
    std::vector<LinkedChannelDefinition> definitions{};
    std::set<std::string, std::less<>> voiced_channels{}; // channel keys
    // The local users a sync with a preview evicted, and the part notices of the
    // channels their terminals were taken out of.
    std::vector<RemoteDeparture> evicted{};
    std::vector<std::move_only_function<void()>> part_notices{};
    // The channels the sync's users joined and left here, for the guild peers.
    LinkedMembershipChanges memberships{};
    // Nick keys of arrivals that are further terminals of users online here: no news for
    // the watchers and the guild.
    std::set<std::string, std::less<>> beside_local{};
  };
  // A sync's directory tables (holding the directory lock) and channel state, prepared
  // and not yet stored (link_inbound_sink_sync.cpp).
  struct PreparedSync;
  // The channel registry a sync lays its channel state over; a sink without the network
  // users cannot project a sync, one whose registry is gone cannot prepare its channels.
  [[nodiscard]] std::expected<std::shared_ptr<ChannelRegistry>, LinkSinkError>
  sync_channels() const;
  // With the ownership lock held, changing nothing: the snapshot's kept users and routes
  // laid over what the link reported, then its channel state.
  [[nodiscard]] std::expected<PreparedSync, LinkSinkError>
  prepare_sync_held(SyncSnapshot& snapshot, std::int64_t link_id, std::vector<NetworkUserView> kept,
                    const ProjectionClaims& claims, ChannelRegistry& channels) const;
  // With the ownership lock held: stores the directory tables, takes the `leaving` local
  // terminals out of their channels, installs the channel state; the notices are built,
  // not delivered.
  [[nodiscard]] ProjectedSync commit_sync_held(PreparedSync prepared, ChannelRegistry& channels,
                                               std::span<const SessionHandle> leaving) const;
  // After the ownership lock: the offline events, sign-offs (a cloaked user's only to
  // the privileged watchers) and guild departures of local users a sync evicted.
  void announce_evicted_users(std::span<const RemoteDeparture> evicted) const;
  // After the ownership lock: the channel rows, the notices and the presence changes.
  void finish_sync(ProjectedSync projected, ChannelRegistry& channels) const;
  // After a remote user under the nick came: a local holder's sharing figure in its
  // channels. After remote users left: the same, and the return routes of links each
  // nick left.
  void refresh_local_holder(std::string_view nick) const;
  void refresh_after_departures(std::span<const NetworkUserView> users) const;
  [[nodiscard]] bool rich_text_topics() const noexcept;

  LinkSinkHandles handles_;
  LocalLinkIdentity identity_;
  LinkRuntimeSettings settings_;
  // Serialises the stores of linked channel rows (inbound_channel_state.hpp): taken after
  // the ownership lock is released and before the channel registry's lock.
  mutable std::mutex channel_persistence_;
};

class RegisteredSyncSink {
public:
  // `settings` are the link settings at start, read while `handles.link_settings` is
  // null; `identity` is carried into every snapshot unchanged.
  RegisteredSyncSink(std::shared_ptr<const LinkedServerRepository> repository,
                     LinkSinkHandles handles, LinkRuntimeSettings settings,
                     std::optional<LocalLinkIdentity> identity = std::nullopt)
      : repository_(std::move(repository)), handles_(std::move(handles)),
        settings_(std::move(settings)), identity_(std::move(identity)) {}

  [[nodiscard]] const std::shared_ptr<const LinkedServerRepository>& repository() const noexcept {
    return repository_;
  }

  // The snapshot a newly linked server is sent first (initial_sync_capture.cpp). The
  // account and ban rows are read first, between two reads of their revisions; the rest
  // is read under the user-ownership lock, which keeps logins, admissions and
  // departures out, and the database, session, channel, directory and share revisions
  // are read again under it: any change since the first read fails the capture with
  // InitialSyncRevisionChanged, so what is sent is one consistent state. A failed step
  // gives its label and nothing of the snapshot.
  [[nodiscard]] std::expected<InitialSyncSnapshot, RegisteredSyncError>
  capture_initial_sync_snapshot() const;

  // The local users' reads of the user-sync publication and the initial sync. They take
  // each registry figure under its own short lock, so a user who leaves meanwhile simply
  // has fewer of them; a registered terminal's account is read from the main database.
  //
  // For each name in order, the user's preferred terminal (the name compared folded),
  // none when the user has no terminal here. OnlineUserRead (no session registry),
  // OnlineUserAccount, RegisteredCredentialCipher, OnlineUserPoints. A run of logins
  // is read at once: one leased connection, the cipher read once and the account rows
  // in one read transaction; a failure of the shared steps fails only the users that
  // needed them (those with a present account).
  [[nodiscard]] std::vector<std::expected<std::optional<OnlineUserView>, RegisteredSyncError>>
  read_online_users(std::span<const std::string> user_names) const;

  // The account reads of the initial sync and the account publication. Each blocks on
  // the main database (callers run it on the blocking-work pool); without a repository
  // each fails with its label.
  //
  // The balance of the account the name and link credential prove (none for an
  // unknown name, a wrong credential, or an account without a balance row).
  // RegisteredBalanceAccount, RegisteredBalance.
  [[nodiscard]] std::expected<std::optional<StoredPointBalance>, RegisteredSyncError>
  read_verified_point_balance(std::string_view user_name, std::string_view credential) const;
  // Every point balance by account id. PointBalances.
  [[nodiscard]] std::expected<std::map<AccountId, StoredPointBalance>, RegisteredSyncError>
  load_point_balances() const;
  // The notice of a present account (none without one), marking it seen now (a
  // second notice within the same second gets last_seen + 1). RegisteredNotice,
  // RegisteredCredentialCipher, RegisteredNoticePassword (no sealed password, one of 12
  // bytes or fewer, or one that does not open). A balance that cannot be read writes
  // "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=registered-notice-points"
  // and the notice goes without it.
  [[nodiscard]] std::expected<std::optional<RegisteredNotice>, RegisteredSyncError>
  read_registered_notice(const RegisteredAccountKey& key) const;
  // What the publication of `change` reads (registered_account_change.hpp): the
  // notice of the account it names (by name or by id, as its kind says); a
  // RecoveryAddress change also reads the recovery address (RegisteredEmail when it
  // cannot be read). None for an absent account or an unknown kind.
  [[nodiscard]] std::expected<std::optional<RegisteredAccountRead>, RegisteredSyncError>
  read_registered_account(const RegisteredAccountChange& change) const;
  // The next page of the accounts a linked server's initial sync left out: at most
  // `limit` present accounts in id order after `after` (none: from the first), those
  // whose ids the sorted `skip` holds passed over (and, with a sorted `only` that is not
  // empty, those it does not hold), as notices that mark nothing seen. An account whose
  // password is missing or does not open is counted as unsendable.
  // RegisteredNotice, RegisteredCredentialCipher.
  [[nodiscard]] std::expected<RegisteredNoticePage, RegisteredSyncError>
  read_registered_page(std::optional<AccountId> after, std::uint16_t limit,
                       std::span<const AccountId> skip,
                       std::span<const AccountId> only = {}) const;
  // The activity of every present account by id. RegisteredActivityRead.
  [[nodiscard]] std::expected<std::map<AccountId, RegisteredAccountActivity>, RegisteredSyncError>
  load_registered_activity() const;
  // The extension of every online user by folded name, in name order. OnlineIpv6 (no
  // session registry).
  [[nodiscard]] std::expected<std::map<std::string, OnlineExtension, std::less<>>, RegisteredSyncError>
  collect_online_extensions() const;

private:
  // The account rows, cipher and balances of the registered terminals among `reads`
  // (read_online_users).
  void read_online_accounts(
      std::vector<std::expected<std::optional<OnlineUserView>, RegisteredSyncError>>& reads) const;
  // The consent state, the IPv6 address, the terminals, the arrival value and the share
  // figures of the user under the folded key.
  [[nodiscard]] OnlineExtension online_extension(std::string_view name, const std::string& key) const;

  // The guild users classic links see, with their public channels (none without a
  // guild or a channel registry).
  [[nodiscard]] GuildLinkPresentations guild_presentations() const;

  std::shared_ptr<const LinkedServerRepository> repository_;
  LinkSinkHandles handles_;
  LinkRuntimeSettings settings_;
  std::optional<LocalLinkIdentity> identity_;
};

// The initial sync job of a new link, run as one job on the blocking-work pool, in this
// order: the snapshot (taken again, up to four times in all, while it is refused with
// "initial-sync-revision-changed"); `with_points`: the point balances (their failure ends the job,
// "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=point-balances-<label>");
// `with_extensions` too: the online extensions and the accounts' activity (each failure
// logged as "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=kestrum-extensions-<label>" or
// "registered-activity-<label>" and sent empty).
[[nodiscard]] std::expected<InitialSyncData, RegisteredSyncError>
gather_initial_sync(const RegisteredSyncSink& sink, bool with_points, bool with_extensions);

// What the initial sync may take of the peer, as LinkInboundSink::sync_budget reads it
// from the handles (`start` when they hold no live link settings).
[[nodiscard]] SyncBudget sync_budget_of(const LinkSinkHandles& handles,
                                        const LinkRuntimeSettings& start);

// Runs the commands that arrive over a link, with its own copies of the service
// handles, through the executor installed in `handles.commands`.
class LinkCommandHandler {
public:
  explicit LinkCommandHandler(LinkSinkHandles handles) : handles_(std::move(handles)) {}
  [[nodiscard]] const LinkSinkHandles& handles() const noexcept { return handles_; }
  // The installed executor for the time of one command; null while none is.
  [[nodiscard]] std::shared_ptr<LinkCommandExecutor> executor() const {
    return handles_.commands ? handles_.commands->upgrade() : nullptr;
  }

private:
  LinkSinkHandles handles_;
};

} // namespace kestrum
