#pragma once

// The OpenNap service: everything the server runs for OpenNap clients and linked
// servers, started by the serve body after the administration listener is bound and
// taken down in order at the end.
//
// start_open_nap_service runs its stages in this order, one member function of
// OpenNapServiceBuilder each (open_nap_service_builder.hpp):
//   1. open_store_and_settings: one main-database connection (its pragmas checked), kept
//      for the service; the OpenNap settings: the three stored sections
//      ("open_nap_listeners", "open_nap_runtime", "server_identity") and the side
//      switches, or, when none is stored, the settings of a new installation for the
//      machine's host name, stored first (load_open_nap_settings_at_start); the deny
//      lists; the user-name mode from "allowTwoByteUsername"; the derived values: event
//      concurrency, the frame capacity (max payload + 4), the session outbox limit, the
//      session-limit semaphore;
//   2. open_settings_control: the live settings cells and the settings control over them
//      (the one writer of the cells after each apply); with a logs directory, the channel
//      log writer over it, its enabled switch attached to the settings control (a writer
//      thread that cannot start leaves an unavailable writer, and the start goes on);
//   3. open_run_directory_and_log: this run's share temp directory under the data root
//      (kept in the service; a failure is kept silently for stage 6) and the
//      stale-directory sweep thread; the operation log (without it, no server links);
//   4. register_sessions: the session registry and its cleanup retry worker; the console
//      channel feed and the console session (console_session.hpp: the console user
//      registered under its configured name; a refusal ends the start as
//      InvalidRuntimeConfiguration; attached to the settings control, so that an apply
//      that renames the console user moves it), later entered in the channel index; the
//      network user directory; the session services, whose assembly proves that the
//      server name and the fixed session texts frame within the maximum payload;
//   5. load_link_settings, start_tls, wire_links: the stored link settings
//      (load_link_settings_at_start: a missing or unreadable row degrades to the
//      defaults), which seed the link settings store and its watch, and the
//      linked-server repository over that store (links/store/); the OpenNap TLS runtime:
//      the self-signed certificate (load_open_nap_tls at the current second; a failure
//      writes "KESTRUM_OPEN_NAP_TLS_DEGRADED stage=self-signed error=" and its text, and
//      the start goes on without it) and the runtime over it (build_open_nap_tls_runtime;
//      none writes "KESTRUM_OPEN_NAP_TLS_DEGRADED stage=server-config", and no TLS); then
//      the link and guild side (wire_service_links, service_link_wiring.hpp) with the
//      repository: the link-side queues and their observers; the server links, which
//      dial only at stage 8 (start_link_tasks), once the operation log and the link
//      runtime are in place, so that nothing reads the repository before; the guild
//      service, plugged into the
//      session services, and its task;
//   6. start_shares, start_backup_storage: the share storage (start_service_shares,
//      service_shares.hpp): the share catalogue in the run's directory and its writer,
//      with the share notifier as the writer's observer and the share storage state as
//      its health, awaited until the writer reports; a failure writes
//      "KESTRUM_SHARE_RUNTIME_DEGRADED" and "KESTRUM_SHARE_STORAGE_FAILED" once each and
//      leaves the service without shares; with the catalogue, the share runtime and its
//      statistics provider; the filename block list; the share settings sink attached to
//      the settings control. Then the backup-storage service over the registry and the
//      catalogue, and its link exchange;
//   7. build_listener_record, load_channels, prepare_notices_and_points,
//      install_session_runtime: the listener context, whose plain-client intake runs the
//      session driver with the settings control and the blocking-work pool, with the TLS
//      runtime and the stored login consent, and the record (the record joins the
//      context with the session services); the operator-notice switch
//      (load_operator_notice_settings, degrading to on) and the stored channel list in a
//      new live registry; the unregistered-login notice and the points; then the session
//      runtime record every session event reads, installed in the service: the registry,
//      the session services, the login authority over the pool given to the start (none
//      without a pool) with the stored access rules and the recorder of client addresses
//      into its per-minute address window, and the live cells of the settings control;
//      the ghost probe's limit ("serverLivenessProbe" "replyTimeoutMs"), the
//      reserved-name check over the live level names and login bot name, the link
//      settings read at stage 5, one shared delivery service, an empty invitation memo,
//      the guild service, the share runtime and the block list. A failure from here on
//      first ends the share writer;
//   8. start_link_tasks, start_listeners: the link and guild tasks
//      (spawn_service_link_tasks): the lifecycle relay as the registry's lifecycle sink,
//      the consent, points and registered-sync relays (their queues closed without a link
//      runtime), the settings watch and the share storage failure handler; then the
//      listener runtime, and one listener task per served endpoint (the configured
//      endpoints and, with IPv6 listening on, the [::] twins of 0.0.0.0 endpoints). An
//      endpoint that cannot be bound gets the status "OPENNAP_BIND_FAILED" and a line on
//      standard error (intake/open_nap_listener_service.hpp), and the others are served;
//   9. start_auxiliary_ports: the auxiliary port supervisor (auxiliary_port_supervisor.hpp),
//      whose task is kept in the service: it runs the meta port and the extended report
//      port from the live settings (a watch the settings control fills at every apply)
//      and the link settings, restarts either when its configuration changes, and stops
//      both on aux_stop; each report is gathered by gather_extended_report_rows
//      (extended_report_rows.hpp) from the registry, the live settings cells, the share
//      catalogue and the links' report slot;
//  10. start_address_tasks: the local IPv6 address (LocalIpv6), selected once for the
//      served endpoints on the blocking-work pool; then the dynamic DNS link and its
//      tasks (skerrow_link_start.hpp);
//  11. finish: the console session's late slot, the finished service's session runtime
//      record, with which the console user answers pings (console_session.hpp); and the
//      start result (OpenNapServiceStart): the service, aux_stop (false), the link
//      notifier (a NoLinkNotifier), the empty detected external address, whose address
//      the session runtime's logins read, and the TLS certificate holder attached to the
//      settings control, so that an apply switching TLS off also stops the TLS upgrade
//      offer for new connections.
// A required step that fails ends the start with OpenNapStartError, printed by the serve
// body as "failed to start OpenNap runtime: " and its text; what was built is released.
//
// begin_service_shutdown only raises stop signals, so that nothing new is accepted: the
// service's shutdown signal (which ends the guild task, the settings watch and the share
// storage failure handler) and aux_stop, the listeners' closing flag and stop watches
// (OpenNapListenerService::begin_close); then it stops the data-port probes. It may run
// more than once. The share writer keeps running: the sessions that end while the
// listeners drain still hand it their ends.
// shutdown_open_nap_service runs the steps of ordered_shutdown.hpp over the service's
// parts: begin again; the 8027 notice to the linked servers and the link runtime's stop;
// the outbound links (stop_service_links, 60 seconds in all); the listeners, each drained
// for the login timeout from its turn, then the console session's outbox task (the
// console user hears of the links going down first); the login authority's shut-down and the transfer
// totals of the users still online (SessionRegistry::persist_transfer_totals on the
// blocking-work pool, which also stops the cleanup retry worker: the one outcome that
// fails the shutdown); the auxiliary port supervisor joined; the share runtime's tasks
// cancelled and the share writer joined once it has applied what the sessions queued
// (stopped at once after 10 seconds); the share catalogue closed; the operation store
// closed and its queue written; the share temp directory removed; the channel log flushed
// within the login timeout. Without a pool the blocking steps run on the caller's thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "accounts/deny_list.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "async/async_semaphore.hpp"
#include "async/task_handle.hpp"
#include "async/watch_value.hpp"
#include "core/machine_host_name.hpp"
#include "links/link_notifier.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_store_error.hpp"
#include "login/refusals/unregistered_login_wallop.hpp"
#include "observability/counters.hpp"
#include "observability/operation_log.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "service/console_channel_feed.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {

class BlockingPool;
class ProcessControl;
class GuildService;
class OpenNapListenerService;
struct ServiceLinks;
struct OpenNapListenerRecord;
struct ShareTempSlot;
struct ShareCatalogue;
class ChannelLogWriter;
class OpenNapSettingsControl;
struct LoginLinkSettings;
struct SessionRuntime;
struct OpenNapTlsRuntime;
class DataPortProber;
class DataPortProbeTracker;
class LocalIpv6;
class ServerNameCheckService;
class SkerrowLink;
class PointCreditSink;
class OperatorNoticeSettings;
class ConsoleSession;
class TlsCertificateHolder;
class BackupStorageService;
class VwbBackupService;
class DatabasePointStore;
class OnlineRateRecorder;
struct DetectedExternalAddress;
struct OpenNapServiceStart;

// The machine's host name, or none when it cannot be read.
using HostNameSource = std::function<std::optional<std::string>()>;

// The auxiliary port supervisor's join handle; the shutdown takes it out once.
struct AuxiliarySupervisorSlot {
  std::mutex mutex;
  std::optional<TaskHandle<void>> task;
};

// What the service start is given.
struct OpenNapServiceInputs {
  Database database;
  std::filesystem::path logs_directory;
  std::size_t parallelism = 1; // at least 1
  std::filesystem::path data_root;
  HostNameSource host_name_source = system_host_name;
  // Where the shutdown runs its blocking steps; must outlive the service. Null: those
  // steps are skipped.
  BlockingPool* pool = nullptr;
  // Checks the data ports clients announce (select_data_port_prober); null: none are.
  std::shared_ptr<DataPortProber> data_port_prober{};
  // Restart and reboot for the sessions' control commands (runtime/process_control.hpp);
  // null: neither can be done.
  std::shared_ptr<ProcessControl> process_control{};
  // The event loops the listeners place connections on (async/event_loop.hpp), loop 0
  // first; empty: the start's own executor alone. Everything else the service starts
  // runs on the start's executor.
  std::vector<boost::asio::any_io_executor> loops{};
};

