/*
 * Keeps the runtime record, the TLS host-name list and the stored HTTPS state in step with each
 * other and with the provider link's hosts. Restore, the switch and the scheduled pass load the
 * stored state and hand it to install_certificates, which opens, inspects and publishes the
 * certificates of the linked hosts. Changes to the stored state are load, change, store under
 * record_lock_, so that two writers cannot lose each other's fields. The free functions at the end
 * derive a serving state, one overall result and the next wait from plain values.
 */
#include "admin_https/admin_https_service.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "admin_https/admin_https_sealed_text.hpp"
#include "admin_https/admin_tls_config.hpp"
#include "core/diagnostic_line.hpp"
#include "dyndns/skerrow_link.hpp"

namespace kestrum {
namespace {

void write_install_line(std::string_view host, std::string_view result) {
  DiagnosticLine("KESTRUM_ADMIN_HTTPS_DEGRADED")
      .field("stage", "install")
      .field("host", host)
      .field("result", result)
      .emit();
}

// Clamps instead of overflowing, which would be undefined for signed integers. Only operands of
// the same sign can overflow a sum, so the sign of `b` tells which limit was passed.
std::int64_t https_saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Overflow here needs operands of opposite sign: subtracting a negative `b` can only pass the
// maximum, subtracting a positive one only the minimum.
std::int64_t https_saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

} // namespace

// The bell takes its executor from the member, since the parameter has been moved from by then.
// This relies on parts_ being declared before check_wake_.
AdminHttps::AdminHttps(AdminHttpsParts parts)
    : parts_(std::move(parts)), check_wake_(parts_.executor) {}

WakeBell* AdminHttps::link_change_signal() const noexcept {
  return parts_.link ? &parts_.link->change_signal() : nullptr;
}

std::shared_ptr<AdminHttps> AdminHttps::create(AdminHttpsParts parts, std::int64_t now) {
  // The constructor is private, so std::make_shared cannot reach it. restore then runs before any
  // caller holds the handle.
  std::shared_ptr<AdminHttps> https(new AdminHttps(std::move(parts)));
  https->restore(now);
  return https;
}

void AdminHttps::restore(std::int64_t now) {
  auto state = load_admin_https_state(parts_.db);
  if (!state) {
    // Only the flag changes; `enabled` and `installed` keep their values. The flag also makes
    // scheduled_check call restore again on its next pass.
    parts_.runtime->update([](AdminHttpsRecord& record) { record.remote_access_refused = true; });
    DiagnosticLine("KESTRUM_ADMIN_HTTPS_DEGRADED")
        .field("stage", "restore")
        .field("result", "storage_failed")
        .emit();
    return;
  }
  // The switch is published before the certificates. Until they are installed, an enabled record
  // without them counts as Refused in admin_https_runtime_serving, not as Off.
  parts_.runtime->update([&](AdminHttpsRecord& record) {
    record.enabled = state->enabled;
    record.remote_access_refused = false;
  });
  install_certificates(*state, now);
}

void AdminHttps::set_operation_log(OperationLog log) {
  const std::lock_guard lock(log_mutex_);
  operation_log_ = std::move(log);
}

std::optional<OperationLog> AdminHttps::operation_log() const {
  const std::lock_guard lock(log_mutex_);
  return operation_log_;
}

std::expected<void, AdminHttpsRefusal> AdminHttps::begin_manual_request(std::int64_t now) {
  const std::lock_guard lock(cooldown_mutex_);
  if (last_manual_) {
    // With a last accepted request at 1000 the next is accepted from 1060 on; at 1045 the refusal
    // carries 15 seconds. A refused call leaves last_manual_ alone, so repeated attempts do not
    // lengthen the wait.
    const std::int64_t ready_at = https_saturating_add(*last_manual_, kAdminHttpsCooldownSecs);
    if (now < ready_at) {
      return std::unexpected(AdminHttpsRefusal{
          AdminHttpsError::TooSoon, static_cast<std::uint64_t>(https_saturating_sub(ready_at, now))});
    }
  }
  last_manual_ = now;
  return {};
}

// Two kinds of absence: an empty return means the link state could not be read, while a LinkRead
// with empty `hosts` means it was read and no account is linked. Callers treat the first as a
// failure.
std::optional<AdminHttps::LinkRead> AdminHttps::load_link() const {
  auto state = SkerrowLink::load_state(parts_.db);
  if (!state) {
    return std::nullopt;
  }
  LinkRead read;
  // The hosts are derived first, because the next line moves the state away.
  read.hosts = linked_hosts(*state);
  read.state = std::move(*state);
  return read;
}

std::optional<std::string> AdminHttps::installed_fingerprint(std::string_view host) const {
  const AdminHttpsRecord record = parts_.runtime->snapshot();
  if (!record.installed) {
    return std::nullopt;
  }
  for (const AdminInstalledEntry& entry : record.installed->entries) {
    if (entry.host_name == host) {
      return entry.fingerprint;
    }
  }
  return std::nullopt;
}

// Replaces the host's whole remote state, creating the host entry if there is none. A failed load
// or store is only printed; the caller gets no sign of it.
void AdminHttps::record_remote(std::string_view host, std::string_view status,
                               std::optional<std::string> error, std::int64_t now) {
  const std::lock_guard lock(record_lock_);
  auto state = load_admin_https_state(parts_.db);
  if (state) {
    find_or_insert_admin_https_host(*state, host).remote =
        admin_https::StoredRemoteState{std::string(status), std::move(error), now};
    if (store_admin_https_state(parts_.db, *state)) {
      return;
    }
  }
  DiagnosticLine("KESTRUM_ADMIN_HTTPS_DEGRADED")
      .field("stage", "record")
      .field("result", "storage_failed")
      .emit();
}

void AdminHttps::count_request(std::int64_t now) {
  const std::lock_guard lock(record_lock_);
  auto state = load_admin_https_state(parts_.db);
  if (state) {
    state->requests.push_back(now);
    // The new time is already in the list and has age 0. Times exactly one window old are dropped,
    // and a time later than `now` has a negative age and stays.
    std::erase_if(state->requests, [now](std::int64_t at) {
      return https_saturating_sub(now, at) >= kAdminHttpsRequestWindowSecs;
    });
    if (store_admin_https_state(parts_.db, *state)) {
      return;
    }
  }
  DiagnosticLine("KESTRUM_ADMIN_HTTPS_DEGRADED")
      .field("stage", "request_count")
      .field("result", "storage_failed")
      .emit();
}

void AdminHttps::install_certificates(const admin_https::Stored& state, std::int64_t now) {
  const auto link = load_link();
  if (!link) {
    DiagnosticLine("KESTRUM_ADMIN_HTTPS_DEGRADED")
        .field("stage", "install")
        .field("result", "link_unreadable")
        .emit();
    // What is installed stays in service while the link cannot be read.
    return;
  }
  // Without a linked account the list is empty, so nothing is wanted and whatever was installed is
  // taken out below.
  const LinkedHosts hosts = link->hosts.value_or(LinkedHosts{});
  // Pointers into `state`, which must stay unchanged until the loop over `wanted` is done. They
  // follow the link's host order; a host without a stored certificate is left out.
  std::vector<const admin_https::StoredCertificate*> wanted;
  for (const std::string& name : hosts.hosts) {
    for (const admin_https::StoredHost& entry : state.hosts) {
      if (entry.host == name) {
        if (entry.certificate) {
          wanted.push_back(&*entry.certificate);
        }
        break;
      }
    }
  }
  {
    const AdminHttpsRecord record = parts_.runtime->snapshot();
    if (!record.installed && wanted.empty()) {
      return;
    }
    // Same count, primary, hosts and fingerprints in the same order means no unsealing and no new
    // TLS context. If one of two wanted certificates was skipped earlier, the counts are 1 and 2,
    // so each later call tries it again.
    if (record.installed && record.installed->entries.size() == wanted.size() &&
        record.installed->primary_name == hosts.primary &&
        std::equal(wanted.begin(), wanted.end(), record.installed->entries.begin(),
                   [](const admin_https::StoredCertificate* certificate,
                      const AdminInstalledEntry& entry) {
                     return certificate->host == entry.host_name &&
                            certificate->fingerprint == entry.fingerprint;
                   })) {
      return;
    }
  }
  std::vector<AdminSniEntry> entries;
  std::vector<AdminInstalledEntry> installed;
  for (const admin_https::StoredCertificate* certificate : wanted) {
    auto chain = open_base64_sealed_text(parts_.db, certificate->chain);
    // The key is unsealed only once the chain has opened; otherwise the chain's error stands in
    // for it.
    auto key = chain ? open_base64_sealed_text(parts_.db, certificate->key)
                     : std::expected<SecretBytes, AdminHttpsError>(std::unexpected(chain.error()));
    if (!chain || !key) {
      write_install_line(certificate->host, "storage_failed");
      continue;
    }
    // The opened texts are wiped when `chain` and `key` go; OpenSSL keeps its own key.
    auto inspected = inspect_certificate(chain->view(), key->view(), certificate->host, now);
    // A certificate that fails is left out and the loop goes on, so one bad host does not take the
    // others off TLS.
    if (!inspected) {
      write_install_line(certificate->host, "invalid_certificate");
      continue;
    }
    installed.push_back(AdminInstalledEntry{certificate->host, inspected->not_after,
                                            inspected->fingerprint});
    entries.push_back(AdminSniEntry{certificate->host, std::move(inspected->certified),
                                    inspected->not_after});
  }
  // The names are copied now because `installed` may be moved into the new record below.
  std::vector<std::string> names;
  names.reserve(installed.size());
  for (const AdminInstalledEntry& entry : installed) {
    names.push_back(entry.host_name);
  }
  std::optional<AdminInstalledCertificate> next;
  std::vector<AdminSniEntry> served;
  if (!entries.empty()) {
    // make_admin_tls_context consumes its entries, so a copy is kept for the `installed` callback.
    std::vector<AdminSniEntry> offered = entries;
    auto tls = make_admin_tls_context(std::move(entries), hosts.primary);
    if (tls) {
      next = AdminInstalledCertificate{std::move(installed), hosts.primary, std::move(tls)};
      served = std::move(offered);
    }
  }
  // Only `installed` is replaced, so a switch made meanwhile keeps its `enabled`. An empty `next`
  // uninstalls.
  parts_.runtime->update([&](AdminHttpsRecord& record) { record.installed = std::move(next); });
  parts_.host_names->store(std::move(names));
  if (parts_.installed) {
    parts_.installed(served, hosts.primary);
  }
}

std::expected<AdminHttpsView, AdminHttpsError> AdminHttps::status_view(std::int64_t now) {
  auto state = load_admin_https_state(parts_.db);
  if (!state) {
    return std::unexpected(state.error());
  }
  const auto link = load_link();
  if (!link) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  std::optional<AdminHttpsLinkHosts> hosts;
  if (link->hosts) {
    hosts = AdminHttpsLinkHosts{link->hosts->hosts, link->hosts->primary};
  }
  AdminHttpsServing serving = AdminHttpsServing::Off;
  if (state->enabled) {
    // An empty callback counts as not external, and the runtime record is consulted only under
    // external exposure.
    if (!parts_.exposed_externally || !parts_.exposed_externally()) {
      serving = AdminHttpsServing::NotExternal;
    } else {
      const AdminHttpsRecord record = parts_.runtime->snapshot();
      serving = admin_https_runtime_serving(record, now);
    }
  }
  return make_admin_https_view(*state, hosts, serving, now);
}

std::expected<AdminHttpsView, AdminHttpsRefusal> AdminHttps::set_enabled(bool enabled,
                                                                        std::int64_t now) {
  // Switching off skips the link check, so it works without an account or with an unreadable link.
  if (enabled) {
    const auto link = load_link();
    if (!link) {
      return std::unexpected(AdminHttpsRefusal{AdminHttpsError::Storage});
    }
    if (!link->hosts) {
      return std::unexpected(AdminHttpsRefusal{AdminHttpsError::NotLinked});
    }
  }
  // Carries the stored state out of the locked block. record_lock_ is not recursive, and
  // record_remote and count_request take it, so it must be free before the check below.
  admin_https::Stored saved;
  {
    const std::lock_guard lock(record_lock_);
    auto state = load_admin_https_state(parts_.db);
    if (!state) {
      return std::unexpected(AdminHttpsRefusal{state.error()});
    }
    state->enabled = enabled;
    // Storing comes before the runtime update: if it fails, the listener goes on as before.
    if (!store_admin_https_state(parts_.db, *state)) {
      return std::unexpected(AdminHttpsRefusal{AdminHttpsError::Storage});
    }
    saved = std::move(*state);
  }
  parts_.runtime->update([enabled](AdminHttpsRecord& record) {
    record.enabled = enabled;
    // The stored state has just been read and written, so the reason for refusing remote peers is
    // gone.
    record.remote_access_refused = false;
  });
  DiagnosticLine("KESTRUM_ADMIN_HTTPS").field("enabled", enabled ? "true" : "false").emit();
  if (enabled) {
    install_certificates(saved, now);
    if (begin_manual_request(now)) {
      auto checked = refresh(now, false);
      // Busy is no failure here, as another operation is already running. Other errors are
      // returned although the switch is already stored.
      if (!checked && checked.error() != AdminHttpsError::Busy) {
        return std::unexpected(AdminHttpsRefusal{checked.error()});
      }
    }
  }
  check_wake_.ring();
  auto view = status_view(now);
  if (!view) {
    return std::unexpected(AdminHttpsRefusal{view.error()});
  }
  return std::move(*view);
}

std::expected<std::optional<AdminCertificateResult>, AdminHttpsError>
AdminHttps::scheduled_check(std::int64_t now) {
  if (parts_.runtime->snapshot().remote_access_refused) {
    restore(now);
  }
  auto state = load_admin_https_state(parts_.db);
  if (!state) {
    return std::unexpected(state.error());
  }
  bool due = false;
  if (state->enabled) {
    install_certificates(*state, now);
    const auto link = load_link();
    if (!link) {
      return std::unexpected(AdminHttpsError::Storage);
    }
    if (link->hosts) {
      for (const std::string& name : link->hosts->hosts) {
        // A linked host missing from the stored state makes the check due at once, whatever the
        // next check time says.
        const bool known = std::ranges::any_of(
            state->hosts, [&](const admin_https::StoredHost& entry) { return entry.host == name; });
        if (!known) {
          due = true;
          break;
        }
      }
    }
  }
  if (!due) {
    const std::optional<std::int64_t> next = next_admin_https_check_at(*state);
    // Without a next time nothing runs; a time equal to `now` is due.
    if (!next || now < *next) {
      return std::nullopt;
    }
  }
  auto checked = refresh(now, false);
  if (!checked) {
    if (checked.error() == AdminHttpsError::Busy || checked.error() == AdminHttpsError::Disabled) {
      return std::nullopt;
    }
    return std::unexpected(checked.error());
  }
  return *checked;
}

// One unexpired certificate is enough. With expiries 100 and 200 the answer at 150 is Https, and
// at 200 Refused, since the expiry second itself no longer counts.
AdminHttpsServing admin_https_runtime_serving(const AdminHttpsRecord& record,
                                              std::int64_t now) noexcept {
  if (record.remote_access_refused) {
    return AdminHttpsServing::Refused;
  }
  if (!record.enabled) {
    return AdminHttpsServing::Off;
  }
  if (!record.installed) {
    return AdminHttpsServing::Refused;
  }
  for (const AdminInstalledEntry& entry : record.installed->entries) {
    if (entry.not_after > now) {
      return AdminHttpsServing::Https;
    }
  }
  return AdminHttpsServing::Refused;
}

AdminCertificateResult
overall_admin_certificate_result(const std::vector<AdminCertificateHostResult>& hosts) noexcept {
  using R = AdminCertificateResult;
  // Order is meaning here: the first word that any host has wins, so Pending, Current and
  // RateLimited together give RateLimited. Current comes last and wins only when no other listed
  // word is present. A result word missing from this list is passed over, and hosts with only such
  // words end as NotLinked.
  static constexpr std::array kPriority{
      R::BadCredentials, R::RateLimited, R::Unreachable, R::Unavailable, R::Suspended,
      R::Rejected,       R::InvalidCertificate, R::StorageFailed, R::ApplyLimited, R::Received,
      R::Applied,        R::Failed,      R::Pending,     R::NotRequested, R::Current};
  if (hosts.empty()) {
    return R::NotLinked;
  }
  for (const R word : kPriority) {
    if (std::ranges::any_of(hosts, [word](const AdminCertificateHostResult& host) {
          return host.result == word;
        })) {
      return word;
    }
  }
  return R::NotLinked;
}

// Keeps the wait between 30 and 3600 seconds: a check 10 seconds away waits 30, one 31 away waits
// 31, one 5000 away waits 3600. The saturating difference keeps extreme stored times from wrapping
// into a wrong wait.
std::int64_t admin_https_check_wait_secs(std::optional<std::int64_t> next,
                                         std::int64_t now) noexcept {
  if (!next) {
    return 3600;
  }
  const std::int64_t distance = https_saturating_sub(*next, now);
  if (*next < now || distance < 31) {
    return 30;
  }
  return std::min<std::int64_t>(distance, 3600);
}

} // namespace kestrum
