#include "service/open_nap_service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/login_auth.hpp"
#include "accounts/login_consent_store.hpp"
#include "accounts/login_rate_block_list.hpp"
#include "accounts/reserved_names.hpp"
#include "async/blocking_pool.hpp"
#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "channels/guild_channel_bridge.hpp"
#include "channels/logs/channel_log_writer.hpp"
#include "channels/registry/channel_registry.hpp"
#include "channels/stored_channel_list.hpp"
#include "channels/timed_nick_memo.hpp"
#include "config_vars/legacy_config_variable_store.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "delivery/consent_transfer_gate.hpp"
#include "delivery/guild_transfer_bridge.hpp"
#include "delivery/hotlist_watchers.hpp"
#include "delivery/msgserv_relay.hpp"
#include "delivery/network_user_directory.hpp"
#include "delivery/registered_point_moves.hpp"
#include "delivery/return_route_table.hpp"
#include "delivery/sqlite_msgserv_store.hpp"
#include "delivery/transfer_context.hpp"
#include "delivery/transfer_events.hpp"
#include "delivery/user_egress.hpp"
#include "dispatch/event_operation_table.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/external_address_checks.hpp"
#include "dyndns/local_ipv6.hpp"
#include "dyndns/skerrow_link.hpp"
#include "intake/data_port_probe.hpp"
#include "intake/open_nap_listener.hpp"
#include "intake/open_nap_listener_record.hpp"
#include "intake/open_nap_listener_service.hpp"
#include "intake/served_listener_ports.hpp"
#include "intake/session_intakes.hpp"
#include "intake/trap_port_plan.hpp"
#include "linked_commands/guild_browse_forwarder.hpp"
#include "linked_commands/guild_search_contributor.hpp"
#include "linked_commands/guild_share_answers.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "linked_share_query/linked_share_query.hpp"
#include "links/backup/vwb_link_carrier.hpp"
#include "links/backup/vwb_link_exchange.hpp"
#include "links/catalogue_share_source.hpp"
#include "links/link_notifier.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "login/authority_password_reset_mail.hpp"
#include "login/login_account_commands.hpp"
#include "login/login_admission.hpp"
#include "login/share_requirement.hpp"
#include "login/transfer_flood_enforcement.hpp"
#include "login/transfer_request_limiter.hpp"
#include "mail/password_reset_mail.hpp"
#include "mail/smtp_mailer.hpp"
#include "operator_commands/operator_command_operations.hpp"
#include "operator_commands/set_level_command.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "platform/system_random.hpp"
#include "points/online_rate_recorder.hpp"
#include "points/point_credit_queue.hpp"
#include "points/point_store.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_services.hpp"
#include "service/auxiliary_port_supervisor.hpp"
#include "service/console_session.hpp"
#include "service/deny_lists_at_start.hpp"
#include "service/ipv6_shaped_user_names.hpp"
#include "service/service_link_builder.hpp"
#include "service/service_link_wiring.hpp"
#include "service/service_shares.hpp"
#include "shares/runtime/share_catalogue.hpp"
#include "service/session_capacity_limit.hpp"
#include "service/session_runtime_build.hpp"
#include "service/share_temp_slot.hpp"
#include "service/shared/extended_report_rows.hpp"
#include "service/shared/server_name_check.hpp"
#include "service/side_listeners.hpp"
#include "service/skerrow_link_start.hpp"
#include "service/startup_spawners.hpp"
#include "service/tasks/backup_port_task.hpp"
#include "service/tasks/service_tasks.hpp"
#include "session/open_nap_listener_context.hpp"
#include "session/open_nap_session.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/operator_notice.hpp"
#include "settings/runtime_settings_normalization.hpp"
#include "settings/runtime_settings_setters.hpp"
#include "settings/side_settings.hpp"
#include "shares/catalogue/share_temp_directory.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/search/query_rate_window.hpp"
#include "tls/open_nap_tls_certificate.hpp"
#include "tls/open_nap_tls_runtime.hpp"
#include "tls/resolver_tls_entry_store.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// How long a listener that leaves the plan is given to end before it is cancelled.
constexpr std::chrono::milliseconds kListenerStopTimeout = 5s;

