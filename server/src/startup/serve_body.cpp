#include "startup/serve_body.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/admin_access_state.hpp"
#include "admin/admin_listener.hpp"
#include "admin/admin_router.hpp"
#include "admin/admin_server.hpp"
#include "admin/admin_state.hpp"
#include "admin/admin_supervisor.hpp"
#include "admin/ui_locale.hpp"
#include "admin_https/admin_https_runtime.hpp"
#include "async/shutdown_watch.hpp"
#include "async/task_handle.hpp"
#include "backup/backup_tasks.hpp"
#include "backup/main_restore.hpp"
#include "core/console_lines.hpp"
#include "core/diagnostic_line.hpp"
#include "core/machine_host_name.hpp"
#include "core/server_version.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/provider_transport.hpp"
#include "dyndns/skerrow_link.hpp"
#include "import/review/staged_import.hpp"
#include "intake/data_port_probe.hpp"
#include "metrics/worker.hpp"
#include "observability/diagnostic_log.hpp"
#include "observability/minute_sampler.hpp"
#include "observability/process_metrics_supervisor.hpp"
#include "observability/process_tasks.hpp"
#include "persistence/admin/admin_credential.hpp"
#include "persistence/data_root/data_root.hpp"
#include "persistence/database/database.hpp"
#include "platform/tray_host.hpp"
#include "platform/url_opener.hpp"
#include "port_mapping/upnp_mapping.hpp"
#include "runtime/session_runtime.hpp"
#include "service/open_nap_service.hpp"
#include "service/service_link_wiring.hpp"
#include "service/shared/available_update.hpp"
#include "service/tasks/service_tasks.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "startup/restart_exit.hpp"
#include "startup/restart_hook.hpp"
#include "startup/serve_admin_https.hpp"
#include "startup/serve_admin_router.hpp"
#include "startup/serve_end.hpp"
#include "startup/serve_live_views.hpp"
#include "startup/serve_process_control.hpp"
#include "startup/serve_runtime.hpp"
#include "startup/start_page.hpp"
#include "startup/tray_status_sources.hpp"
#include "texts/protocol_language_watch.hpp"
#include "texts/protocol_text.hpp"
#include "tls/open_nap_resolver.hpp"
#include "tls/open_nap_tls_runtime.hpp"
#include "tls/provider_certificate_set.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Blocking steps run on the pool. Each callable handed to a coroutine inside a co_await
// is a named local: g++ 12 copies a closure temporary there byte for byte, breaking the
// strings it captures.

// Reports the staged restore; false when the server must not start.
bool report_main_restore(const MainRestoreOutcome& outcome) {
  if (std::holds_alternative<MainRestoreApplied>(outcome)) {
    DiagnosticLine("KESTRUM_MAIN_RESTORE_APPLIED").field("restart_generation", "new").emit();
  } else if (const auto* degraded = std::get_if<MainRestoreDegraded>(&outcome)) {
    DiagnosticLine("KESTRUM_MAIN_RESTORE_DEGRADED").field("error", degraded->error).emit();
  } else if (const auto* failed = std::get_if<MainRestoreUnrecoverable>(&outcome)) {
    DiagnosticLine("KESTRUM_MAIN_RESTORE_UNRECOVERABLE").field("error", failed->error).emit();
    return false;
  }
  return true;
}

// Cancels a task when the scope ends, on every way out of start-up.
struct CancelOnExit {
  TaskHandle<void> task;
  ~CancelOnExit() { task.cancel(); }
};

// The sampler's interval: a minute, or a test's shorter one, which a diagnostic line
// names since it changes what is stored.
std::chrono::seconds read_metric_sample_interval() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start, before any thread sets it.
  const std::chrono::seconds interval =
      metric_sample_interval(std::getenv(std::string(kMetricSampleSecondsVariable).c_str()));
  if (interval != 60s) {
    DiagnosticLine("KESTRUM_METRIC_SAMPLE_INTERVAL")
        .field("variable", kMetricSampleSecondsVariable)
        .field("seconds", interval.count())
        .emit();
  }
  return interval;
}

