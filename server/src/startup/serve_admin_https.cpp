#include "startup/serve_admin_https.hpp"

#include <mutex>
#include <utility>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "admin/admin_https_routes.hpp"
#include "admin_https/admin_https_check_task.hpp"
#include "core/unix_time.hpp"
#include "dyndns/skerrow_link.hpp"

namespace kestrum {

std::shared_ptr<const ProviderCertificateState>
provider_certificate_state(const std::vector<AdminSniEntry>& entries, const std::string& primary) {
  auto state = std::make_shared<ProviderCertificateState>();
  state->preferred_host_name = primary;
  for (const AdminSniEntry& entry : entries) {
    const AdminCertifiedKey& certified = entry.certified;
    if (!certified.leaf || !certified.key) {
      continue;
    }
    // Each handle takes a reference of its own: the administration's entries keep theirs.
    std::vector<X509Ptr> chain;
    chain.reserve(certified.intermediates.size() + 1);
    bool complete = X509_up_ref(certified.leaf.get()) == 1;
    if (complete) {
      chain.emplace_back(certified.leaf.get());
    }
    for (const std::shared_ptr<X509>& intermediate : certified.intermediates) {
      if (!complete || !intermediate || X509_up_ref(intermediate.get()) != 1) {
        complete = false;
        break;
      }
      chain.emplace_back(intermediate.get());
    }
    if (!complete || EVP_PKEY_up_ref(certified.key.get()) != 1) {
      continue;
    }
    state->entries.push_back(ProviderCertificateEntry{
        entry.host, std::make_shared<const CertifiedKey>(std::move(chain), EvpPkeyPtr(certified.key.get())),
        entry.not_after});
  }
  return state;
}

ServeAdminHttps start_serve_admin_https(const boost::asio::any_io_executor& executor,
                                        const OpenNapService& service, const Database& database,
                                        std::shared_ptr<AdminHttpsRuntime> runtime,
                                        std::shared_ptr<const AdminAccessState> access,
                                        std::shared_ptr<ProviderCertificateSet> provider_certificates) {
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
                        executor,
                        {}};
  if (provider_certificates) {
    parts.installed = [set = std::move(provider_certificates)](const std::vector<AdminSniEntry>& entries,
                                                               const std::string& primary) {
      std::shared_ptr<const ProviderCertificateState> next = provider_certificate_state(entries, primary);
      const std::unique_lock lock(set->mutex);
      set->current = std::move(next);
    };
  }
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
