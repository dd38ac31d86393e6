#pragma once

// SessionRuntime: the one record of shared handles that every registered session uses.
// The service start builds it once, before any session runs, by filling its fields and
// through the builder steps below; the session events then receive copies of it.
//
// Ownership and copies: a plain value. The handles inside are reference-counted and the
// cells are shared handles, so a copy ("a clone of the runtime") shares every service,
// table, slot and cell with the original: a change of a cell or a table made through one
// copy is seen by all. The plain texts and numbers are copied and never change once the
// start has finished.
//
// Thread safety: the builder steps run only during the start, on one thread. After that
// the record is read-only; what changes is behind the shared cells, tables and slots,
// each of which takes its own lock (or atomic) for one copy or one update and never two
// at once.
//
// Operations of the runtime live beside the concern they serve, as free functions taking
// the record (or the handles they read): the hooks and tracking tables in
// session_hooks.hpp, the background tasks and channel calls in session_runtime_tasks.hpp,
// login completion in login_completion.hpp, the texts and notices in their own files.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "documents/login_consent.hpp"
#include "documents/point_settings.hpp"
#include "observability/operation_event_kind.hpp"
#include "persistence/access/connection_limits.hpp"
#include "persistence/database/database.hpp"
#include "persistence/points/point_error.hpp"
#include "registry/session_handle.hpp"
#include "registry/share_count_source.hpp"
#include "runtime/access_rule_host_cache.hpp"
#include "runtime/announced_server_name.hpp"
#include "runtime/backup_storage_view.hpp"
#include "runtime/hook_slot.hpp"
#include "runtime/login_link_settings.hpp"
#include "runtime/share_settle_records.hpp"
#include "settings/live_settings_cells.hpp"
#include "settings/settings_key_cells.hpp"
#include "texts/login_welcome.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct ActivityHistory;
struct StatisticsFigures;
class ChannelList;
class ChannelMembershipPort;
class ConfigVariableStore;
class ProcessControl;
class ServerPingRelay;
class ChannelRegistry;
class SessionDeparture;
class FollowUpExecutor;
class LinkQueryService;
class PasswordResetMailJob;
class FilenameBlockList;
class GuildLookups;
class GuildService;
class HotlistContext;
class LinkHook;
class LinkCommandRelay;
class DataPortProbeScheduler;
class LoginAccountCommands;
class LoginAuthority;
class LoginAccessRules;
class LoginConsentStore;
class MsgServStore;
class MsgServRelayHandler;
class OpenNapSettingsControl;
class OperationLog;
class PasswordDenyList;
class QueryRateWindow;
class RedirectCandidateSource;
struct ReservedNameCheck;
class ServerLinkControl;
class ServiceMessagePort;
class SessionRegistry;
struct SessionServices;
class ShareRequestInterceptor;
class ShareRequirementCheck;
struct ShareServices;
class TimedNickMemo;
struct TransferContext;
class TransferRequestLimiter;
class UserCommandOperations;
class UserDirectory;
class UserEgress;
class UserLevelNames;
class UnregisteredWallopForwarder;
struct UnregisteredNoticeHandle;

// The local share catalogue's totals as the statistics replies show them.
using LocalShareFigures = ShareFigures;

// The per-session state table of the minimum-share sweep. The state is the sweep's.
struct MinShareSessionState {
  std::uint64_t shared_files = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t since = 0; // Unix seconds

  friend bool operator==(const MinShareSessionState&, const MinShareSessionState&) = default;
};
struct MinShareStateTable {
  std::mutex mutex;
  std::unordered_map<SessionHandle, MinShareSessionState, SessionHandleHash> sessions;
};

// One channel line's point credit for a registered account, handed off the line's path.
struct PointCredit {
  std::string account; // the registered account name
  std::int64_t delta = 0;
};