namespace {

// The external address detection over the provider link's transport and origins, so
// the offline switch holds for it too. No link: no detection.
ExternalAddressProbe external_probe_of(const std::shared_ptr<SkerrowLink>& link,
                                       std::shared_ptr<DetectedExternalAddress> detected,
                                       std::shared_ptr<LocalIpv6> local) {
  if (!link) {
    return {};
  }
  return make_external_address_probe(std::shared_ptr<const SkerrowTransport>(link, &link->transport()),
                                     link->origins(), std::move(detected), std::move(local));
}

// The online-rate queue holds twice the session limit; a limit this large is no real one.
constexpr std::uint64_t kMaxOnlineRateQueue = std::uint64_t{1} << 32;
// Channel-line credits waiting for the credit task: a few seconds of lines at the rates
// one server carries, about 2 MiB at most.
constexpr std::size_t kPointCreditQueue = 65536;

// A message-of-the-day request (621) within this long of the login is consumed without an
// answer: the greeting has just sent it.
constexpr std::chrono::seconds kPostLoginMotdDelay{30};

// The 16-bit limit the session services carry for the server-link side.
constexpr std::uint64_t kSessionLinkLimit = 8192;

// The channel-log flush waits as long as a login may (the login timeout); whole seconds
// beyond this are cut so that the limit always fits a nanosecond count.
constexpr std::uint64_t kLongestFlushLimitSecs = 86'400;

OpenNapStartError start_error(OpenNapStartError::Kind kind, std::string detail = {}) {
  return OpenNapStartError{kind, std::move(detail)};
}

OpenNapStartError persistent(const std::string& detail) {
  return start_error(OpenNapStartError::Kind::PersistentSettings, detail);
}


} // namespace

std::expected<OpenNapSettings, OpenNapStartError>
load_open_nap_settings_at_start(const Database& database, const HostNameSource& default_server_name) {
  auto loaded = load_open_nap_settings(database);
  if (loaded) {
    return std::move(*loaded);
  }
  if (loaded.error().kind != OpenNapSettingsError::Kind::SettingsNotInitialized) {
    return std::unexpected(persistent(error_text(loaded.error())));
  }
  const auto server_name = default_server_name ? default_server_name() : std::nullopt;
  if (!server_name) {
    return std::unexpected(OpenNapStartError{OpenNapStartError::Kind::HostNameUnavailable, {}});
  }
  auto initialized = load_or_initialize_open_nap_settings(database, *server_name);
  if (!initialized) {
    return std::unexpected(persistent(error_text(initialized.error())));
  }
  return std::move(*initialized);
}

