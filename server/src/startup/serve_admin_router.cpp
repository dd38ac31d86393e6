#include "startup/serve_admin_router.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/deny_list.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "admin/access_control_routes.hpp"
#include "admin/admin_access_routes.hpp"
#include "admin/admin_sign_in_routes.hpp"
#include "admin/base_router.hpp"
#include "admin/console/console_routes.hpp"
#include "admin/console/open_nap_console_holder.hpp"
#include "admin/management/management_routes.hpp"
#include "admin/management/open_nap_management_backend.hpp"
#include "admin/metrics_route.hpp"
#include "admin/network/open_nap_network_routes.hpp"
#include "admin/points/point_admin_routes.hpp"
#include "admin/serve_status_routes.hpp"
#include "admin/server_process_routes.hpp"
#include "admin/settings/account_service_routes.hpp"
#include "admin/settings/family_revision_layer.hpp"
#include "admin/settings/server_name_check_route.hpp"
#include "admin/settings/settings_families.hpp"
#include "admin/settings/settings_read_routes.hpp"
#include "admin/settings/settings_status_routes.hpp"
#include "admin/settings/settings_write_routes.hpp"
#include "admin/shutdown_route.hpp"
#include "admin/skerrow/skerrow_admin_routes.hpp"
#include "backup/backup_routes.hpp"
#include "channels/stored_channel_list.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/session_runtime.hpp"
#include "service/service_link_wiring.hpp"
#include "startup/serve_import_routes.hpp"
#include "startup/serve_live_views.hpp"
#include "startup/tray_status_sources.hpp"