// The point store of the runtime: the points economy's settings and balances in the
// main database. The store itself belongs to the points service; the runtime only reads
// its settings, applies the login floor and charges searches through it. Every call
// blocks (SQLite); callers run them as jobs of the login authority. Thread-safe.
class PointStore {
public:
  virtual ~PointStore() = default;
  // The stored points settings, or none when there is no usable "points" section.
  [[nodiscard]] virtual std::expected<std::optional<PointSettings>, PointError>
  load_settings() const = 0;
  // Brings the balance of `account` (the registered account name) up to at least
  // `floor` and answers the resulting balance.
  [[nodiscard]] virtual std::expected<std::int64_t, PointError>
  apply_login_floor(std::string_view account, std::int64_t floor) const = 0;
  // The balance of `account`; an account without a balance row is an error.
  [[nodiscard]] virtual std::expected<std::int64_t, PointError>
  read_balance(std::string_view account) const = 0;
  // Adds `delta` (negative: takes away) to the balance of `account`.
  [[nodiscard]] virtual std::expected<void, PointError>
  apply_delta(std::string_view account, std::int64_t delta) const = 0;
  // Applies each credit in order, as apply_delta would one after the other; one answer
  // per credit, in the same order. A store may apply them in one step.
  [[nodiscard]] virtual std::vector<std::expected<void, PointError>>
  apply_deltas(std::span<const PointCredit> credits) const;
  // The two balances after a transfer: the giver's and the receiver's.
  struct TransferBalances {
    std::int64_t sender = 0;
    std::int64_t receiver = 0;
  };
  // Moves `amount` (0 or more) from `from` to `to` in one step, both registered account
  // names; InsufficientBalance when `from` cannot give that much, and then nothing
  // changes. A transfer to oneself changes nothing and answers the balance twice. A store
  // that does not transfer answers OwnerUnavailable.
  [[nodiscard]] virtual std::expected<TransferBalances, PointError>
  transfer(std::string_view from, std::string_view to, std::int64_t amount) const;
};

// Where channel lines' point credits go: points/point_credit_queue.hpp applies them in
// order on a task of its own. Never waits; a credit it cannot take is dropped with a line.
// Thread-safe.
class PointCreditSink {
public:
  virtual ~PointCreditSink() = default;
  virtual void submit(PointCredit credit) = 0;
};

// The handles that message delivery reads of the runtime. The builder steps that
// install one of them refresh this copy too, so delivery never sees an older handle
// than the runtime.
struct SessionDeliveryContext {
  std::shared_ptr<const OperationLog> operation_log;
};

// What the consent step installs: the live cell of the consent settings and of the
// pseudo-user that speaks for the consent step (shared with the settings control, so a
// saved change reaches the next check), and the consent store.
struct LoginConsentParts {
  LiveConsentCell consent;
  std::shared_ptr<LoginConsentStore> store;
};

// Why set_server_display_name changed nothing: the greeting frames cannot be built with
// the name (see build_login_welcome_frames); carries that error.
struct ServerDisplayNameRefused {
  protocol::NoticeEncodeError welcome;
  friend bool operator==(const ServerDisplayNameRefused&, const ServerDisplayNameRefused&) = default;
};
[[nodiscard]] std::string error_text(const ServerDisplayNameRefused& error);
[[nodiscard]] std::string error_debug(const ServerDisplayNameRefused& error);

// The current values behind the extension settings-key query, copied from their
// sources once (extension_settings_snapshot). Which user they apply to, and how each
// becomes a reply value, is the query's matter.
struct ExtensionSettingsSnapshot {
  // chat.flood.*
  ChatFloodSettings chat_flood;
  // chat.im.max_bytes, chat.msgserv.enabled
  std::uint64_t im_max_bytes = 0;
  bool msgserv_enabled = false;
  // search.rate.per_minute (0 = no limit), search.browse.max_results
  std::uint32_t search_rate_per_minute = 0;
  std::uint64_t browse_max_results = 0;
  bool browse_unlimited = false;
  // transfer.request_limit.*
  TransferRequestLimit transfer_request_limit;
  // transfer.share.max_files (none = unlimited)
  std::optional<std::uint64_t> share_max_files;
  // transfer.min_share.*
  std::optional<std::uint64_t> min_share_disconnect_files;
  std::optional<std::uint64_t> min_share_disconnect_bytes;
  MinShareCombination min_share_disconnect_combination = MinShareCombination::Or;
  std::optional<std::uint64_t> min_share_leech_files;
  std::optional<std::uint64_t> min_share_leech_bytes;
  MinShareCombination min_share_leech_combination = MinShareCombination::Or;
  std::uint64_t min_share_grace_seconds = 0;
  // points.* (points_settings: none without a point store or readable settings)
  std::optional<PointSettings> points;
  // login.consent.*
  bool consent_required = false;
  bool consent_block_transfer = false;
  bool consent_block_chat = false;
  // login.multi_login.enabled, login.ip.max_connections, login.reconnect_cooldown.enabled
  bool multi_login_enabled = false;
  std::uint16_t max_connections_per_ip = 0;
  bool reconnect_cooldown_enabled = false;
  // vwb.*
  BackupStorageView backup;
};