// Why the service could not start. A struct with a `kind`; PersistentSettings and
// Observability carry the text of the error underneath in `detail`.
struct OpenNapStartError {
  enum class Kind : std::uint8_t {
    HostNameUnavailable,         // "OS hostname is unavailable"
    FrameCapacityOverflow,       // "OpenNap frame capacity overflow"
    PersistentSettings,          // "OpenNap persistent settings failed: " + detail
    InvalidRuntimeConfiguration, // "OpenNap runtime configuration is invalid"
    Observability,               // "OpenNap observability startup failed: " + detail
  };
  Kind kind = Kind::InvalidRuntimeConfiguration;
  std::string detail;

  friend bool operator==(const OpenNapStartError&, const OpenNapStartError&) = default;
};

[[nodiscard]] std::string error_text(const OpenNapStartError& error);
// The kind's name, e.g. "PersistentSettings".
[[nodiscard]] std::string error_debug(const OpenNapStartError& error);

// Installs the name the greeting announces (SessionRuntime::set_server_display_name). A name the
// greeting frames cannot carry under the runtime's payload limit leaves the runtime as it was and
// answers InvalidRuntimeConfiguration, which ends the start.
[[nodiscard]] std::expected<void, OpenNapStartError> install_announced_name(SessionRuntime& runtime,
                                                                            std::string name);

// Session-event concurrency for the processors available: half of them, 1 to 4.
[[nodiscard]] std::uint64_t event_concurrency_for(std::size_t parallelism) noexcept;

// Each session's outbox limit: a quarter of `memory_bytes` shared by `session_limit`
// sessions (integer division, a limit of 0 taken as 1), never below `frame_capacity`;
// `frame_capacity` when the memory is unknown (0). That floor, one frame's bytes
// (payload + 4), is less than such a frame costs in the outbox budget (64 + its length
// + 32, registry/session_outbox.hpp): one frame of the largest payload still fits
// because an empty outbox admits any one message, not because of the floor.
[[nodiscard]] std::uint64_t session_outbox_limit_for(std::uint64_t memory_bytes,
                                                     std::uint64_t session_limit,
                                                     std::uint64_t frame_capacity) noexcept;

// max_payload + 4, or FrameCapacityOverflow from 2^64 - 4 on.
[[nodiscard]] std::expected<std::uint64_t, OpenNapStartError>
frame_capacity_for(std::uint64_t max_payload) noexcept;

// The installed physical memory in bytes; 0 when unknown.
[[nodiscard]] std::uint64_t physical_memory_bytes() noexcept;

// The stored OpenNap settings, as the service start needs them. When no settings are
// stored yet, `default_server_name` gives the server name of the defaults, which are
// then stored (load_or_initialize_open_nap_settings) and returned. Errors:
// PersistentSettings with the settings error's text for any other load failure or a
// failed initialisation; HostNameUnavailable when the defaults are needed and no name
// is given. Blocks on the database.
[[nodiscard]] std::expected<OpenNapSettings, OpenNapStartError>
load_open_nap_settings_at_start(const Database& database, const HostNameSource& default_server_name);

