#pragma once

// AdminHttps: the administration HTTPS certificate service. With a dynamic DNS provider
// account linked, the administrator switches HTTPS on; the service asks the provider for
// certificates of the link's host names, checks them, keeps them sealed in the stored
// record (admin_https_state.hpp) and installs them into the administration listener's
// TLS configuration (admin_tls_config.hpp), so that remote clients under external
// exposure are served over TLS by server name.
//
// One shared handle per process, built by the serve body (create runs the restore at
// once), handed to the routes and the check task.
//
// Locks, in the only order they are ever held: the operation lock (try-lock only: one
// check or request at a time, a second is Busy) before the record lock (every load,
// change, store of the stored record); the cooldown, the operation log slot and the
// runtime record are taken alone. The record lock is never held across a provider
// request.
//
// Every operation blocks (database, provider, OpenSSL): run it on the blocking-work
// pool. Times are Unix seconds.
//
// Secrets: the provider password, the Authorization header, the PEM texts and the
// opened key never reach a line, an error, an event or a view; an opened key text is
// wiped as soon as OpenSSL holds the key.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "admin_https/admin_certificate_event.hpp"
#include "admin_https/admin_https_error.hpp"
#include "admin_https/admin_https_runtime.hpp"
#include "admin_https/admin_https_state.hpp"
#include "admin_https/admin_https_view.hpp"
#include "admin_https/admin_tls_config.hpp"
#include "async/wake_bell.hpp"
#include "dyndns/provider_requests.hpp"
#include "dyndns/provider_transport.hpp"
#include "dyndns/skerrow_link_state.hpp"
#include "observability/operation_log.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

class SkerrowLink;

// The manual cooldown: a manual check or request at most once a minute.
inline constexpr std::int64_t kAdminHttpsCooldownSecs = 60;

struct AdminHttpsParts {
  Database db;
  std::shared_ptr<const SkerrowTransport> transport; // not null
  SkerrowOrigins origins;
  // The provider link whose account and hosts are used; its stored record is read from
  // `db`. Null: a bad-credentials answer cannot halt the link (tests).
  std::shared_ptr<SkerrowLink> link;
  std::shared_ptr<AdminHttpsRuntime> runtime;    // not null
  std::shared_ptr<AdminTlsHostNames> host_names; // not null
  // Whether the administration listener's effective exposure is external now.
  std::function<bool()> exposed_externally;
  // Runs the check task's wake-up.
  boost::asio::any_io_executor executor;
  // Told the entries and the primary host name after every change of what is installed
  // (nothing installed: no entries), so that the OpenNap side's TLS upgrade offers the
  // same provider certificates. Empty: nobody else serves them (tests).
  std::function<void(const std::vector<AdminSniEntry>&, const std::string& primary)> installed;
};

class AdminHttps {
public:
  // The service with its runtime record restored from the stored record at `now`.
  [[nodiscard]] static std::shared_ptr<AdminHttps> create(AdminHttpsParts parts, std::int64_t now);

  AdminHttps(const AdminHttps&) = delete;
  AdminHttps& operator=(const AdminHttps&) = delete;

  // Restores the runtime record: a stored record that cannot be read refuses remote
  // access ("KESTRUM_ADMIN_HTTPS_DEGRADED stage=restore result=storage_failed");
  // otherwise HTTPS follows the stored "enabled" and the stored certificates are
  // installed.
  void restore(std::int64_t now);

  // Certificate events from now on go to `log`, replacing an earlier one.
  void set_operation_log(OperationLog log);

  // The manual cooldown, shared by check, request and the check after enabling: 60 s
  // after the last accepted one, TooSoon with the seconds left. Memory only.
  [[nodiscard]] std::expected<void, AdminHttpsRefusal> begin_manual_request(std::int64_t now);

  // One check (apply false) or request (apply true) of every link host. The overall
  // result word, or Busy, Disabled or Storage.
  [[nodiscard]] std::expected<AdminCertificateResult, AdminHttpsError> refresh(std::int64_t now,
                                                                             bool apply);