struct SessionRuntime {
  // ---- Fixed values, set when the runtime is built ------------------------------------

  // The largest payload of a frame built for a session (below 65536).
  std::size_t max_payload = 0;
  // The one protocol language of the service; every text is rendered in it.
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  // The server name (the actor of server notices, the greeting's first name).
  std::string server_name;
  // The runtime's own name text: the default server name the settings are loaded with.
  std::string own_name;
  // The second name of the greeting as the runtime was built (set_server_display_name);
  // what announced_server_name answers without `announced_name`.
  std::string server_display_name;
  // The display name as saved since, checked against the greeting (null: the built one
  // stays). The server name stays `server_name` either way (announced_server_name.hpp).
  std::shared_ptr<const AnnouncedServerName> announced_name;
  // The ghost probe's time limit in milliseconds.
  std::uint64_t ghost_probe_timeout_ms = 0;
  // The longest ignore list (0 = no limit).
  std::uint16_t ignore_limit = 0;
  // The longest hotlist of a user below Moderator (0 = no limit).
  std::uint16_t hotlist_limit = 0;
  // When the service was built: Unix seconds (0 before 1970) and the monotonic clock.
  std::uint64_t started_at_unix = 0;
  std::chrono::steady_clock::time_point started_at{};

  // ---- Services ----------------------------------------------------------------------