// The stored link settings as the service start takes them (the one row of
// "server_link_settings"). A row that is missing, cannot be read or breaks a column's
// rule does not end the start: it writes
// "KESTRUM_SERVER_LINKS_DEGRADED error_id=link-runtime-settings-unavailable" and gives
// default_link_runtime_settings (meta port 8875).
[[nodiscard]] LinkRuntimeSettings load_link_settings_at_start(Connection& connection);

// A main-database connection shared by the service, used under its mutex.
struct StoreConnection {
  explicit StoreConnection(Connection opened) : connection(std::move(opened)) {}
  std::mutex mutex;
  Connection connection;
};

// The running service. Held by value; copies share every service (the handles are
// reference-counted), so a copy made before a change of a shared cell sees the change.
class OpenNapService {
public:
  // The core: the service object over `database` with its own counters and signals and
  // every other part absent.
  explicit OpenNapService(Database database) : database_(std::move(database)) {}

  [[nodiscard]] const Database& database() const noexcept { return database_; }
  // The six activity counters that the minute roll-over closes.
  [[nodiscard]] const std::shared_ptr<ActivityHistory>& activity_history() const noexcept {
    return activity_history_;
  }
  // The service's own shutdown signal, set by begin_service_shutdown.
  [[nodiscard]] const std::shared_ptr<WatchValue<bool>>& shutdown_signal() const noexcept {
    return shutdown_signal_;
  }
  // Running OpenNap listener and connection tasks.
  [[nodiscard]] const std::shared_ptr<std::atomic<std::uint64_t>>& task_count() const noexcept {
    return task_count_;
  }
  // The one writer of the live settings cells; null before the start.
  [[nodiscard]] const std::shared_ptr<OpenNapSettingsControl>& settings_control() const noexcept {
    return settings_control_;
  }
  // The channel log writer; null before the start and when there is no logs directory.
  [[nodiscard]] const std::shared_ptr<const ChannelLogWriter>& channel_log() const noexcept {
    return channel_log_;
  }
  // The operation log; none before the start, without a logs directory, and when it
  // could not start.
  [[nodiscard]] const std::optional<OperationLog>& operation_log() const noexcept {
    return operation_log_;
  }
  // Whether refused unregistered logins are recorded and noticed: the ready handle, or
  // the stage of the start's readiness check that failed ("log_root" without a log).
  [[nodiscard]] const std::expected<std::shared_ptr<const UnregisteredNoticeHandle>,
                                    UnregisteredNoticeStage>&
  unregistered_notice() const noexcept {
    return unregistered_notice_;
  }
  // The listener context and the session services; null before the start.
  [[nodiscard]] const std::shared_ptr<const OpenNapListenerRecord>& listener_record() const noexcept {
    return listener_record_;
  }
  // The shared record of the registered session runtime (its services, cells and fixed
  // values), which every session event reads; null before the start.
  [[nodiscard]] const std::shared_ptr<const SessionRuntime>& session_runtime() const noexcept {
    return session_runtime_;
  }
  // Installs the runtime record: the start does, and tests that build a service by hand.
  void install_session_runtime(std::shared_ptr<const SessionRuntime> runtime) {
    session_runtime_ = std::move(runtime);
  }
  // What OpenNap TLS runs with (open_nap_tls_runtime.hpp); null before the start and
  // when the start could not build it.
  [[nodiscard]] const std::shared_ptr<const OpenNapTlsRuntime>& open_nap_tls() const noexcept {
    return open_nap_tls_;
  }
  // The points service over the main database, which the session runtime and the
  // administration share; null before the start.
  [[nodiscard]] const std::shared_ptr<const DatabasePointStore>& point_store() const noexcept {
    return point_store_;
  }
  // The channel lines' point credits, applied on a task of their own; null before the
  // start and without a blocking-work pool.
  [[nodiscard]] const std::shared_ptr<PointCreditSink>& point_credits() const noexcept {
    return point_credits_;
  }
  // The link and guild side: the link runtime and running links, the guild,
  // the link-side observers and queues, the share storage state; null before the start.
  [[nodiscard]] const std::shared_ptr<ServiceLinks>& links() const noexcept { return links_; }
  // The running data-port probes; null when the service checks no data ports.
  [[nodiscard]] const std::shared_ptr<DataPortProbeTracker>& data_port_probes() const noexcept {
    return data_port_probes_;
  }
  // The stop signal of the auxiliary port supervisor, raised by begin_service_shutdown.
  [[nodiscard]] const std::shared_ptr<WatchValue<bool>>& aux_stop() const noexcept {
    return aux_stop_;
  }
  // The auxiliary port supervisor's task while it runs; the shutdown takes it out.
  [[nodiscard]] const std::shared_ptr<AuxiliarySupervisorSlot>& aux_supervisor() const noexcept {
    return aux_supervisor_;
  }
  // The host's global IPv6 address as last selected for the served endpoints; null
  // before the start.
  [[nodiscard]] const std::shared_ptr<LocalIpv6>& local_ipv6() const noexcept { return local_ipv6_; }
  // The dynamic DNS link; null before the start.
  [[nodiscard]] const std::shared_ptr<SkerrowLink>& skerrow_link() const noexcept { return skerrow_link_; }
  // The last server-name verdicts, for whoever checks the server name; null before the
  // start.
  [[nodiscard]] const std::shared_ptr<ServerNameCheckService>& server_name_check() const noexcept {
    return server_name_check_;
  }
  // The share catalogue and its writer; null before the start and when the service runs
  // without shares.
  [[nodiscard]] const std::shared_ptr<ShareCatalogue>& share_catalogue() const noexcept {
    return share_catalogue_;
  }
  // The store of the link settings row, whose watch holds the settings running links
  // use; null before the start.
  [[nodiscard]] const std::shared_ptr<const LinkSettingsStore>& link_settings() const noexcept {
    return link_settings_;
  }
  // The guild service while it lives; null without a guild or before the start.
  [[nodiscard]] std::shared_ptr<GuildService> guild_service() const;
  // The listeners the start bound; null before.
  // The deny lists loaded at start (empty ones when a load failed); none before the start.
  [[nodiscard]] const std::optional<PasswordDenyList>& password_deny_list() const noexcept {
    return password_deny_list_;
  }
  [[nodiscard]] const std::optional<UserIdBlacklist>& user_id_blacklist() const noexcept {
    return user_id_blacklist_;
  }
  // Whether server bans are announced to operators, loaded at start
  // (load_operator_notice_settings: an unreadable section writes its degraded line and
  // gives on). The one shared cell for whoever announces server bans or shows the
  // setting (the session runtime reads its flag); null before the start.
  [[nodiscard]] const std::shared_ptr<OperatorNoticeSettings>& operator_notice_settings() const noexcept {
    return operator_notice_settings_;
  }
  // The console user's channel traffic for the web console's live views
  // (service/console_channel_feed.hpp); null before the start.
  [[nodiscard]] const std::shared_ptr<ConsoleChannelFeed>& console_channel_feed() const noexcept {
    return console_channel_feed_;
  }
  // The console user's registered session; null before the start.
  [[nodiscard]] const std::shared_ptr<ConsoleSession>& console_session() const noexcept {
    return console_session_;
  }
  // The running OpenNap listener; null before the start.
  [[nodiscard]] const std::shared_ptr<OpenNapListenerService>& listeners() const noexcept {
    return listeners_;
  }
  // The backup-storage service, built once by the start from the stored settings.
  [[nodiscard]] const std::shared_ptr<VwbBackupService>& vwb_backup() const noexcept {
    return vwb_backup_;
  }
  // The blocking-work pool given to the start (outlives the service); null: none.
  [[nodiscard]] BlockingPool* blocking_pool() const noexcept { return blocking_pool_; }

private:
  // The start's stages build the service in place (open_nap_service_builder.hpp).
  friend class OpenNapServiceBuilder;
  friend boost::asio::awaitable<bool> shutdown_open_nap_service(const OpenNapService& service);