std::expected<void, OpenNapStartError> install_announced_name(SessionRuntime& runtime,
                                                              std::string name) {
  auto announced = std::move(runtime).set_server_display_name(std::move(name));
  runtime = std::move(announced.runtime);
  if (announced.refused) {
    return std::unexpected(start_error(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  return {};
}

std::expected<std::uint64_t, OpenNapStartError>
frame_capacity_for(std::uint64_t max_payload) noexcept {
  if (max_payload >= std::numeric_limits<std::uint64_t>::max() - 3) {
    return std::unexpected(start_error(OpenNapStartError::Kind::FrameCapacityOverflow));
  }
  return max_payload + 4;
}

namespace {

// How long a start that failed gives the share writer to finish its queue.
constexpr std::chrono::milliseconds kFailedStartShareDrain{5000};

// A start that fails once the share writer runs ends the writer before it answers: the
// writer waits for its queue on a pool thread, and the pool, joined as the process ends,
// would wait for it for ever (the process would never exit, nor stop on a signal).
asio::awaitable<void> end_started_share_writer(std::shared_ptr<ShareCatalogue> catalogue) {
  if (catalogue) {
    (void)co_await join_share_writer(std::move(catalogue), kFailedStartShareDrain);
  }
}

} // namespace

asio::awaitable<std::expected<OpenNapServiceStart, OpenNapStartError>>
start_open_nap_service(OpenNapServiceInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  OpenNapService service(inputs.database);

  // Settings and derived values. The start runs once, so its database steps stay on
  // the start's own thread.
  auto connection = inputs.database.open_connection();
  if (!connection) {
    co_return std::unexpected(persistent(error_text(connection.error())));
  }
  service.store_connection_ = std::make_shared<StoreConnection>(std::move(*connection));
  auto settings = load_open_nap_settings_at_start(inputs.database, inputs.host_name_source);
  if (!settings) {
    co_return std::unexpected(settings.error());
  }
  const OpenNapRuntimeSettings& runtime_settings = settings->runtime;
  {
    StartDenyLists deny_lists = load_deny_lists_at_start(inputs.database);
    service.password_deny_list_ = std::move(deny_lists.passwords);
    service.user_id_blacklist_ = std::move(deny_lists.user_ids);
  }
  report_ipv6_shaped_user_names(inputs.database);
  set_allow_two_byte_username(runtime_settings.allow_two_byte_username);

  const std::uint64_t event_concurrency = event_concurrency_for(inputs.parallelism);
  const std::uint64_t max_payload = runtime_settings.max_payload;
  const auto frame_capacity = frame_capacity_for(max_payload);
  if (!frame_capacity) {
    co_return std::unexpected(frame_capacity.error());
  }
  const std::uint64_t session_limit = runtime_settings.max_sessions;
  const std::uint64_t outbox_limit =
      session_outbox_limit_for(physical_memory_bytes(), session_limit, *frame_capacity);
  auto permits = AsyncSemaphore::create(session_limit);
  if (session_limit == 0 || !permits) {
    co_return std::unexpected(start_error(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }

  // The live settings: running code reads these cells, and the control writes them
  // after every apply.
  auto cells = new_live_settings_cells(*settings);
  if (!cells) {
    co_return std::unexpected(start_error(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  service.blocking_pool_ = inputs.pool;
  service.channel_log_flush_limit_ =
      std::chrono::seconds(std::min<std::uint64_t>(runtime_settings.login_timeout.seconds,
                                                   kLongestFlushLimitSecs)) +
      std::chrono::nanoseconds(runtime_settings.login_timeout.nanoseconds);
  service.settings_control_ = std::make_shared<OpenNapSettingsControl>(
      inputs.database, std::move(*cells), settings->revision);
  if (!inputs.logs_directory.empty()) {
    auto writer = std::make_shared<const ChannelLogWriter>(ChannelLogWriter::start(
        inputs.logs_directory, runtime_settings.channel_log_enabled ? 1 : 0));
    service.settings_control_->attach_channel_log(writer->enabled_cell());
    service.channel_log_ = std::move(writer);
  }

  // This run's share directory, kept for the share phase (which reports a failure), and
  // the sweep of what earlier runs left beside it.
  service.share_temp_ = std::make_shared<ShareTempSlot>();
  std::expected<std::filesystem::path, ShareError> share_database_path =
      std::unexpected(ShareError(ShareError::Kind::TempIo));
  if (auto directory = create_share_temp_directory(inputs.data_root)) {
    share_database_path = directory->database_path;
    service.share_temp_->directory.emplace(std::move(*directory));
  } else {
    share_database_path =
        std::unexpected(ShareError::temp_io(directory.error().operation, directory.error().error));
  }
  start_share_temp_cleanup(inputs.data_root);

  // The operation log, before anything can record: the file in the logs directory, the
  // run's store beside the share database, a queue as long as the session limit. The
  // service runs without it when there is no logs directory or it cannot start, and then
  // without server links (start_links_if_configured: no dial, every link opener ended);
  // guild peers still connect, unrecorded. A start that fails says so on standard error,
  // links included, since an operator would otherwise learn it only from an empty log and
  // refused peers.
  if (!inputs.logs_directory.empty()) {
    OperationLog::StartOptions log_options{inputs.database, inputs.logs_directory, session_limit,
                                           std::nullopt};
    if (service.share_temp_->directory) {
      log_options.store_directory = service.share_temp_->directory->directory;
    }
    auto started = OperationLog::start(std::move(log_options));
    if (started) {
      service.operation_log_.emplace(std::move(*started));
    } else {
      DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED")
          .field("event", "start")
          .field("server_links", "off")
          .field("error", error_text(started.error()))
          .emit();
    }
  }

  // The session services; their assembly refuses a server name or a fixed text that
  // some session could not frame later.
  auto registry = std::make_shared<SessionRegistry>(inputs.database);
  // Removals that find no lifecycle capacity are retried by this worker from the first
  // login on; a server that cannot run it would leak sessions, so the start ends.
  if (!registry->start_cleanup_retry_worker()) {
    co_return std::unexpected(start_error(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  // The console user's channel traffic, which the web console's views subscribe to, and
  // the console user online under its configured name. A console that cannot be
  // registered ends the start.
  service.console_channel_feed_ = new_console_channel_feed();
  // The console's credential in its records to linked servers is this installation's
  // own: derived from the installation secret, never stored or logged.
  if (auto cipher = get_or_create_application_secret(inputs.database)) {
    if (auto credential = console_link_credential(*cipher)) {
      registry->set_console_credential(std::move(*credential));
    } else {
      DiagnosticLine("KESTRUM_CONSOLE_DEGRADED").field("error_id", "console-credential").emit();
    }
  } else {
    DiagnosticLine("KESTRUM_CONSOLE_DEGRADED").field("error_id", "console-credential").emit();
  }
  {
    const LiveSettingsCells& console_cells = service.settings_control_->cells();
    auto console = ConsoleSession::start(executor, registry, console_cells.console_username.read(),
                                         console_cells.console_speed->load(),
                                         service.console_channel_feed_);
    if (!console) {
      co_return std::unexpected(start_error(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
    }
    service.console_session_ = std::move(*console);
    service.settings_control_->attach_console_rename(service.console_session_);
  }
  // The directory of users behind links and guild peers: the registry keeps the transfer
  // totals of such users in it, and the link side and the runtime read it.
  auto user_directory = std::make_shared<NetworkUserDirectory>(registry->lifecycle_mutex());
  user_directory->set_session_registry(registry);
  (void)registry->install_transfer_directory(user_directory);
  auto session_services = SessionServices::assemble(
      registry, runtime_settings.server_fqdn, max_payload, kSessionLinkLimit,
      protocol_session_texts(protocol_language(runtime_settings.protocol_locale)));
  if (!session_services) {
    co_return std::unexpected(start_error(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }

  // The link settings row seeds the link settings store, its watch and the login's cell
  // (which the session runtime shares); the linked-server repository holds that store.
  // The link side gets the repository, which nothing reads before server links start.
  const LinkRuntimeSettings link_settings = [&] {
    const std::lock_guard lock(service.store_connection_->mutex);
    return load_link_settings_at_start(service.store_connection_->connection);
  }();
  const LoginLinkSettingsCell login_links{login_link_settings(link_settings)};
  service.link_settings_ = std::make_shared<const LinkSettingsStore>(
      service.database_, std::make_shared<LinkSettingsWatch>(link_settings), login_links);

  std::shared_ptr<TlsCertificateHolder> tls_certificate;
  // TLS: the self-signed certificate (loaded, or renewed when missing, unreadable or
  // expired) and the runtime around it. Either failing leaves the service without that
  // part, and the start goes on. Built before the links, which present its certificate
  // from their first dial.
  {
    std::optional<SelfSignedCertificate> self_signed;
    auto loaded = load_open_nap_tls(inputs.database, unix_time_now_secs());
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
    service.open_nap_tls_ =
        build_open_nap_tls_runtime(runtime_settings.side.open_nap_tls, std::move(self_signed));
    if (service.open_nap_tls_ == nullptr) {
      DiagnosticLine("KESTRUM_OPEN_NAP_TLS_DEGRADED").field("stage", "server-config").emit();
    } else {
      // An apply that switches TLS off stops the upgrade offer as well.
      tls_certificate = std::make_shared<OpenNapTlsCertificateHolder>(service.open_nap_tls_);
      service.settings_control_->attach_tls_certificate(tls_certificate);
    }
  }
  // The link and guild side, plugged into the session services before the listener
  // record takes them; the link side records into the operation log when there is one.
  ServiceLinkInputs link_inputs;
  if (service.operation_log_) {
    link_inputs.operation_log = std::make_shared<OperationLog>(*service.operation_log_);
  }
  link_inputs.repository =
      std::make_shared<const LinkedServerRepository>(service.database_, service.link_settings_);
  link_inputs.executor = executor;
  link_inputs.sessions = registry;
  // Links present the OpenNap TLS certificate.
  auto link_certificates = std::make_shared<ResolverTlsEntryStore>();
  if (service.open_nap_tls_ != nullptr) {
    link_certificates->attach(service.open_nap_tls_->resolver);
  }
  link_inputs.tls_store = link_certificates;
  link_inputs.builder = make_service_link_builder(ServiceLinkBuilderInputs{
      executor, inputs.pool, registry, protocol_language(runtime_settings.protocol_locale),
      runtime_settings.server_fqdn, static_cast<std::size_t>(max_payload),
      [control = service.settings_control_] { return control->cells().console_username.read(); },
      link_inputs.operation_log});
  link_inputs.console_name = [control = service.settings_control_] {
    return control->cells().console_username.read();
  };
  link_inputs.directory = user_directory;
  link_inputs.pool = inputs.pool;
  link_inputs.relay_texts =
      protocol_relay_text_lookup(protocol_language(runtime_settings.protocol_locale));
  link_inputs.shutdown = service.shutdown_signal_;
  link_inputs.rich_text_topics = service.settings_control_->cells().channel_rtf_enabled;
  link_inputs.remote_operator_notice = service.settings_control_->cells().show_operators;
  link_inputs.database = service.database_;
  // Online rates: those a previous run left open are closed before the first login.
  if (inputs.pool != nullptr) {
    const std::uint64_t twice = session_limit > kMaxOnlineRateQueue / 2 ? kMaxOnlineRateQueue
                                                                        : session_limit * 2;
    service.online_rate_recorder_ = start_online_rate_recorder(
        inputs.database, static_cast<std::size_t>(twice == 0 ? 1 : twice), executor, *inputs.pool);
  }
  link_inputs.online_rate = service.online_rate_recorder_;
  service.links_ =
      co_await wire_service_links(std::move(link_inputs), runtime_settings, *session_services);

  // The share storage: the catalogue in the run's share directory, its writer and the
  // share runtime, or a service without shares (service_shares.hpp).
  ServiceShareInputs share_inputs{executor,
                                  inputs.pool,
                                  std::move(share_database_path),
                                  registry,
                                  max_payload,
                                  protocol_language(runtime_settings.protocol_locale),
                                  service.links_,
                                  share_caps_from_settings(runtime_settings),
                                  inputs.database,
                                  runtime_settings.filename_blocklist_enabled,
                                  {},
                                  service.operation_log_
                                      ? operation_event_recorder(*service.operation_log_)
                                      : OperationEventRecorder{}};
  ServiceShares shares = co_await start_service_shares(std::move(share_inputs));
  service.settings_control_->attach_share_runtime(shares.settings_sink);
  service.share_catalogue_ = std::move(shares.catalogue);
  if (service.links_) {
    if (service.share_catalogue_) {
      service.links_->share_source = catalogue_share_source(service.share_catalogue_);
      (void)service.links_->share_cell->set(service.links_->share_source);
    }
    if (shares.filename_blocklist) {
      (void)service.links_->filename_block_cell->set(shares.filename_blocklist);
    }
  }

  // The backup-storage service, from the stored section: enabled settings open its
  // registry database here, so the build runs on the pool. Its sources are the session
  // registry and the share catalogue; the settings control hands it every later version.
  {
    OperationEventRecorder backup_events;
    if (service.operation_log_) {
      backup_events = operation_event_recorder(*service.operation_log_);
    }
    auto build = [data_root = inputs.data_root, settings = runtime_settings.side.vwb_backup,
                  events = std::move(backup_events)] {
      return VwbBackupService::create(data_root, settings, events);
    };
    if (inputs.pool != nullptr) {
      std::shared_ptr<VwbBackupService> built = co_await inputs.pool->run(std::move(build));
      service.vwb_backup_ = std::move(built);
    } else {
      service.vwb_backup_ = build();
    }
    std::optional<ShareStorage> share_storage;
    if (service.share_catalogue_) {
      share_storage.emplace(service.share_catalogue_->storage);
    }
    service.vwb_backup_->install_sources(registry, std::move(share_storage));
    service.settings_control_->attach_backup_storage(service.vwb_backup_);
    // The server's own storage takes part in the exchange under a handle no session has.
    SessionHandle console;
    (void)fill_system_random(console.id.bytes);
    service.vwb_backup_->install_console_session(console);
    // A holder's changed data port reaches the exchange through the backup port task.
    if (service.links_) {
      service.links_->backup_status_resend = [backup = service.vwb_backup_, pool = inputs.pool,
                                              executor](SessionHandle terminal) {
        // Every data port the probe finds closed comes here: while the exchange is off
        // the task would end at once, so none is made.
        if (!backup->is_enabled()) {
          return;
        }
        auto task = run_backup_port_task(backup, std::move(terminal), pool);
        spawn_detached(executor, std::move(task));
      };
    }
    // The links carry the exchange's records: the runtime holds the service, the
    // service sends through the link registry.
    if (service.links_) {
      if (auto server_links =
              std::dynamic_pointer_cast<ServerLinkRuntime>(service.links_->link_runtime)) {
        server_links->install_backup_exchange(make_vwb_link_exchange(service.vwb_backup_));
        // The watcher follows the registry's changes: the outbox's links-available flag
        // and the servers still reached.
        std::shared_ptr<const std::atomic<bool>> links_available =
            start_vwb_link_topology_watch(server_links);
        service.vwb_backup_->install_link_outbox(std::make_shared<LinkBackupOutbox>(
            server_links->shared_registry(), std::move(links_available)));
      }
    }
  }

  // The listener context: the receive buffer and the decoder's bound hold one whole
  // frame of the largest payload with its header.
  auto context = OpenNapListenerContext::create(max_payload, *frame_capacity, *frame_capacity,
                                                runtime_settings.login_timeout);
  if (!context) {
    co_await end_started_share_writer(service.share_catalogue_);
    co_return std::unexpected(start_error(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  context->session_outbox_limit = outbox_limit;
  context->database = inputs.database;
  context->activity = service.activity_history_;
  context->raw_hello_enabled = std::make_shared<std::atomic<bool>>(runtime_settings.side.open_nap_tls);
  // A settings change that switches TLS off closes the raw-hello route for new connections.
  service.settings_control_->attach_tls_switch(context->raw_hello_enabled);
  context->open_nap_tls = service.open_nap_tls_;
  // Plain clients reach the session driver with the live settings and the pool; the
  // pool outlives the service (a handle that does not own it).
  // The stored login consent; the driver reads it for its consent notice with the live
  // consent settings.
  auto consent_store = std::make_shared<LoginConsentStore>(
      inputs.database,
      service.links_ ? std::shared_ptr<ConsentObserver>(service.links_->consent_observer) : nullptr);
  if (service.links_) {
    service.links_->consent_reader = std::make_shared<const LoginConsentStateReader>(
        [store = consent_store, consent = service.settings_control_->cells().consent](
            std::string_view user) {
          return login_consent_state_now(*store, consent.read()->settings, user);
        });
    (void)service.links_->consent_cell->set(service.links_->consent_reader);
  }
  SessionServicesHandles handles;
  handles.settings_control = service.settings_control_;
  handles.vwb_backup = service.vwb_backup_;
  handles.proof_reply_timeout_secs = runtime_settings.xkp_hash_proof.reply_timeout_secs;
  // The greeting carries the message of the day; the request for it that many clients
  // send as they log in is not answered a second time while this much has passed.
  handles.post_login_event_delay = kPostLoginMotdDelay;
  // The largest payload an extension client is sent in one frame (settings answers,
  // compressed containers): the general limit, or the family client's once it accepted
  // 9203; and the size from which the frame writer compresses.
  handles.xkp_defaults.payload_limits = {runtime_settings.client_payload_limits.default_max_payload,
                                         runtime_settings.client_payload_limits.kestrum_client_max_payload};
  handles.xkp_defaults.compress_min_bytes = runtime_settings.xkp_compression.min_bytes;
  // Sessions record through the session runtime's operation recorder, which is built
  // below; it is put in place before the first client can connect.
  auto operation_recorder = std::make_shared<OperationEventRecorder>();
  handles.operation_events = [operation_recorder](OperationEventKind kind) {
    return !*operation_recorder || (*operation_recorder)(std::move(kind));
  };
  handles.consent_state = [store = consent_store, consent = service.settings_control_->cells().consent](
                              std::string_view user,
                              std::int64_t now) -> std::expected<std::uint8_t, std::string> {
    auto status = load_login_consent_state(*store, consent.read()->settings, user, now);
    if (!status) {
      return std::unexpected(error_text(status.error()));
    }
    return static_cast<std::uint8_t>(*status);
  };
  if (inputs.pool != nullptr) {
    handles.pool = std::shared_ptr<BlockingPool>(std::shared_ptr<void>(), inputs.pool);
  }
  context->intakes =
      std::make_shared<const ConnectionIntakes>(session_connection_intakes(std::move(handles)));
  auto record = OpenNapListenerRecord::create(*context, std::move(*session_services),
                                              runtime_settings.login_timeout);
  if (!record) {
    co_await end_started_share_writer(service.share_catalogue_);
    co_return std::unexpected(start_error(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  service.listener_record_ = std::make_shared<const OpenNapListenerRecord>(std::move(*record));

  // The record every session event reads.
  service.operator_notice_settings_ = load_operator_notice_settings(inputs.database);
  // The channel list: the stored policy and registered channels, installed into a new
  // live registry before the first client can log in. A failed load ends the start.
  std::shared_ptr<StoredChannelList> channel_list;
  if (inputs.pool != nullptr) {
    auto channels = std::make_shared<ChannelRegistry>(
        max_payload, protocol_language(runtime_settings.protocol_locale));
    channels->install_channel_log(service.channel_log_);
    channels->install_user_directory(user_directory);
    if (service.links_ && service.links_->guild) {
      channels->install_guild(std::weak_ptr<GuildChannelPeers>(service.links_->guild));
    }
    auto created = StoredChannelList::create(inputs.database, std::move(channels), *inputs.pool);
    if (!created) {
      co_await end_started_share_writer(service.share_catalogue_);
      co_return std::unexpected(persistent(error_text(created.error())));
    }
    channel_list = std::move(*created);
    if (service.links_ && service.links_->guild) {
      // Channels are shared with the guild peers through the same registry; a guild
      // member's line is held to the channel settings in force when it arrives.
      auto rules = [control = channel_list->policy_control(),
                    rich_text = service.settings_control_->cells().channel_rtf_enabled] {
        return RelayedLineRules{.byte_limit = control->max_channel_public_bytes(),
                                .rich_text = rich_text->load(std::memory_order_relaxed)};
      };
      (void)service.links_->guild->install_channel_services(std::make_shared<GuildChannelBridge>(
          channel_list->registry(), user_directory, std::move(rules)));
    }
    if (service.links_) {
      (void)service.links_->channel_cell->set(channel_list->registry());
    }
    // The console user can join channels like any logged-in user, under each name it
    // takes; without its index entry it cannot, and the start goes on.
    service.console_session_->install_activation(
        [channels = std::weak_ptr<ChannelRegistry>(channel_list->registry())](
            const SessionHandle& handle) {
          const auto live = channels.lock();
          return live && live->activate_session_index(handle);
        });
  }
  if (inputs.data_port_prober) {
    service.data_port_probes_ =
        DataPortProbeTracker::create(registry, inputs.data_port_prober, executor);
  }
  // Refused unregistered logins are recorded and noticed only when everything they need
  // is there; decided once, before the first client.
  if (service.operation_log_) {
    UnregisteredNoticeInputs notice_inputs{inputs.database, operation_log_probe(*service.operation_log_),
                                           registry,
                                           protocol_language(runtime_settings.protocol_locale),
                                           max_payload};
    auto ready = check_unregistered_notice_readiness(notice_inputs);
    if (ready) {
      service.unregistered_notice_ = std::make_shared<const UnregisteredNoticeHandle>(
          UnregisteredNoticeHandle{*service.operation_log_, notice_inputs.operation_log});
    } else {
      service.unregistered_notice_ = std::unexpected(ready.error());
    }
  }
  // Points: one store over the main database; its observer hands balance changes to
  // the server links.
  service.point_store_ = std::make_shared<const DatabasePointStore>(
      inputs.database, service.links_ ? service.links_->point_observer : nullptr);
  if (inputs.pool != nullptr) {
    service.point_credits_ =
        start_point_credit_queue(service.point_store_, kPointCreditQueue, executor, *inputs.pool);
  }
  // The detected external address starts empty; logins read it.
  auto detected_external = std::make_shared<DetectedExternalAddress>();
  auto session_runtime =
      build_session_runtime(inputs, runtime_settings, login_links,
                            registry, user_directory, std::move(channel_list), service, shares,
                            std::move(consent_store), *detected_external);
  if (!session_runtime) {
    co_await end_started_share_writer(service.share_catalogue_);
    co_return std::unexpected(session_runtime.error());
  }
  service.install_session_runtime(std::move(*session_runtime));
  // Logins skip the read of unread offline messages while the store holds none; it counts
  // them once, here, before a client or a linked server can leave one.
  if (const auto store =
          std::dynamic_pointer_cast<SqliteMsgServStore>(service.session_runtime()->msgserv_store);
      store && inputs.pool != nullptr) {
    auto count = [store] { return store->count_unread().has_value(); };
    (void)co_await inputs.pool->run(std::move(count));
  }
  if (service.links_) {
    (void)service.links_->hotlist_cell->set(service.session_runtime()->hotlist);
    (void)service.links_->session_capacity_cell->set(service.session_runtime()->session_limit);
    (void)service.links_->egress_cell->set(service.session_runtime()->egress);
    install_link_command_executor(*service.links_, service.session_runtime());
    // Guild peers' searches and browses are answered from the share index; their
    // searches also reach the linked servers.
    if (service.links_->guild && service.session_runtime()->shares) {
      auto answers = std::make_shared<GuildShareAnswers>(service.session_runtime(), service.links_->search_desk);
      (void)service.links_->guild->install_share_query_provider(answers);
      service.links_->guild_share_answers = std::move(answers);
    }
    // Guild users' private messages to users who are nowhere become offline messages;
    // their transfer requests and answers go to the transfer bridge.
    if (service.links_->guild) {
      auto transfers = std::make_shared<GuildTransferBridge>(transfer_relay_of(*service.session_runtime()));
      (void)service.links_->guild->install_transfer_provider(transfers);
      service.links_->guild_transfers = std::move(transfers);
      const SessionRuntime& live = *service.session_runtime();
      (void)service.links_->guild->install_offline_messages(
          MsgServDrop{live.msgserv_store, live.msgserv_enabled, live.msgserv_relay, inputs.pool});
    }
  }
  *operation_recorder = service.session_runtime()->operation_events;
  // The connection limit and the login deadline follow every settings change.
  service.settings_control_->attach_listener_limits(ListenerLimitHandles{
      std::make_shared<SessionCapacityLimit>(*permits, service.session_runtime()->session_limit),
      context->login_timeout_ms});
  service.settings_control_->attach_multi_login(service.session_runtime()->multi_login_enabled);
  service.settings_control_->attach_local_to_global(service.session_runtime()->local_to_global);

  // Nothing below can fail the start: the outbound links dial, and the link and guild
  // tasks start here, before the first client can log in.
  co_await start_service_link_dials(service.links_);
  spawn_service_link_tasks(*service.links_, executor,
                           lifecycle_queue_capacity(session_limit, event_concurrency,
                                                    runtime_settings.endpoints.size()),
                           *service.settings_control_->cells().login_policy,
                           *service.shutdown_signal_, service.share_catalogue_ != nullptr);
  if (inputs.pool != nullptr) {
    spawn_password_reissue_expiry(executor, *inputs.pool, inputs.database,
                                  service.shutdown_signal_->subscribe(executor));
    spawn_service_tasks(executor, ServiceTaskHandles{
        service.session_runtime(), inputs.database, inputs.pool, service.share_catalogue_,
        service.settings_control_->cells().announcement,
        service.settings_control_->cells().stats_push_secs, service.links_->link_runtime,
        service.shutdown_signal_, service.links_->share_storage});
  }

  OpenNapListenerRuntime listener_runtime{std::move(*context),
                                          *permits,
                                          session_limit,
                                          service.task_count_,
                                          runtime_settings.tcp_keepalive.time_secs,
                                          runtime_settings.tcp_keepalive.interval_secs,
                                          service.session_runtime(),
                                          ListenerRetryPolicy{},
                                          runtime_settings.login_timeout,
                                          event_concurrency,
                                          service.links_->link_acceptor,
                                          service.links_->guild_intake,
                                          LoopBalancer::create(inputs.loops.empty()
                                                                   ? 1
                                                                   : inputs.loops.size())};

  // Every served endpoint gets its own listener task; the listener settings move them
  // later through the same service.
  const auto endpoints =
      served_listener_ports(runtime_settings.endpoints, runtime_settings.side.listen_ipv6);
  service.listeners_ = std::make_shared<OpenNapListenerService>(
      executor, ListenerTaskContext{std::move(listener_runtime), executor, inputs.loops},
      kListenerStopTimeout);
  ListenerPlan plan = check_trap_ports(runtime_settings);
  co_await service.listeners_->start(std::move(plan), runtime_settings.endpoints);
  // The side listeners follow the settings from now on: the supervisor owns them.
  std::shared_ptr<const MetaPortLoadSource> meta_load =
      service_meta_port_load(service.session_runtime()->registry,
                             service.session_runtime()->session_limit,
                             service.link_settings_->watch());
  ExtendedReportSource report_base;
  report_base.count = service.session_runtime()->session_limit;
  report_base.console_name = service.settings_control_->cells().console_username;
  report_base.registry = service.session_runtime()->registry;
  report_base.catalogue = service.share_catalogue_;
  report_base.pool = inputs.pool;
  report_base.linked = service.links_->linked_report;
  report_base.link_figures = [directory = std::weak_ptr<const NetworkUserDirectory>(user_directory)]()
      -> std::shared_ptr<const ExtendedReportTable> {
    const std::shared_ptr<const NetworkUserDirectory> live = directory.lock();
    return live ? extended_report_figures(*live) : nullptr;
  };
  auto settings_watch = std::make_shared<WatchValue<OpenNapSettings>>(*settings);
  service.settings_control_->attach_settings_watch(settings_watch);
  AuxiliaryPortSupervisorInputs supervisor{
      service.aux_stop_, std::move(settings_watch), service.link_settings_->watch(),
      service_auxiliary_port_starters(executor, std::move(report_base), std::move(meta_load),
                                      inputs.pool, service_meta_candidates(*service.links_),
                                      service.session_runtime()->server_name),
      service.link_notifier_};
  service.aux_supervisor_->task = spawn_task(executor, "auxiliary-ports",
                                             run_auxiliary_port_supervisor(std::move(supervisor)));

  // The host's global IPv6 address, as the listeners serve it: asked once now (the
  // first answer writes no line); the server-name check and the address tasks read it.
  service.local_ipv6_ = LocalIpv6::create();
  service.server_name_check_ = std::make_shared<ServerNameCheckService>();
  if (inputs.pool != nullptr) {
    std::vector<IpAddress> served_addresses;
    served_addresses.reserve(endpoints.size());
    for (const ListenerEndpoint& endpoint : endpoints) {
      served_addresses.push_back(endpoint.address);
    }
    auto select = [local = service.local_ipv6_, served = std::move(served_addresses)] {
      (void)select_local_ipv6_address(*local, served);
      return true;
    };
    (void)co_await inputs.pool->run(std::move(select));
  }
  service.skerrow_link_ = start_skerrow_link({inputs.database, executor, inputs.pool, detected_external,
                                              service.local_ipv6_, service.shutdown_signal_});
  if (inputs.pool != nullptr) {
    spawn_external_address_check(
        executor,
        {.database = inputs.database,
         .sources = {inputs.pool, service.local_ipv6_, detected_external, {}},
         .check = service.server_name_check_,
         .probe = external_probe_of(service.skerrow_link_, detected_external, service.local_ipv6_),
         .events = service.session_runtime()->operation_events},
        *service.shutdown_signal_);
  }
  // Last: the console session can act through the finished service (its pongs) from now
  // on. The record refers back to the session; the shutdown releases it.
  service.console_session_->give_runtime(service.session_runtime());
  std::shared_ptr<BackupStorageService> backup_storage = service.vwb_backup_;
  std::shared_ptr<WatchValue<bool>> aux_stop = service.aux_stop_;
  std::shared_ptr<LinkNotifier> link_notifier = service.link_notifier_;
  OpenNapServiceStart start{std::move(service),
                            std::move(aux_stop),
                            std::move(link_notifier),
                            std::move(detected_external),
                            std::move(tls_certificate),
                            std::move(backup_storage)};
  co_return start;
}

} // namespace kestrum