  std::shared_ptr<SessionRegistry> registry;
  // The session services bundle: the fixed texts proven to frame (the login refusals,
  // the error replies), the server name, the console user's name cell.
  std::shared_ptr<const SessionServices> services;
  std::shared_ptr<const LoginAuthority> login_authority;
  std::shared_ptr<const OperationLog> operation_log; // null: no operation log
  // Where operation events of the runtime go (empty: not recorded).
  OperationEventRecorder operation_events;
  std::shared_ptr<UserLevelNames> level_names;
  LockedCell<std::string> console_username{std::string("Admin")};
  std::shared_ptr<UserDirectory> user_directory;
  // The one delivery service of the runtime, over `registry` and `user_directory`, so
  // that an installed link egress is seen by every event; null: each user builds its
  // own over those two (without a link egress).
  std::shared_ptr<UserEgress> egress;
  // The ports the transfer and direct-browse relays use (transfer_context.hpp); null:
  // none of them, every request relayed the plain way. Its channel port is the channel
  // registry, which the start puts there once there is one.
  std::shared_ptr<const TransferContext> transfer;
  // The flood limit of transfer requests (login/transfers/transfer_request_limiter.hpp); null: no
  // limit.
  std::shared_ptr<TransferRequestLimiter> transfer_limiter;
  // The set-level command (message 606) run by the server on behalf of `actor_name` at
  // `actor_level` with the message's payload (in the encoding `utf8` names) on this
  // runtime; answers whether the change was made. The service start installs the
  // operator commands' one; empty: the flood limit's demotion lowers the user's live
  // terminals itself (transfer_flood_enforcement.hpp).
  std::function<boost::asio::awaitable<bool>(const SessionRuntime& runtime,
                                             std::string actor_name, UserLevel actor_level,
                                             std::string payload, bool utf8)>
      set_user_level_command;
  // The operator and account commands forwarded whole (commands/user_command_operations.hpp)
  // and the login service's account commands (login/account_commands/login_account_commands.hpp); null:
  // not installed, each such command answers the empty list (a password change reports
  // nothing to tell).
  std::shared_ptr<UserCommandOperations> user_commands;
  std::shared_ptr<LoginAccountCommands> account_commands;
  // The share requirement of downloads (login/after_login/share_requirement.hpp); null: met by all.
  std::shared_ptr<const ShareRequirementCheck> share_requirement;
  // The last text a user was given to refer back to, for one hour: the channel it was
  // invited to, or the note a linked server left for it (8002). A join whose channel is
  // only digits takes the text instead. Null: nothing is remembered.
  std::shared_ptr<TimedNickMemo> invitation_memo;
  std::shared_ptr<ChannelRegistry> channel_registry;
  // The same registry as the lower folders reach it; null: no channels.
  std::shared_ptr<ChannelMembershipPort> channel_memberships;
  // The departure port each login's session guard holds (delivery/egress/return_routes.hpp: the
  // session's return routes forgotten, then its channels left); one for the runtime, made
  // once `channel_registry` and `egress` are in place. Null: each login makes its own.
  std::shared_ptr<SessionDeparture> session_departure;
  // Sign-on and sign-off notices to hotlist watchers; null: none are sent.
  std::shared_ptr<HotlistContext> hotlist;
  std::shared_ptr<ChannelList> channel_list;
  std::shared_ptr<GuildService> guild; // null: no guild
  // The share runtime (shares/runtime/share_services.hpp); null: no shares this run.
  std::shared_ptr<const ShareServices> shares;
  // Set when the share storage failed at the start (`shares` is null then): the sessions'
  // share commands get the unavailable-storage answer instead of "no share service".
  bool share_storage_failed = false;
  // The per-session query windows of searches, browses and hash finds
  // (shares/search/query_rate_window.hpp); null: no rate limit.
  std::shared_ptr<QueryRateWindow> query_rate;
  // The service's activity counters (observability/counters.hpp): one search or browse
  // counted per started query; null: nothing counted.
  std::shared_ptr<ActivityHistory> activity;
  // The local share catalogue's committed files and bytes, for '>server stats'; empty
  // when the run has no share catalogue (the figures read 0).
  std::function<boost::asio::awaitable<LocalShareFigures>()> local_share_figures;
  // The files each session tried to share that the block list refused (kept uncounted
  // in the share catalogue), by session id, for '>admin blocked', read on the blocking
  // pool; empty when the catalogue cannot be read. Empty function: no share catalogue.
  std::function<boost::asio::awaitable<std::map<SessionId, std::uint64_t>>()> blocked_share_counts;
  // The backup score of a user's greeting (the backup-storage service's job, run on the
  // blocking-work pool and awaited): a score, none, or the text of why the job did not
  // complete. Empty without a backup-storage service.
  std::function<boost::asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>>(
      std::string user)>
      contribution_score;
  // Offered every admitted search and browse before the plain start
  // (share_request_interceptor.hpp); null: none.
  std::shared_ptr<const ShareRequestInterceptor> share_interceptor;
  // The filename block list (shares/blocklist/filename_block_list.hpp); null: none.
  std::shared_ptr<const FilenameBlockList> filename_blocklist;
  // The same guild runtime, as the session runtime's kinds ask it (guild_lookups.hpp).
  std::shared_ptr<GuildLookups> guild_lookups;
  std::shared_ptr<const PointStore> point_store; // null: no points
  // The channel lines' credits (null: each is applied on its line's path, awaited).
  std::shared_ptr<PointCreditSink> point_credits;
  std::shared_ptr<MsgServStore> msgserv_store;   // null: no MsgServ
  std::shared_ptr<LoginConsentStore> consent_store;
  // Checks announced data ports (data_port_probe_scheduler.hpp); null: none checked.
  std::shared_ptr<DataPortProbeScheduler> data_port_probe;
  SessionDeliveryContext delivery;
  // The live OpenNap settings (the message of the day read on request); null: none.
  std::shared_ptr<const OpenNapSettingsControl> settings_control;
  // The main database the OpenNap settings are loaded from; none: no settings source.
  std::optional<Database> settings_database;
  // Adds an address to the per-minute set of client addresses when the flag (the live
  // reconnect-cooldown switch) is set; empty: nothing is recorded.
  std::function<void(const IpAddress& address, bool enabled)> record_minute_client_address;

