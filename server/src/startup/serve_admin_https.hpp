#pragma once

// The administration HTTPS certificate service of a serve run: built before the
// administration server starts (its restore fills the runtime record at once), over the
// provider link's transport and origins (so KESTRUM_SKERROW_OFFLINE holds for it too),
// with the service's operation log for its certificate events; its routes go into the
// administration router and its check task starts 30 seconds after the server.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "admin/admin_access_state.hpp"
#include "admin/admin_router.hpp"
#include "admin_https/admin_https_runtime.hpp"
#include "admin_https/admin_https_service.hpp"
#include "async/blocking_pool.hpp"
#include "async/task_handle.hpp"
#include "service/open_nap_service.hpp"
#include "tls/provider_certificate_set.hpp"

namespace kestrum {

struct ServeAdminHttps {
  std::shared_ptr<AdminHttps> https;
  std::shared_ptr<AdminTlsHostNames> host_names;
};

// `provider_certificates` (may be null) is the OpenNap certificate resolver's provider
// set: every change of what the service installs is copied into it, so that a client's
// TLS upgrade is offered the provider's certificates too.
[[nodiscard]] ServeAdminHttps
start_serve_admin_https(const boost::asio::any_io_executor& executor, const OpenNapService& service,
                        const Database& database, std::shared_ptr<AdminHttpsRuntime> runtime,
                        std::shared_ptr<const AdminAccessState> access,
                        std::shared_ptr<ProviderCertificateSet> provider_certificates);

// The resolver's view of the installed entries: each entry's chain and key, its host and
// validity end, in the same order, with `primary` preferred.
[[nodiscard]] std::shared_ptr<const ProviderCertificateState>
provider_certificate_state(const std::vector<AdminSniEntry>& entries, const std::string& primary);

[[nodiscard]] AdminRouter serve_admin_https_routes(const ServeAdminHttps& https, BlockingPool& pool);

// The check task; the caller cancels it when the serve run ends.
[[nodiscard]] TaskHandle<void> spawn_admin_https_check(const boost::asio::any_io_executor& executor,
                                                       const ServeAdminHttps& https,
                                                       BlockingPool& pool);

} // namespace kestrum
