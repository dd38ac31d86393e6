// The start's stages from the main-database connection to the backup storage: the
// settings, the sessions' registry and services, TLS, the link and guild side, the
// shares and the backup exchange (open_nap_service_builder.hpp).

#include "service/open_nap_service_builder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "async/blocking_pool.hpp"
#include "async/task_handle.hpp"
#include "channels/logs/channel_log_writer.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/backup/vwb_link_carrier.hpp"
#include "links/catalogue_share_source.hpp"
#include "links/backup/vwb_link_exchange.hpp"
#include "links/catalogue_share_source.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "platform/system_random.hpp"
#include "points/online_rate_recorder.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "service/console_session.hpp"
#include "service/deny_lists_at_start.hpp"
#include "service/ipv6_shaped_user_names.hpp"
#include "service/service_link_builder.hpp"
#include "service/service_link_wiring.hpp"
#include "service/tasks/backup_port_task.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "shares/catalogue/share_temp_directory.hpp"
#include "shares/runtime/share_catalogue.hpp"
#include "tls/open_nap_tls_certificate.hpp"
#include "tls/open_nap_tls_runtime.hpp"
#include "tls/resolver_tls_entry_store.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// The online-rate queue holds twice the session limit; a limit this large is no real one.
constexpr std::uint64_t kMaxOnlineRateQueue = std::uint64_t{1} << 32;

// The 16-bit limit the session services carry for the server-link side.
constexpr std::uint64_t kSessionLinkLimit = 8192;

// The channel-log flush waits as long as a login may (the login timeout); whole seconds
// beyond this are cut so that the limit always fits a nanosecond count.
constexpr std::uint64_t kLongestFlushLimitSecs = 86'400;


} // namespace

OpenNapServiceBuilder::OpenNapServiceBuilder(OpenNapServiceInputs inputs,
                                             asio::any_io_executor executor)
    : inputs_(std::move(inputs)), executor_(std::move(executor)), service_(inputs_.database) {}