  // Runs the follow-up events of the '>' channel commands (follow_up_executor.hpp);
  // null: a follow-up answers empty and completes.
  std::shared_ptr<const FollowUpExecutor> follow_ups;
  // Answers the private messages to the service pseudo-users
  // (delivery/messages/service_message_port.hpp); null: such a message answers empty.
  std::shared_ptr<const ServiceMessagePort> service_messages;
  // The runtime's event channel for text events (post_text_message); empty: there is no
  // listener and texts are dropped. It must not block. The service installs none: the
  // account changes that post here (password changes, registrations, muzzles, levels) are
  // told to operators and links by their own commands, and nothing of this server waits
  // for the names; the channel stays for an owner that would.
  std::function<void(std::string text)> text_events;
  // The password-reset mail job of ">admin passmail" (mail/password_reset_mail.hpp);
  // null: every request fails.
  std::shared_ptr<const PasswordResetMailJob> password_reset_mail;
  // The server's own ts flag, as ">server ts" shows it. No setting or command sets it and
  // no link message carries one (LinkedServerReport::ts stays false too), so every line of
  // ">server ts" reads "no"; the query keeps its lines for the clients that ask.
  FlagCell<bool> ts_enabled = make_flag_cell<bool>(false);

  // ---- Live cells (shared with the settings control) ----------------------------------

  ConnectionLimitsCell connection_limits;
  // The cells of the settings keys that have one of their own (the private-message
  // byte limit, the MsgServ switch): settings/settings_key_cells.hpp.
  SettingsKeyCells key_cells;
  LockedCell<ChatFloodSettings> chat_flood{ChatFloodSettings{}};
  LockedCell<TransferRequestLimit> transfer_request_limit{TransferRequestLimit{}};
  LockedCell<RuntimeLimits> runtime_limits{RuntimeLimits{}};
  // Whether rich text ("{\rtf") may be sent in private messages (channelRtfEnabled).
  FlagCell<bool> channel_rtf_enabled = make_flag_cell<bool>(false);
  // Whether a join that creates a channel puts "#" in front of a name without one
  // (prependChannelHash), read at each join.
  FlagCell<bool> prepend_channel_hash = make_flag_cell<bool>(false);
  // Whether a Moderator or higher who joins a channel with operator rights there is
  // announced as its operator, as a listed channel operator always is (showOperators),
  // read at each join.
  FlagCell<bool> show_operators = make_flag_cell<bool>(false);
  // Whether a User-level session may register its own nickname through NickServ
  // (allowRegister), read at each request.
  FlagCell<bool> allow_register = make_flag_cell<bool>(false);
  FlagCell<bool> multi_login_enabled = make_flag_cell<bool>(false);
  // Whether operators are told of bans that links or the transfer flood limit impose:
  // the "Notify server bans" flag of the operator notice settings, shared with them.
  FlagCell<bool> linked_ban_notice = make_flag_cell<bool>(true);
  // The share limits of the settings (shareSearchPaused: sharing and searching paused for
  // maintenance), the settings control's own cell, so a pause saved while the server runs
  // holds from the next request on.
  LockedCell<ShareLimits> share_limits{ShareLimits{}};
  // The address-conversion word (local_to_global_word) and the detected external IPv4
  // address (first octet most significant; 0 = none detected).
  FlagCell<std::uint64_t> local_to_global = make_flag_cell<std::uint64_t>(0);
  FlagCell<std::uint32_t> detected_external_ipv4 = make_flag_cell<std::uint32_t>(0);
  // The consent settings and the consent pseudo-user's name, read at each check.
  LiveConsentCell consent = make_live_consent_cell(ConsentSettings{}, std::string{});

  // ---- Force-enter state, tracking tables and hook slots (session_hooks.hpp) ----------