// When the activity counters first roll over: a minute after the start. A test's shorter
// sampler interval rolls them over at that interval, halfway between two samples, so that
// each sample reads the counts of exactly one period even when a timer fires late.
std::chrono::steady_clock::duration first_activity_roll(std::chrono::seconds interval) {
  if (interval >= 60s) {
    return interval;
  }
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return delay_to_boundary(since_epoch, interval).value_or(interval) +
         std::chrono::nanoseconds(interval) / 2;
}

// The process metrics supervisor with the watcher of its worker; none when the process
// figures cannot be had.
std::unique_ptr<ProcessMetricsSupervisor>
start_process_metrics(const asio::any_io_executor& executor, const std::filesystem::path& data_root,
                      std::shared_ptr<const MetricSink> sink, std::chrono::seconds interval) {
  auto source = open_process_metrics(data_root);
  if (!source) {
    write_error_line("process metrics are unavailable: " + source.error());
    return nullptr;
  }
  auto started = ProcessMetricsSupervisor::start(
      executor, ProcessMetricsConfig{std::move(*source), data_root, nullptr}, std::move(sink),
      interval);
  if (!started) {
    write_error_line("process metrics are unavailable: " + error_text(started.error()));
    return nullptr;
  }
  (void)spawn_task(executor, "process-metrics-watch",
                   watch_process_metrics_worker(std::move(started->worker_end)));
  return std::move(started->supervisor);
}

} // namespace

