#include "startup/serve_admin_https.hpp"

#include <utility>

#include "admin/admin_https_routes.hpp"
#include "admin_https/admin_https_check_task.hpp"
#include "core/unix_time.hpp"
#include "dyndns/skerrow_link.hpp"

namespace kestrum {

ServeAdminHttps start_serve_admin_https(const boost::asio::any_io_executor& executor,
                                        const OpenNapService& service, const Database& database,
                                        std::shared_ptr<AdminHttpsRuntime> runtime,
                                        std::shared_ptr<const AdminAccessState> access) {
  const std::shared_ptr<SkerrowLink>& link = service.skerrow_link();
  std::shared_ptr<const SkerrowTransport> transport =
      link ? std::shared_ptr<const SkerrowTransport>(link, &link->transport())
           : std::make_shared<OfflineSkerrowTransport>();
  AdminHttpsParts parts{database,
                        std::move(transport),
                        link ? link->origins() : SkerrowOrigins{},
                        link,
                        std::move(runtime),
                        std::make_shared<AdminTlsHostNames>(),
                        [access = std::move(access)] {
                          return access && access->snapshot().exposure == AdminExposure::External;
                        },
                        executor};
  ServeAdminHttps started{nullptr, parts.host_names};
  started.https = AdminHttps::create(std::move(parts), unix_time_now_secs());
  if (service.operation_log()) {
    started.https->set_operation_log(*service.operation_log());
  }
  return started;
}

AdminRouter serve_admin_https_routes(const ServeAdminHttps& https, BlockingPool& pool) {
  return admin_https_routes(AdminHttpsRouteState{https.https, &pool});
}

TaskHandle<void> spawn_admin_https_check(const boost::asio::any_io_executor& executor,
                                         const ServeAdminHttps& https, BlockingPool& pool) {
  return spawn_task(executor, "admin-https-check",
                    admin_https_check_task(AdminHttpsCheckTaskInputs{https.https, &pool,
                                                                     std::chrono::seconds(30), {}}));
}

} // namespace kestrum