  LockedCell<ForceEnterSettings> force_enter{ForceEnterSettings{}};
  std::shared_ptr<TrackedSessionSet> tracked_sessions = std::make_shared<TrackedSessionSet>();
  std::shared_ptr<SettleDeadlineMap> settle_deadlines = std::make_shared<SettleDeadlineMap>();
  std::shared_ptr<ShareActivityMap> share_activity = std::make_shared<ShareActivityMap>();
  std::shared_ptr<DeferredAutojoinMap> deferred_autojoins = std::make_shared<DeferredAutojoinMap>();
  std::shared_ptr<MinShareStateTable> min_share_states = std::make_shared<MinShareStateTable>();
  std::shared_ptr<HookSlot<LinkHook>> user_update_hook = std::make_shared<HookSlot<LinkHook>>();
  // What the '>server' queries and the admin debug counters ask the link layer
  // (link_query_service.hpp); empty: no link layer.
  std::shared_ptr<HookSlot<LinkQueryService>> link_queries =
      std::make_shared<HookSlot<LinkQueryService>>();
  // Where server pings and relayed variable commands go to the linked servers
  // (server_ping_relay.hpp); null: no link relay.
  std::shared_ptr<ServerPingRelay> ping_relay;
  // The configuration variables of message 810 (config_variable_store.hpp); null: none.
  std::shared_ptr<ConfigVariableStore> config_variables;
  // Restart and reboot (process_control.hpp); null: neither can be done.
  std::shared_ptr<ProcessControl> process_control;
  // The link supervisor's control handle (links/server_link_control.hpp); empty while the
  // server links are not running.
  std::shared_ptr<HookSlot<ServerLinkControl>> server_link_control =
      std::make_shared<HookSlot<ServerLinkControl>>();
  // Where changes to the offline-message store go on to the linked servers
  // (delivery/msgserv/msgserv_relay.hpp); empty: nowhere.
  std::shared_ptr<HookSlot<MsgServRelayHandler>> msgserv_relay =
      std::make_shared<HookSlot<MsgServRelayHandler>>();
  // The operator commands' relay to the linked servers and their attached consoles
  // (link_command_relay.hpp); empty: no relay, no attached console.
  std::shared_ptr<HookSlot<LinkCommandRelay>> link_command_relay =
      std::make_shared<HookSlot<LinkCommandRelay>>();
  // Set when refused unregistered logins are recorded and noticed (the start's readiness
  // check passed); null: neither happens (login/refusals/unregistered_login_wallop.hpp).
  std::shared_ptr<const UnregisteredNoticeHandle> unregistered_notice;
  // Where the unregistered-login wallop goes on to the linked servers; empty: nowhere.
  std::shared_ptr<HookSlot<UnregisteredWallopForwarder>> unregistered_wallop_forwarder =
      std::make_shared<HookSlot<UnregisteredWallopForwarder>>();

  // ---- login admission ------------------------------------------------------------------

  // The service's login-refusal switch: while set, every login ends at once (code 5).
  FlagCell<bool> login_refused = make_flag_cell<bool>(false);
  // The session limit of the limit service (the shared limit cell); null: no limit.
  std::shared_ptr<std::atomic<std::uint64_t>> session_limit;
  // The shortest password registration and password changes take, in characters (0: no
  // minimum); the live `passwordMinimumLength` while its switch is on.
  FlagCell<std::uint8_t> password_minimum_length = make_flag_cell<std::uint8_t>(0);
  // The passwords registration and password changes refuse; null: none refused.
  std::shared_ptr<const PasswordDenyList> password_deny_list;
  // The reserved-name test of unregistered logins; null: the built-in defaults.
  std::shared_ptr<const ReservedNameCheck> reserved_names;
  // The access rules a login's address is judged by; null: no rules.
  std::shared_ptr<const LoginAccessRules> access_rules;
  // The addresses of the rules that name hosts, kept by the access-rule DNS refresh.
  std::shared_ptr<AccessRuleHostCache> access_rule_hosts = std::make_shared<AccessRuleHostCache>();
  // What the login decision reads of the link settings, shared with the link settings
  // store, which writes it with every stored row.
  LoginLinkSettingsCell login_link_settings{LoginLinkSettings{}};
  // The redirect candidate source the server-link transport installs; held weakly.
  std::shared_ptr<HookSlot<RedirectCandidateSource>> redirect_source =
      std::make_shared<HookSlot<RedirectCandidateSource>>();
  // 64 random bits for the choice of a redirect server; none when the source failed.
  // Empty: the operating system's secure source.
  std::function<std::optional<std::uint64_t>()> redirect_random;
  // The user-name rule's mode for login nicknames: two-byte mode when set, ASCII mode
  // otherwise (the settings' allow_two_byte_username).
  FlagCell<bool> allow_two_byte_username = make_flag_cell<bool>(false);