  // The scheduled pass: a restore while remote access is refused, the installation
  // brought in line, then a check when one is due (or a link host has no entry yet).
  // None when nothing ran, or the check was Busy or Disabled.
  [[nodiscard]] std::expected<std::optional<AdminCertificateResult>, AdminHttpsError>
  scheduled_check(std::int64_t now);

  // Switches HTTPS. On needs a linked account (NotLinked); then the record is stored,
  // the runtime record follows ("KESTRUM_ADMIN_HTTPS enabled=<bool>"), and switching
  // on installs and checks at once unless the cooldown holds (skipped silently).
  [[nodiscard]] std::expected<AdminHttpsView, AdminHttpsRefusal> set_enabled(bool enabled,
                                                                            std::int64_t now);

  // The status view at `now`.
  [[nodiscard]] std::expected<AdminHttpsView, AdminHttpsError> status_view(std::int64_t now);

  // Brings the installed certificates and the TLS host names in line with `state` and
  // the link's host names; prints its problems and changes nothing it cannot.
  void install_certificates(const admin_https::Stored& state, std::int64_t now);

  // Rung after every successful manual operation and switch; wakes the check task.
  [[nodiscard]] WakeBell& check_wake() noexcept { return check_wake_; }
  // The provider link's signal of account and host changes, which wakes the check task
  // too (a new host is checked at once, a new primary installed); null without a link.
  [[nodiscard]] WakeBell* link_change_signal() const noexcept;

  [[nodiscard]] const Database& database() const noexcept { return parts_.db; }
  [[nodiscard]] const AdminHttpsRuntime& runtime() const noexcept { return *parts_.runtime; }

private:
  explicit AdminHttps(AdminHttpsParts parts);

  struct LinkRead {
    SkerrowLinkState state;
    std::optional<LinkedHosts> hosts; // none: not linked
  };
  // What one check or request carries from host to host.
  struct PassContext {
    std::int64_t now = 0;
    ProviderCredentials credentials;
    LinkedHosts hosts;
    std::optional<std::int64_t> apply_not_before;
  };

  [[nodiscard]] std::optional<LinkRead> load_link() const;
  [[nodiscard]] std::optional<OperationLog> operation_log() const;
  [[nodiscard]] std::optional<std::string> installed_fingerprint(std::string_view host) const;
  void record_remote(std::string_view host, std::string_view status,
                     std::optional<std::string> error, std::int64_t now);
  void count_request(std::int64_t now);

  [[nodiscard]] std::vector<AdminCertificateHostResult> check_path(PassContext& pass);
  [[nodiscard]] std::vector<AdminCertificateHostResult> apply_path(PassContext& pass);
  [[nodiscard]] AdminCertificateResult download_and_install(PassContext& pass, const std::string& host);
  [[nodiscard]] std::expected<AdminCertificateResult, AdminHttpsError>
  refresh_locked(std::int64_t now, bool apply);

  AdminHttpsParts parts_;
  std::mutex cooldown_mutex_;
  std::optional<std::int64_t> last_manual_;
  WakeBell check_wake_;
  mutable std::mutex log_mutex_;
  std::optional<OperationLog> operation_log_;
  std::mutex record_lock_;
  std::mutex operation_lock_;
};

// How the listener serves remote peers under external exposure with HTTPS enabled in
// the stored record: refused after an unreadable record, off while the runtime has not
// taken the switch, https while an installed certificate is unexpired, else refused.
[[nodiscard]] AdminHttpsServing admin_https_runtime_serving(const AdminHttpsRecord& record,
                                                            std::int64_t now) noexcept;

// The overall word of per-host results, highest first: bad credentials, rate limited,
// unreachable, unavailable, suspended, rejected, invalid certificate, storage failed,
// apply limited, received, applied, failed, pending, not requested, current; none:
// not linked.
[[nodiscard]] AdminCertificateResult
overall_admin_certificate_result(const std::vector<AdminCertificateHostResult>& hosts) noexcept;

// The check task's wait after a pass, from the next check time (none: 3600): 30 when
// it is past or less than 31 s away, else the smaller of the distance and 3600.
[[nodiscard]] std::int64_t admin_https_check_wait_secs(std::optional<std::int64_t> next,
                                                       std::int64_t now) noexcept;

} // namespace kestrum