namespace kestrum {
namespace {

// The services the administration handlers reach, from the running service.
AdminServices admin_services(const std::shared_ptr<const OpenNapService>& service,
                             std::shared_ptr<const AvailableUpdate> available_update,
                             std::shared_ptr<const DetectedExternalAddress> detected) {
  AdminServices services;
  services.open_nap = service;
  services.available_update = std::move(available_update);
  services.settings_control = service->settings_control();
  if (const auto& runtime = service->session_runtime()) {
    services.filename_blocklist = runtime->filename_blocklist;
    // Only the stored channel list has a live policy that the channel page saves into.
    if (const auto stored = std::dynamic_pointer_cast<StoredChannelList>(runtime->channel_list)) {
      services.channel_policy = stored->policy_control();
    }
  }
  services.open_nap_listener = service->listeners();
  services.operator_notices = service->operator_notice_settings();
  if (const auto& list = service->user_id_blacklist()) {
    services.user_id_blacklist = std::make_shared<const UserIdBlacklist>(*list);
  }
  if (const auto& list = service->password_deny_list()) {
    services.password_deny_list = std::make_shared<const PasswordDenyList>(*list);
  }
  services.server_name_check = service->server_name_check();
  services.local_ipv6 = service->local_ipv6();
  services.skerrow_link = service->skerrow_link();
  services.detected_external_address = std::move(detected);
  services.open_nap_tls = service->open_nap_tls();
  if (const auto& links = service->links()) {
    services.console_links = links->console_links;
  }
  return services;
}

} // namespace

std::expected<AdminRouter, std::string> serve_admin_router(ServeAdminRouterInputs inputs) {
  const std::shared_ptr<const OpenNapService>& shared_service = inputs.service;
  const OpenNapService& service = *shared_service;
  BlockingPool& pool = *inputs.pool;
  const Database& database = inputs.database;
  AdminState& admin_state = inputs.state;
  admin_state.service = shared_service;
  admin_state.settings_store = AdminSettingsStore{database, inputs.data_root};
  admin_state.console = make_open_nap_console_holder(shared_service);
  admin_state.retention_days = [worker = inputs.metric_worker] { return worker.retention_days(); };
  const std::shared_ptr<ConsoleSessionHolder> console_holder = admin_state.console;

  AdminRouter router = base_router(std::move(admin_state), inputs.ready, pool);
  router.merge(serve_status_routes());
  // Inside the authentication middleware like every other call: with a password set,
  // only a signed-in request stops the server.
  if (inputs.shutdown_path) {
    router.merge(shutdown_route(*inputs.shutdown_path, inputs.shutdown));
  }
  router.merge(statistics_routes(StatisticsState{inputs.metric_worker, system_statistics_time}));
  router.merge(admin_access_router(AdminAccessRouteState{
      database, &pool, service.operation_log(),
      AdminAddressControl{inputs.access, inputs.address, inputs.admin_bind_given}}));
  ServerProcessState process_state;
  process_state.operation_log = service.operation_log();
  // Each user once, as the online list shows them: the registry's client count has one
  // per terminal, but an operator about to restart asks how many people it disconnects.
  process_state.connected_users = [shared_service]() -> std::optional<std::uint64_t> {
    return connected_client_users(*shared_service);
  };
  process_state.restart = [action = inputs.restart] { return (*action)(); };
  process_state.shutdown = [shutdown = inputs.shutdown] { shutdown->set(true); };
  // The link layer's reload, as the linked-server routes use it: a live import's linked
  // servers are dialled at once.
  std::function<boost::asio::awaitable<bool>()> reload_linked_servers;
  if (const std::shared_ptr<ServiceLinks>& links = service.links();
      links && links->link_settings_applier) {
    reload_linked_servers = [apply = links->link_settings_applier]() -> boost::asio::awaitable<bool> {
      co_await apply();
      co_return true;
    };
  }
  // The accounts a live import wrote reach the linked servers as any account made here.
  auto publish_accounts = [shared_service](std::vector<std::string> names) {
    const std::shared_ptr<const SessionRuntime>& runtime = shared_service->session_runtime();
    if (const std::shared_ptr<LinkHook> hook = runtime ? user_update_hook(*runtime) : nullptr) {
      for (const std::string& name : names) {
        hook->publish_account(name);
      }
    }
  };
  router.merge(serve_import_routes(database, inputs.data_root, pool, inputs.executor,
                                   inputs.restart, process_state.stopping,
                                   std::move(reload_linked_servers), std::move(publish_accounts)));
  router.merge(server_process_router(std::move(process_state)));
  router.merge(settings_family_router(SettingsRouteState{&pool}));
  router.merge(settings_read_router(SettingsRouteState{&pool}));
  router.merge(settings_write_routes(SettingsRouteState{&pool}));
  router.merge(settings_status_router());
  router.merge(skerrow_admin_routes(SkerrowAdminRouteState{SkerrowRouteState{&pool}, {}}));
  router.merge(server_name_check_router(ServerNameCheckRouteState{&pool, {}}));
  router.merge(access_control_router(
      AccessControlRouteState{database, &pool, service.operation_log()}));
  router.merge(serve_admin_https_routes(inputs.https, pool));
  AccountServiceInputs account_services{database, inputs.data_root, &pool,
                                        service.operation_log(), service.settings_control(), {}};
  if (service.links()) {
    account_services.account_changes = service.links()->registered_accounts;
  }
  router.merge(account_service_routes(account_services));
  std::optional<ManagementState> management = make_management_state(
      std::make_shared<OpenNapManagementBackend>(service, pool), pool, service.operation_log());
  if (!management) {
    return std::unexpected(std::string("administration management state could not draw its cursor key"));
  }
  router.merge(management_router(std::move(*management)));
  router.merge(point_admin_routes(
      PointsAdminState{service.operation_log(), service.point_store(), &pool, {}}));
  BackupRouteState backup_routes{BackupRestoreState::for_data_root(database, inputs.data_root),
                                 &pool};
  backup_routes.backup.operation_log = service.operation_log();
  router.merge(backup_restore_routes(std::move(backup_routes)));
  router.merge(live_view_routes(inputs.hub, service, database, pool, inputs.shutdown));
  router.merge(console_router(console_holder));
  router.merge(open_nap_network_routes(shared_service, database, pool));
  AdminServices services = admin_services(shared_service, std::move(inputs.available_update),
                                          std::move(inputs.detected_external_address));
  services.metric_worker = std::make_shared<const MetricWorkerHandle>(inputs.metric_worker);
  router.services(std::make_shared<const AdminServices>(std::move(services)));
  // Over every settings route: the pages see their own revisions.
  install_family_revision_layer(router);
  // Last: the sign-in routes wrap every group merged so far in the authentication
  // middleware.
  AdminAuthInputs auth_inputs{
      {database, &pool, inputs.access, inputs.https.host_names}, {}, {}, steady_admin_clock()};
  return auth_router(std::move(router), make_admin_auth_state(std::move(auth_inputs)));
}

} // namespace kestrum