asio::awaitable<int> run_serve(ServeOptions options, ServeRuntime& runtime) {
  BlockingPool& pool = runtime.blocking_pool();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  // The signal watcher comes first, and nothing is printed before its signal handlers
  // are in place: its first step runs on its strand before this post does. A launcher
  // that signals as soon as it has read a line then always reaches the orderly end.
  const auto shutdown = make_shutdown_watch();
  const auto termination =
      spawn_task(executor, "termination-signal", watch_termination_signal(shutdown));
  co_await asio::post(termination.executor(), asio::use_awaitable);
  const CancelOnExit stop_termination{termination};

  // Data root, staged import, staged restore.
  auto open_root = [root = options.data_root] { return open_data_root_for_serve(root); };
  auto opened_root = co_await pool.run(std::move(open_root));
  if (!opened_root) {
    co_return report_data_root_error(opened_root.error());
  }
  const DataRootHandle data_root = std::move(*opened_root);

  auto apply_import = [&data_root] { return apply_staged_import_at_start(data_root); };
  if (co_await pool.run(std::move(apply_import)) == StagedImportStep::Stop) {
    co_return 1;
  }
  auto apply_restore = [root = data_root.path()] { return apply_pending_restore(root); };
  if (!report_main_restore(co_await pool.run(std::move(apply_restore)))) {
    co_return 1;
  }

  // Main database and administration access.
  auto open_database = [path = data_root.path() / kMainDatabaseFileName] {
    return Database::open(path);
  };
  auto opened_database = co_await pool.run(std::move(open_database));
  if (!opened_database) {
    write_error_line("failed to open persistent storage: " + error_text(opened_database.error()));
    co_return 1;
  }
  const Database database = std::move(*opened_database);

  auto load_policy = [database] { return load_admin_access_policy(database); };
  const auto policy = co_await pool.run(std::move(load_policy));
  if (!policy) {
    write_error_line("failed to load administration access policy: " + error_text(policy.error()));
    co_return 1;
  }
  const auto requested = requested_admin_address(
      options.admin_address, options.admin_bind_text.has_value(), policy->exposure);
  auto derive_access = [database, stored = *policy] {
    return resolve_admin_access_policy(database, stored.password_configured, stored.exposure);
  };
  const auto access = co_await pool.run(std::move(derive_access));
  if (!access) {
    write_error_line("failed to derive administration access policy: " +
                     error_text(access.error()));
    co_return 1;
  }
  auto binding = bind_admin_listener(executor, plan_admin_bind(requested, *access));
  if (!binding) {
    co_return report_admin_start_failure(binding.error());
  }
  print_admin_state_lines(*binding);

  const auto parallelism = available_parallelism();
  if (!parallelism) {
    write_error_line("system parallelism is unavailable");
    co_return 1;
  }
  const std::filesystem::path logs_directory = data_root.path() / "logs";
  auto start_log = [logs_directory, database] { start_diagnostic_log(logs_directory, database); };
  co_await pool.run(std::move(start_log));

  // The OpenNap service.
  OpenNapServiceInputs service_inputs{database, logs_directory, *parallelism, data_root.path()};
  service_inputs.pool = &pool;
  service_inputs.loops = runtime.loop_executors();
  service_inputs.data_port_prober = select_data_port_prober();
  // Restarts, whoever asks for them, go through the ordered shutdown.
  const RestartHook restart_hook = make_restart_hook(shutdown);
  service_inputs.process_control =
      std::make_shared<ServeProcessControl>(system_command_launcher(), restart_hook.action);
  // Named first: g++ 12 copies a coroutine argument inside a co_await bytewise.
  auto service_start = start_open_nap_service(std::move(service_inputs));
  auto started_service = co_await std::move(service_start);
  if (!started_service) {
    write_error_line("failed to start OpenNap runtime: " + error_text(started_service.error()));
    co_return 1;
  }
  const OpenNapServiceStart started = std::move(*started_service);
  const OpenNapService& service = started.service;
  write_error_line(version_line());

  // The provider certificate set: empty until the administration HTTPS certificate
  // service fills it (at its restore below, and at every later installation); attaching
  // it lets the TLS upgrade offer the self-signed certificate meanwhile.
  std::shared_ptr<ProviderCertificateSet> provider_certificates;
  if (const auto& tls = service.open_nap_tls(); tls && tls->resolver) {
    provider_certificates = std::make_shared<ProviderCertificateSet>();
    tls->resolver->attach_provider(provider_certificates);
  }

  // The protocol language: installed once now, then again whenever the configured name
  // or its file has changed at a settings change.
  const std::string language_name =
      service.settings_control()->current().protocol_language_name;
  auto install_language = [root = data_root.path(), language_name] {
    install_protocol_language(root, language_name);
    return protocol_language_file_status(root, language_name);
  };
  ProtocolLanguageFileStatus installed_language = co_await pool.run(std::move(install_language));
  auto language_settings = service.settings_control()->subscribe(executor);
  std::filesystem::path language_root = data_root.path();
  const auto language_name_of = [](const LoginPolicy& current) {
    return current.protocol_language_name;
  };
  const auto language_follower = spawn_task(
      executor, "protocol-language",
      watch_protocol_language(pool, std::move(language_root), std::move(language_settings),
                              language_name_of, std::move(installed_language)));

  // The administration state: the machine's identity is checked before any worker
  // starts, so a failure leaves only the service to stop.
  const auto ready = std::make_shared<std::atomic<bool>>(false);
  auto admin_state = build_admin_state(ready, system_host_name, [] { return system_time_zone(); },
                                       default_admin_bootstrap_config());
  if (!admin_state) {
    write_error_line(admin_bootstrap_failure_line(admin_state.error()));
    (void)co_await shutdown_open_nap_service(service);
    co_return 1;
  }
  auto ensure_locale = [database] { return ensure_management_ui_locale(database); };
  if (!co_await pool.run(std::move(ensure_locale))) {
    write_error_line("administration UI locale default could not be stored");
  }

  // Workers and periodic tasks.
  const auto admin_stop = std::make_shared<AdminStopWatch>(false);
  HourlyBackupInputs hourly_inputs{backup_event_recorder(service), database, data_root.path(),
                                   shutdown, &pool};
  const auto hourly_backup = spawn_task(executor, "hourly-backup",
                                        hourly_main_backup_task(std::move(hourly_inputs)));
  const std::vector<TaskHandle<void>> backup_storage =
      start_backup_storage_tasks(executor, service, shutdown);
  const std::chrono::seconds metric_interval = read_metric_sample_interval();
  const auto metric_worker = start_metric_worker(executor, pool, database, *parallelism,
                                                 MetricWorkerOptions{{}, {}, metric_interval});
  if (!metric_worker) {
    write_error_line("failed to start metric worker: " + error_text(metric_worker.error()));
    (void)co_await shutdown_open_nap_service(service);
    co_return 1;
  }
  auto load_settings = [database] { return load_open_nap_settings(database); };
  const auto settings = co_await pool.run(std::move(load_settings));
  if (settings) {
    metric_worker->configure_logs(settings->runtime.retention_days, logs_directory);
    metric_worker->set_channel_log_retention_days(settings->runtime.channel_log_retention_days);
  } else {
    metric_worker->configure_logs(90, logs_directory);
  }
  // Every later apply of the runtime settings stores its value into the same cell.
  service.settings_control()->attach_channel_log_retention(
      metric_worker->channel_log_retention_cell());
  const auto process_metrics =
      start_process_metrics(executor, data_root.path(),
                            std::make_shared<const MetricWorkerHandle>(*metric_worker), metric_interval);
  const auto minute_roll = spawn_task(
      executor, "activity-minutes",
      roll_activity_minutes(service.activity_history(), metric_interval,
                            first_activity_roll(metric_interval)));
  const RealtimeHub::Started realtime =
      start_realtime_hub(executor, service, process_metrics.get(), shutdown);

  // The administration application: its state, the router of its groups and the
  // services its handlers reach, then the server on the listener bound at start.
  const auto shared_service = std::make_shared<const OpenNapService>(service);
  const auto admin_access = std::make_shared<AdminAccessState>(AdminAccess{
      access->effective.password_configured, access->effective.exposure, binding->bound});
  const auto admin_https = std::make_shared<AdminHttpsRuntime>();
  const ServeAdminHttps https_service =
      start_serve_admin_https(executor, service, database, admin_https, admin_access,
                              std::move(provider_certificates));
  const auto available_update = std::make_shared<AvailableUpdate>();
  if (const std::shared_ptr<SkerrowLink>& link = service.skerrow_link()) {
    // Through the provider's client, so the offline switch keeps it from going out too.
    UpdateCheckInputs update_check{
        database,
        &pool,
        UpdateCheckClient{std::shared_ptr<const SkerrowTransport>(link, &link->transport()),
                          std::string(kServerVersion),
                          {}},
        available_update};
    spawn_update_check(executor, std::move(update_check), *service.shutdown_signal());
  }
  // Moved by follow_admin_exposure when the administration access settings change.
  const auto admin_address = std::make_shared<AdminAddressWatch>(binding->bound);
  auto built_router = serve_admin_router(ServeAdminRouterInputs{
      .state = std::move(*admin_state),
      .ready = ready,
      .pool = &pool,
      .executor = executor,
      .database = database,
      .data_root = data_root.path(),
      .service = shared_service,
      .shutdown_path = options.shutdown_path,
      .shutdown = shutdown,
      .metric_worker = *metric_worker,
      .access = admin_access,
      .address = admin_address,
      .admin_bind_given = options.admin_bind_text.has_value(),
      .restart = restart_hook.action,
      .https = https_service,
      .hub = realtime.hub,
      .available_update = available_update,
      .detected_external_address = started.detected_external_address,
  });
  if (!built_router) {
    write_error_line(built_router.error());
    (void)co_await shutdown_open_nap_service(service);
    co_return 1;
  }
  AdminRouter router = std::move(*built_router);
  auto kpi_rebuild = rebuild_kpi_history(realtime.hub, *metric_worker, service.activity_history());
  co_await std::move(kpi_rebuild);
  ready->store(true);
  AdminSupervisorInputs supervisor{std::move(binding->listener),
                                   std::make_shared<const AdminRouter>(std::move(router)),
                                   admin_stop,
                                   admin_address,
                                   admin_access,
                                   admin_https,
                                   {}};
  const auto admin_server =
      spawn_task(executor, "admin-server", run_admin_supervisor(std::move(supervisor)));
  if (settings) {
    (void)open_startup_browser(open_url_in_browser, settings->runtime.startup_browser_enabled,
                               binding->bound);
  }
  const auto port_mapping =
      spawn_task(executor, "upnp-mapping", run_upnp_mapping(service, shutdown, started.detected_external_address));
  const auto https_check = spawn_admin_https_check(executor, https_service, pool);

  // The notification-area icon, over the status sources of the running service
  // (startup/tray_status_sources.hpp). The update check fills its source once it runs;
  // the dynamic DNS link's halt code is read as it stands.
  DynamicDnsHaltSource halt_source;
  if (const std::shared_ptr<SkerrowLink>& link = service.skerrow_link()) {
    halt_source = [link] { return link->halt_code_number(); };
  }
  std::optional<TrayHandle> tray = start_tray(make_tray_status_providers(TrayStatusInputs{
      service, admin_access, shutdown, available_update, std::move(halt_source), {}}));

  // The wait.
  auto admin_branch = admin_server;
  auto metric_branch = *metric_worker;
  auto shutdown_branch = shutdown;
  const ServeEnd end = co_await wait_serve_end(std::move(admin_branch), std::move(metric_branch),
                                               std::move(shutdown_branch));

  // The ending: every step runs, whatever ended the wait.
  if (tray) {
    stop_tray(*tray);
  }
  admin_stop->set(true);
  co_await begin_service_shutdown(started);
  (void)co_await port_mapping.join();
  minute_roll.cancel();
  https_check.cancel();
  realtime.publisher.cancel();
  language_follower.cancel();
  hourly_backup.cancel();
  (void)co_await hourly_backup.join();
  for (const TaskHandle<void>& task : backup_storage) {
    task.cancel();
    (void)co_await task.join();
  }
  ServeEnding ending;
  ending.service_shutdown_ok = co_await shutdown_open_nap_service(service);
  if (process_metrics) {
    co_await process_metrics->shutdown();
  }

  if (const auto* metric_end = std::get_if<MetricWorkerEnded>(&end)) {
    ending.cause = ServeEnding::Cause::MetricWorkerEnded;
    ending.metric_worker = metric_end->status;
    admin_stop->set(true);
    (void)co_await admin_server.join();
  } else {
    if (const auto* admin_end = std::get_if<AdminServerEnded>(&end)) {
      ending.cause = ServeEnding::Cause::AdminServerEnded;
      ending.admin_server = admin_end->outcome;
    } else {
      ending.cause = ServeEnding::Cause::ShutdownRequested;
      admin_stop->set(true);
      ending.admin_server = co_await admin_server.join();
    }
    ending.metric_worker = co_await metric_worker->shutdown();
    if (ending.metric_worker) {
      ending.metric_worker = co_await metric_worker->wait_end();
    }
  }

  termination.cancel();
  // The shutdown of a restart checkpoints under its own stage word.
  const std::string_view stage = recorded_restart_plan() ? "restart" : "exit";
  auto checkpoint = [database, stage] { checkpoint_main_database(database, stage); };
  co_await pool.run(std::move(checkpoint));

  const ServeExit exit = decide_serve_exit(ending);
  if (exit.line) {
    write_error_line(*exit.line);
  }
  co_return exit.code;
}

} // namespace kestrum