// Settings and derived values. The start runs once, so its database steps stay on the
// start's own thread.
OpenNapServiceBuilder::Stage OpenNapServiceBuilder::open_store_and_settings() {
  auto connection = inputs_.database.open_connection();
  if (!connection) {
    return std::unexpected(settings_failure(error_text(connection.error())));
  }
  service_.store_connection_ = std::make_shared<StoreConnection>(std::move(*connection));
  auto settings = load_open_nap_settings_at_start(inputs_.database, inputs_.host_name_source);
  if (!settings) {
    return std::unexpected(settings.error());
  }
  settings_.emplace(std::move(*settings));
  const OpenNapRuntimeSettings& runtime_settings = this->runtime_settings();
  {
    StartDenyLists deny_lists = load_deny_lists_at_start(inputs_.database);
    service_.password_deny_list_ = std::move(deny_lists.passwords);
    service_.user_id_blacklist_ = std::move(deny_lists.user_ids);
  }
  report_ipv6_shaped_user_names(inputs_.database);
  set_allow_two_byte_username(runtime_settings.allow_two_byte_username);

  event_concurrency_ = event_concurrency_for(inputs_.parallelism);
  max_payload_ = runtime_settings.max_payload;
  const auto frame_capacity = frame_capacity_for(max_payload_);
  if (!frame_capacity) {
    return std::unexpected(frame_capacity.error());
  }
  frame_capacity_ = *frame_capacity;
  session_limit_ = runtime_settings.max_sessions;
  outbox_limit_ = session_outbox_limit_for(physical_memory_bytes(), session_limit_, frame_capacity_);
  auto permits = AsyncSemaphore::create(session_limit_);
  if (session_limit_ == 0 || !permits) {
    return std::unexpected(start_failure(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  permits_.emplace(std::move(*permits));
  return {};
}

// The live settings: running code reads these cells, and the control writes them after
// every apply. With a logs directory, the channel log writer over it.
OpenNapServiceBuilder::Stage OpenNapServiceBuilder::open_settings_control() {
  const OpenNapRuntimeSettings& runtime_settings = this->runtime_settings();
  auto cells = new_live_settings_cells(*settings_);
  if (!cells) {
    return std::unexpected(start_failure(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  service_.blocking_pool_ = inputs_.pool;
  service_.channel_log_flush_limit_ =
      std::chrono::seconds(std::min<std::uint64_t>(runtime_settings.login_timeout.seconds,
                                                   kLongestFlushLimitSecs)) +
      std::chrono::nanoseconds(runtime_settings.login_timeout.nanoseconds);
  service_.settings_control_ = std::make_shared<OpenNapSettingsControl>(
      inputs_.database, std::move(*cells), settings_->revision);
  if (!inputs_.logs_directory.empty()) {
    auto writer = std::make_shared<const ChannelLogWriter>(ChannelLogWriter::start(
        inputs_.logs_directory, runtime_settings.channel_log_enabled ? 1 : 0));
    service_.settings_control_->attach_channel_log(writer->enabled_cell());
    service_.channel_log_ = std::move(writer);
  }
  return {};
}

// This run's share directory, kept for the share phase (which reports a failure), and the
// sweep of what earlier runs left beside it. Then the operation log, before anything can
// record: the file in the logs directory, the run's store beside the share database, a
// queue as long as the session limit. The service runs without it when there is no logs
// directory or it cannot start, and then without server links (start_links_if_configured:
// no dial, every link opener ended); guild peers still connect, unrecorded. A start that
// fails says so on standard error, links included, since an operator would otherwise
// learn it only from an empty log and refused peers.
void OpenNapServiceBuilder::open_run_directory_and_log() {
  service_.share_temp_ = std::make_shared<ShareTempSlot>();
  if (auto directory = create_share_temp_directory(inputs_.data_root)) {
    share_database_path_ = directory->database_path;
    service_.share_temp_->directory.emplace(std::move(*directory));
  } else {
    share_database_path_ =
        std::unexpected(ShareError::temp_io(directory.error().operation, directory.error().error));
  }
  start_share_temp_cleanup(inputs_.data_root);

  if (inputs_.logs_directory.empty()) {
    return;
  }
  OperationLog::StartOptions log_options{inputs_.database, inputs_.logs_directory, session_limit_,
                                         std::nullopt};
  if (service_.share_temp_->directory) {
    log_options.store_directory = service_.share_temp_->directory->directory;
  }
  auto started = OperationLog::start(std::move(log_options));
  if (started) {
    service_.operation_log_.emplace(std::move(*started));
  } else {
    DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED")
        .field("event", "start")
        .field("server_links", "off")
        .field("error", error_text(started.error()))
        .emit();
  }
}

// The session registry, the console user and the session services; their assembly
// refuses a server name or a fixed text that some session could not frame later.
OpenNapServiceBuilder::Stage OpenNapServiceBuilder::register_sessions() {
  const OpenNapRuntimeSettings& runtime_settings = this->runtime_settings();
  registry_ = std::make_shared<SessionRegistry>(inputs_.database);
  // Removals that find no lifecycle capacity are retried by this worker from the first
  // login on; a server that cannot run it would leak sessions, so the start ends.
  if (!registry_->start_cleanup_retry_worker()) {
    return std::unexpected(start_failure(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  // The console user's channel traffic, which the web console's views subscribe to, and
  // the console user online under its configured name. A console that cannot be
  // registered ends the start.
  service_.console_channel_feed_ = new_console_channel_feed();
  // The console's credential in its records to linked servers is this installation's
  // own: derived from the installation secret, never stored or logged.
  if (auto cipher = get_or_create_application_secret(inputs_.database)) {
    if (auto credential = console_link_credential(*cipher)) {
      registry_->set_console_credential(std::move(*credential));
    } else {
      DiagnosticLine("KESTRUM_CONSOLE_DEGRADED").field("error_id", "console-credential").emit();
    }
  } else {
    DiagnosticLine("KESTRUM_CONSOLE_DEGRADED").field("error_id", "console-credential").emit();
  }
  {
    const LiveSettingsCells& console_cells = service_.settings_control_->cells();
    auto console = ConsoleSession::start(executor_, registry_, console_cells.console_username.read(),
                                         console_cells.console_speed->load(),
                                         service_.console_channel_feed_);
    if (!console) {
      return std::unexpected(start_failure(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
    }
    service_.console_session_ = std::move(*console);
    service_.settings_control_->attach_console_rename(service_.console_session_);
  }
  // The directory of users behind links and guild peers: the registry keeps the transfer
  // totals of such users in it, and the link side and the runtime read it.
  user_directory_ = std::make_shared<NetworkUserDirectory>(registry_->lifecycle_mutex());
  user_directory_->set_session_registry(registry_);
  (void)registry_->install_transfer_directory(user_directory_);
  auto session_services = SessionServices::assemble(
      registry_, runtime_settings.server_fqdn, max_payload_, kSessionLinkLimit,
      protocol_session_texts(protocol_language(runtime_settings.protocol_locale)));
  if (!session_services) {
    return std::unexpected(start_failure(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  session_services_.emplace(std::move(*session_services));
  return {};
}

// The link settings row seeds the link settings store, its watch and the login's cell
// (which the session runtime shares); the linked-server repository holds that store.
// The link side gets the repository, which nothing reads before server links start.
void OpenNapServiceBuilder::load_link_settings() {
  const LinkRuntimeSettings link_settings = [&] {
    const std::lock_guard lock(service_.store_connection_->mutex);
    return load_link_settings_at_start(service_.store_connection_->connection);
  }();
  login_links_.emplace(login_link_settings(link_settings));
  service_.link_settings_ = std::make_shared<const LinkSettingsStore>(
      service_.database_, std::make_shared<LinkSettingsWatch>(link_settings), *login_links_);
}

// TLS: the self-signed certificate (loaded, or renewed when missing, unreadable or
// expired) and the runtime around it. Either failing leaves the service without that
// part, and the start goes on. Built before the links, which present its certificate
// from their first dial.
void OpenNapServiceBuilder::start_tls() {
  std::optional<SelfSignedCertificate> self_signed;
  auto loaded = load_open_nap_tls(inputs_.database, unix_time_now_secs());
  if (loaded) {
    // At every start: the pin a peer's entry for this server needs.
    DiagnosticLine("KESTRUM_OPEN_NAP_TLS_FINGERPRINT").field("fingerprint", loaded->fingerprint).emit();
    self_signed = std::move(*loaded);
  } else {
    DiagnosticLine("KESTRUM_OPEN_NAP_TLS_DEGRADED")
        .field("stage", "self-signed")
        .field("error", error_text(loaded.error()))
        .emit();
  }
  service_.open_nap_tls_ =
      build_open_nap_tls_runtime(runtime_settings().side.open_nap_tls, std::move(self_signed));
  if (service_.open_nap_tls_ == nullptr) {
    DiagnosticLine("KESTRUM_OPEN_NAP_TLS_DEGRADED").field("stage", "server-config").emit();
    return;
  }
  // An apply that switches TLS off stops the upgrade offer as well.
  tls_certificate_ = std::make_shared<OpenNapTlsCertificateHolder>(service_.open_nap_tls_);
  service_.settings_control_->attach_tls_certificate(tls_certificate_);
}

// The link and guild side, plugged into the session services before the listener record
// takes them; the link side records into the operation log when there is one.
asio::awaitable<void> OpenNapServiceBuilder::wire_links() {
  const OpenNapRuntimeSettings& runtime_settings = this->runtime_settings();
  ServiceLinkInputs link_inputs;
  if (service_.operation_log_) {
    link_inputs.operation_log = std::make_shared<OperationLog>(*service_.operation_log_);
  }
  link_inputs.repository =
      std::make_shared<const LinkedServerRepository>(service_.database_, service_.link_settings_);
  link_inputs.executor = executor_;
  link_inputs.sessions = registry_;
  // Links present the OpenNap TLS certificate.
  auto link_certificates = std::make_shared<ResolverTlsEntryStore>();
  if (service_.open_nap_tls_ != nullptr) {
    link_certificates->attach(service_.open_nap_tls_->resolver);
  }
  link_inputs.tls_store = link_certificates;
  link_inputs.builder = make_service_link_builder(ServiceLinkBuilderInputs{
      executor_, inputs_.pool, registry_, protocol_language(runtime_settings.protocol_locale),
      runtime_settings.server_fqdn, static_cast<std::size_t>(max_payload_),
      [control = service_.settings_control_] { return control->cells().console_username.read(); },
      link_inputs.operation_log});
  link_inputs.console_name = [control = service_.settings_control_] {
    return control->cells().console_username.read();
  };
  link_inputs.directory = user_directory_;
  link_inputs.pool = inputs_.pool;
  link_inputs.relay_texts =
      protocol_relay_text_lookup(protocol_language(runtime_settings.protocol_locale));
  link_inputs.shutdown = service_.shutdown_signal_;
  link_inputs.rich_text_topics = service_.settings_control_->cells().channel_rtf_enabled;
  link_inputs.remote_operator_notice = service_.settings_control_->cells().show_operators;
  link_inputs.database = service_.database_;
  // Online rates: those a previous run left open are closed before the first login.
  if (inputs_.pool != nullptr) {
    const std::uint64_t twice = session_limit_ > kMaxOnlineRateQueue / 2 ? kMaxOnlineRateQueue
                                                                          : session_limit_ * 2;
    service_.online_rate_recorder_ = start_online_rate_recorder(
        inputs_.database, static_cast<std::size_t>(twice == 0 ? 1 : twice), executor_,
        *inputs_.pool);
  }
  link_inputs.online_rate = service_.online_rate_recorder_;
  service_.links_ =
      co_await wire_service_links(std::move(link_inputs), runtime_settings, *session_services_);
}

// The share storage: the catalogue in the run's share directory, its writer and the share
// runtime, or a service without shares (service_shares.hpp).
asio::awaitable<void> OpenNapServiceBuilder::start_shares() {
  const OpenNapRuntimeSettings& runtime_settings = this->runtime_settings();
  ServiceShareInputs share_inputs{executor_,
                                  inputs_.pool,
                                  std::move(share_database_path_),
                                  registry_,
                                  max_payload_,
                                  protocol_language(runtime_settings.protocol_locale),
                                  service_.links_,
                                  share_caps_from_settings(runtime_settings),
                                  inputs_.database,
                                  runtime_settings.filename_blocklist_enabled,
                                  {},
                                  service_.operation_log_
                                      ? operation_event_recorder(*service_.operation_log_)
                                      : OperationEventRecorder{}};
  shares_ = co_await start_service_shares(std::move(share_inputs));
  service_.settings_control_->attach_share_runtime(shares_.settings_sink);
  service_.share_catalogue_ = std::move(shares_.catalogue);
  if (service_.links_) {
    if (service_.share_catalogue_) {
      service_.links_->share_source = catalogue_share_source(service_.share_catalogue_);
      (void)service_.links_->share_cell->set(service_.links_->share_source);
    }
    if (shares_.filename_blocklist) {
      (void)service_.links_->filename_block_cell->set(shares_.filename_blocklist);
    }
  }
}

// The backup-storage service, from the stored section: enabled settings open its registry
// database here, so the build runs on the pool. Its sources are the session registry and
// the share catalogue; the settings control hands it every later version.
asio::awaitable<void> OpenNapServiceBuilder::start_backup_storage() {
  OperationEventRecorder backup_events;
  if (service_.operation_log_) {
    backup_events = operation_event_recorder(*service_.operation_log_);
  }
  auto build = [data_root = inputs_.data_root, settings = runtime_settings().side.vwb_backup,
                events = std::move(backup_events)] {
    return VwbBackupService::create(data_root, settings, events);
  };
  if (inputs_.pool != nullptr) {
    std::shared_ptr<VwbBackupService> built = co_await inputs_.pool->run(std::move(build));
    service_.vwb_backup_ = std::move(built);
  } else {
    service_.vwb_backup_ = build();
  }
  std::optional<ShareStorage> share_storage;
  if (service_.share_catalogue_) {
    share_storage.emplace(service_.share_catalogue_->storage);
  }
  service_.vwb_backup_->install_sources(registry_, std::move(share_storage));
  service_.settings_control_->attach_backup_storage(service_.vwb_backup_);
  // The server's own storage takes part in the exchange under a handle no session has.
  SessionHandle console;
  (void)fill_system_random(console.id.bytes);
  service_.vwb_backup_->install_console_session(console);
  if (!service_.links_) {
    co_return;
  }
  // A holder's changed data port reaches the exchange through the backup port task.
  service_.links_->backup_status_resend = [backup = service_.vwb_backup_, pool = inputs_.pool,
                                           executor = executor_](SessionHandle terminal) {
    // Every data port the probe finds closed comes here: while the exchange is off the
    // task would end at once, so none is made.
    if (!backup->is_enabled()) {
      return;
    }
    auto task = run_backup_port_task(backup, std::move(terminal), pool);
    spawn_detached(executor, std::move(task));
  };
  // The links carry the exchange's records: the runtime holds the service, the service
  // sends through the link registry.
  if (auto server_links = std::dynamic_pointer_cast<ServerLinkRuntime>(service_.links_->link_runtime)) {
    server_links->install_backup_exchange(make_vwb_link_exchange(service_.vwb_backup_));
    // The watcher follows the registry's changes: the outbox's links-available flag and
    // the servers still reached.
    std::shared_ptr<const std::atomic<bool>> links_available =
        start_vwb_link_topology_watch(server_links);
    service_.vwb_backup_->install_link_outbox(std::make_shared<LinkBackupOutbox>(
        server_links->shared_registry(), std::move(links_available)));
  }
}

} // namespace kestrum