  Database database_;
  std::shared_ptr<StoreConnection> store_connection_;
  std::shared_ptr<ActivityHistory> activity_history_ = std::make_shared<ActivityHistory>();
  std::shared_ptr<WatchValue<bool>> shutdown_signal_ = std::make_shared<WatchValue<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> task_count_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<OpenNapListenerService> listeners_;
  std::shared_ptr<OpenNapSettingsControl> settings_control_;
  std::shared_ptr<const ChannelLogWriter> channel_log_;
  std::optional<OperationLog> operation_log_;
  std::expected<std::shared_ptr<const UnregisteredNoticeHandle>, UnregisteredNoticeStage>
      unregistered_notice_ = std::unexpected(UnregisteredNoticeStage::LogRoot);
  std::shared_ptr<const OpenNapListenerRecord> listener_record_;
  std::shared_ptr<const SessionRuntime> session_runtime_;
  std::shared_ptr<ServiceLinks> links_;
  std::shared_ptr<const DatabasePointStore> point_store_;
  std::shared_ptr<PointCreditSink> point_credits_;
  std::shared_ptr<OnlineRateRecorder> online_rate_recorder_;
  std::shared_ptr<const LinkSettingsStore> link_settings_;
  std::shared_ptr<const OpenNapTlsRuntime> open_nap_tls_;
  std::shared_ptr<DataPortProbeTracker> data_port_probes_;
  std::shared_ptr<WatchValue<bool>> aux_stop_ = std::make_shared<WatchValue<bool>>(false);
  std::shared_ptr<LinkNotifier> link_notifier_ = std::make_shared<NoLinkNotifier>();
  // The auxiliary port supervisor's task, taken out and joined by the shutdown.
  std::shared_ptr<AuxiliarySupervisorSlot> aux_supervisor_ =
      std::make_shared<AuxiliarySupervisorSlot>();
  std::shared_ptr<LocalIpv6> local_ipv6_;
  std::shared_ptr<SkerrowLink> skerrow_link_;
  std::shared_ptr<ServerNameCheckService> server_name_check_;
  // This run's share directory, taken by the shutdown; null before the start.
  std::shared_ptr<ShareTempSlot> share_temp_;
  std::shared_ptr<ShareCatalogue> share_catalogue_;
  std::optional<PasswordDenyList> password_deny_list_;
  std::optional<UserIdBlacklist> user_id_blacklist_;
  std::shared_ptr<OperatorNoticeSettings> operator_notice_settings_;
  std::shared_ptr<ConsoleChannelFeed> console_channel_feed_;
  std::shared_ptr<ConsoleSession> console_session_;
  std::shared_ptr<VwbBackupService> vwb_backup_;
  BlockingPool* blocking_pool_ = nullptr;
  // The listener login timeout: how long the shutdown gives each listener to drain and
  // the channel log to confirm its flush.
  std::chrono::nanoseconds channel_log_flush_limit_{};
};