  // ---- Builder steps ------------------------------------------------------------------
  // Each takes the record by value (call on an rvalue), releases the value it replaces,
  // installs the new one and returns the record.

  [[nodiscard]] SessionRuntime with_msgserv_store(std::shared_ptr<MsgServStore> store) &&;
  [[nodiscard]] SessionRuntime with_point_store(std::shared_ptr<const PointStore> store) &&;
  // The live consent cell and the store.
  [[nodiscard]] SessionRuntime with_login_consent(LoginConsentParts parts) &&;
  // The operation log (null: none), in the runtime and its delivery context.
  [[nodiscard]] SessionRuntime with_operation_log(std::shared_ptr<const OperationLog> log) &&;
  // The greeting's second name and flag byte, once the welcome frames have been proven
  // buildable with it in both text encodings under `max_payload`. When they cannot be,
  // nothing changes: the record comes back as it was, with the refusal.
  struct DisplayNameResult;
  [[nodiscard]] DisplayNameResult set_server_display_name(std::string name) &&;

  // texts and notices
};

struct SessionRuntime::DisplayNameResult {
  SessionRuntime runtime;
  std::optional<ServerDisplayNameRefused> refused; // none: the name was installed
};

// Raises the peaks of the activity counters (ActivityHistory::raise_statistics_peaks) to
// what a statistics path computed; a peak never shrinks. Nothing happens without the
// counters. Lock-free, any thread.
void record_stats_peaks(const SessionRuntime& runtime, const StatisticsFigures& figures) noexcept;

// The name the server announces beside its server name: the saved display name, or the
// server name while none is saved (announced_server_name.hpp); without `announced_name`,
// `server_display_name`, else the server name.
[[nodiscard]] std::string announced_server_name(const SessionRuntime& runtime);

// The display name of `level` from the runtime's level names (the defaults without them).
[[nodiscard]] std::string level_display_name(const SessionRuntime& runtime, UserLevel level);

// The peak-user counter: the most users online here at once since the start
// (ActivityHistory::local_users_peak, raised by every completed login and every
// statistics snapshot); -1 without activity counters. Lock-free, any thread.
[[nodiscard]] std::int64_t read_shared_counter(const SessionRuntime& runtime);

// Whether sharing and searching are paused for maintenance (read lock, one copy).
[[nodiscard]] bool shares_paused(const SessionRuntime& runtime);

// Whether the session is in the tracked-session set (its initial shares are still being
// registered).
[[nodiscard]] bool tracked_session_contains(const SessionRuntime& runtime,
                                            const SessionHandle& handle);

// The points settings of the runtime's point store; none without a store, without usable
// settings, or when they cannot be read (then "KESTRUM_POINTS_DEGRADED
// error_id=settings-read"). Blocks (SQLite).
[[nodiscard]] std::optional<PointSettings> points_settings(const SessionRuntime& runtime);

// The snapshot of the values behind the extension settings query. Each source is read
// once, one lock at a time. Without a settings source, or when the OpenNap settings
// cannot be read, the values taken from them are 0 or false, except the minimum-share
// grace period, 180. Blocks (SQLite): call from the blocking pool.
[[nodiscard]] ExtensionSettingsSnapshot extension_settings_snapshot(const SessionRuntime& runtime,
                                                                    BackupStorageView backup);

} // namespace kestrum