// What the start hands the serve body: the running service, through whose accessors it
// reaches the console session, the listeners, the settings control, the deny and block
// lists, the TLS runtime, the share catalogue, the link settings store, the operator
// notice settings, the traffic counters, the channel log, LocalIpv6 and the session
// runtime (registry, delivery), and the pieces the service object does not hold.
struct OpenNapServiceStart {
  OpenNapService service;
  // The service's aux_stop: raised by begin_service_shutdown, never by the start; the
  // stop signal of the auxiliary port supervisor.
  std::shared_ptr<WatchValue<bool>> aux_stop;
  // What those tasks tell the server links of a change: a NoLinkNotifier
  // (links/link_notifier.hpp).
  std::shared_ptr<LinkNotifier> link_notifier;
  // The detected external IPv4 address, empty at start; logins read its address.
  // External-address detection will fill it.
  std::shared_ptr<DetectedExternalAddress> detected_external_address;
  // The TLS runtime's switch as the settings control holds it; null without TLS.
  std::shared_ptr<TlsCertificateHolder> tls_certificate;
  // The backup-storage service (the service's vwb_backup), which the settings control
  // hands every applied version of the backup settings.
  std::shared_ptr<BackupStorageService> backup_storage;
};

[[nodiscard]] boost::asio::awaitable<std::expected<OpenNapServiceStart, OpenNapStartError>>
start_open_nap_service(OpenNapServiceInputs inputs);

// Raises the service's stop signals (see above).
[[nodiscard]] boost::asio::awaitable<void> begin_service_shutdown(const OpenNapService& service);
// The same for a started service: raises aux_stop first.
[[nodiscard]] boost::asio::awaitable<void> begin_service_shutdown(const OpenNapServiceStart& start);

// The ordered shutdown of the service; each failing step prints its own line. True when
// the transfer totals were saved.
[[nodiscard]] boost::asio::awaitable<bool> shutdown_open_nap_service(const OpenNapService& service);
[[nodiscard]] boost::asio::awaitable<bool>
shutdown_open_nap_service(const OpenNapServiceStart& start);

} // namespace kestrum
