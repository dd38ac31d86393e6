// One certificate check or request of AdminHttps: the provider's answers for every
// link host turned into result words, the certificates downloaded, sealed and stored,
// the outcome recorded and the installation brought in line.

#include <algorithm>
#include <limits>
#include <utility>

#include "admin_https/admin_certificate_inspection.hpp"
#include "admin_https/admin_https_provider_replies.hpp"
#include "admin_https/admin_https_sealed_text.hpp"
#include "admin_https/admin_https_service.hpp"
#include "core/diagnostic_line.hpp"
#include "dyndns/certificate_requests.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "dyndns/update_answers.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {
namespace {

using Result = AdminCertificateResult;

// A wait of at least this long is a long rate limit: the rest of the request is skipped.
constexpr std::uint64_t kLongRateLimitSecs = 601;

const admin_https::StoredHost* refresh_stored_entry(const admin_https::Stored& state, std::string_view host) {
  for (const admin_https::StoredHost& entry : state.hosts) {
    if (entry.host == host) {
      return &entry;
    }
  }
  return nullptr;
}

std::int64_t refresh_saturating_plus(std::int64_t now, std::uint64_t seconds) noexcept {
  const auto max = std::numeric_limits<std::int64_t>::max();
  if (seconds > static_cast<std::uint64_t>(max) || now > max - static_cast<std::int64_t>(seconds)) {
    return max;
  }
  return now + static_cast<std::int64_t>(seconds);
}

// The names that have no provider state yet: no entry, no remote, or "not_requested".
std::vector<std::string> refresh_names_to_request(const std::vector<std::string>& names,
                                          const admin_https::Stored& state) {
  std::vector<std::string> wanted;
  for (const std::string& name : names) {
    const admin_https::StoredHost* entry = refresh_stored_entry(state, name);
    if (entry == nullptr || !entry->remote ||
        entry->remote->status == kAdminHttpsRemoteNotRequested) {
      wanted.push_back(name);
    }
  }
  return wanted;
}

} // namespace

std::expected<AdminCertificateResult, AdminHttpsError> AdminHttps::refresh(std::int64_t now,
                                                                          bool apply) {
  std::unique_lock operation(operation_lock_, std::try_to_lock);
  if (!operation.owns_lock()) {
    return std::unexpected(AdminHttpsError::Busy);
  }
  return refresh_locked(now, apply);
}

std::expected<AdminCertificateResult, AdminHttpsError> AdminHttps::refresh_locked(std::int64_t now,
                                                                                 bool apply) {
  auto state = load_admin_https_state(parts_.db);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->enabled) {
    return std::unexpected(AdminHttpsError::Disabled);
  }
  auto link = load_link();
  if (!link) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  const std::optional<OperationLog> log = operation_log();
  if (!link->hosts || !link->state.account) {
    if (auto recorded = record_admin_certificate_event({parts_.db, record_lock_, log},
                                                       Result::NotLinked, {}, now, false);
        !recorded) {
      return std::unexpected(recorded.error());
    }
    return Result::NotLinked;
  }
  auto credentials = unseal_provider_text(parts_.db, *link->state.account);
  if (!credentials) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  PassContext pass{now, std::move(*credentials), std::move(*link->hosts), std::nullopt};
  if (link->state.halted &&
      *link->state.halted == skerrow_result_word(SkerrowResultCode::Badauth)) {
    std::vector<AdminCertificateHostResult> halted;
    for (const std::string& host : pass.hosts.hosts) {
      halted.push_back({host, Result::BadCredentials});
    }
    if (auto recorded = record_admin_certificate_event({parts_.db, record_lock_, log},
                                                       Result::BadCredentials, halted, now, false);
        !recorded) {
      return std::unexpected(recorded.error());
    }
    return Result::BadCredentials;
  }
  {
    const std::lock_guard lock(record_lock_);
    auto pruned = load_admin_https_state(parts_.db);
    if (!pruned) {
      return std::unexpected(pruned.error());
    }
    std::erase_if(pruned->hosts, [&](const admin_https::StoredHost& entry) {
      return std::ranges::find(pass.hosts.hosts, entry.host) == pass.hosts.hosts.end();
    });
    if (auto stored = store_admin_https_state(parts_.db, *pruned); !stored) {
      return std::unexpected(stored.error());
    }
  }
  std::vector<AdminCertificateHostResult> results = apply ? apply_path(pass) : check_path(pass);
  const Result overall = overall_admin_certificate_result(results);
  if (overall == Result::BadCredentials && parts_.link) {
    if (!parts_.link->halt_on_bad_credentials(pass.credentials.email)) {
      DiagnosticLine("KESTRUM_ADMIN_HTTPS_DEGRADED")
          .field("stage", "halt")
          .field("result", "storage_failed")
          .emit();
    }
  }
  if (auto recorded =
          record_admin_certificate_event({parts_.db, record_lock_, log}, overall, results, now, true);
      !recorded) {
    return std::unexpected(recorded.error());
  }
  auto reloaded = load_admin_https_state(parts_.db);
  if (!reloaded) {
    return std::unexpected(reloaded.error());
  }
  install_certificates(*reloaded, now);
  return overall;
}

std::vector<AdminCertificateHostResult> AdminHttps::apply_path(PassContext& pass) {
  std::vector<std::string> wanted;
  {
    auto state = load_admin_https_state(parts_.db);
    if (state) {
      wanted = refresh_names_to_request(pass.hosts.hosts, *state);
    } else {
      wanted = pass.hosts.hosts;
    }
  }
  if (wanted.empty()) {
    return check_path(pass);
  }
  std::vector<AdminCertificateHostResult> results;
  bool long_limit = false;
  for (const std::string& host : wanted) {
    if (long_limit) {
      results.push_back({host, Result::ApplyLimited});
      continue;
    }
    std::optional<ProviderReply> reply =
        parts_.transport->send(certificate_issue_request(parts_.origins, pass.credentials, host));
    const std::uint16_t status = reply ? reply->status : 0;
    auto answer = read_certificate_request_reply(reply);
    Result result = Result::Unreachable;
    if (answer) {
      if (*answer == ProviderCertificateStatus::Issued) {
        result = download_and_install(pass, host);
      } else {
        if (status == 202) {
          count_request(pass.now);
        }
        record_remote(host,
                      *answer == ProviderCertificateStatus::Pending ? kAdminHttpsRemotePending
                                                                    : kAdminHttpsRemoteFailed,
                      std::nullopt, pass.now);
        result = Result::Applied;
      }
    } else if (answer.error().kind == ProviderFailure::Kind::RateLimited &&
               answer.error().retry_after && *answer.error().retry_after >= kLongRateLimitSecs) {
      long_limit = true;
      pass.apply_not_before = refresh_saturating_plus(pass.now, *answer.error().retry_after);
      result = Result::ApplyLimited;
    } else {
      result = admin_certificate_result_of(answer.error());
    }
    results.push_back({host, result});
    if (result == Result::RateLimited || result == Result::BadCredentials) {
      break;
    }
  }
  bool stored = false;
  {
    const std::lock_guard lock(record_lock_);
    auto state = load_admin_https_state(parts_.db);
    if (state) {
      state->apply_not_before = pass.apply_not_before;
      stored = store_admin_https_state(parts_.db, *state).has_value();
    }
  }
  if (!stored) {
    for (AdminCertificateHostResult& result : results) {
      result.result = Result::StorageFailed;
    }
  }
  return results;
}

std::vector<AdminCertificateHostResult> AdminHttps::check_path(PassContext& pass) {
  auto state = load_admin_https_state(parts_.db);
  admin_https::Stored stored = state ? std::move(*state) : admin_https::Stored{};
  std::vector<AdminCertificateHostResult> results;
  if (pass.hosts.hosts.size() == 1) {
    const std::string& host = pass.hosts.hosts.front();
    const admin_https::StoredHost* entry = refresh_stored_entry(stored, host);
    if (entry != nullptr && entry->remote &&
        (entry->remote->status == kAdminHttpsRemoteFailed ||
         entry->remote->status == kAdminHttpsRemotePending)) {
      results.push_back({host, download_and_install(pass, host)});
      return results;
    }
  }
  std::optional<ProviderReply> reply =
      parts_.transport->send(certificate_list_request(parts_.origins, pass.credentials));
  const WipeReplyOnExit wipe(reply);
  auto summaries = read_host_list_reply(reply, pass.hosts.hosts);
  if (!summaries) {
    for (const std::string& host : pass.hosts.hosts) {
      results.push_back({host, admin_certificate_result_of(summaries.error())});
    }
    return results;
  }
  for (std::size_t i = 0; i < pass.hosts.hosts.size(); ++i) {
    const std::string& host = pass.hosts.hosts[i];
    const ProviderHostSummary& summary = (*summaries)[i];
    Result result = Result::Unreachable;
    switch (summary.kind) {
    case ProviderHostSummary::Kind::NoEntry:
    case ProviderHostSummary::Kind::NoCertificateKey:
    case ProviderHostSummary::Kind::NoCertificate:
      record_remote(host, kAdminHttpsRemoteNotRequested, std::nullopt, pass.now);
      result = Result::NotRequested;
      break;
    case ProviderHostSummary::Kind::Unexpected:
      result = Result::Unreachable;
      break;
    case ProviderHostSummary::Kind::Certificate: {
      const admin_https::StoredHost* entry = refresh_stored_entry(stored, host);
      if (summary.status == ProviderCertificateStatus::Pending) {
        record_remote(host, kAdminHttpsRemotePending, std::nullopt, pass.now);
        result = Result::Pending;
      } else if (summary.status == ProviderCertificateStatus::Failed) {
        if (entry != nullptr && entry->remote && entry->remote->status == kAdminHttpsRemoteFailed) {
          record_remote(host, kAdminHttpsRemoteFailed, entry->remote->error, pass.now);
          result = Result::Failed;
        } else {
          result = download_and_install(pass, host);
        }
      } else if (summary.fingerprint && entry != nullptr && entry->certificate &&
                 entry->certificate->fingerprint == *summary.fingerprint &&
                 installed_fingerprint(host) == summary.fingerprint) {
        record_remote(host, kAdminHttpsRemoteIssued, std::nullopt, pass.now);
        result = Result::Current;
      } else {
        result = download_and_install(pass, host);
      }
      break;
    }
    }
    results.push_back({host, result});
  }
  return results;
}

AdminCertificateResult AdminHttps::download_and_install(PassContext& pass, const std::string& host) {
  auto answer = read_certificate_state_reply(
      parts_.transport->send(certificate_fetch_request(parts_.origins, pass.credentials, host)));
  if (!answer) {
    return admin_certificate_result_of(answer.error());
  }
  // The key text is a secret: wiped on every way out of here.
  struct WipeKey {
    std::string& key;
    ~WipeKey() { wipe_secret(key); }
  } wipe_key{answer->private_key};
  switch (answer->kind) {
  case CertificateStateOutcome::Kind::NotRequested:
    record_remote(host, kAdminHttpsRemoteNotRequested, std::nullopt, pass.now);
    return Result::NotRequested;
  case CertificateStateOutcome::Kind::Pending:
    record_remote(host, kAdminHttpsRemotePending, std::nullopt, pass.now);
    return Result::Pending;
  case CertificateStateOutcome::Kind::Failed:
    record_remote(host, kAdminHttpsRemoteFailed, answer->reason, pass.now);
    return Result::Failed;
  case CertificateStateOutcome::Kind::Issued:
    break;
  }
  record_remote(host, kAdminHttpsRemoteIssued, std::nullopt, pass.now);
  auto inspected = inspect_certificate(answer->chain, answer->private_key, host, pass.now);
  if (!inspected) {
    DiagnosticLine("KESTRUM_ADMIN_HTTPS_INVALID_CERTIFICATE")
        .field("host", host)
        .field("reason", certificate_rejection_name(inspected.error()))
        .emit();
    return Result::InvalidCertificate;
  }
  {
    auto state = load_admin_https_state(parts_.db);
    const admin_https::StoredHost* entry = state ? refresh_stored_entry(*state, host) : nullptr;
    if (entry != nullptr && entry->certificate &&
        entry->certificate->fingerprint == inspected->fingerprint &&
        installed_fingerprint(host) == inspected->fingerprint) {
      return Result::Current;
    }
  }
  auto chain = seal_text_to_base64(parts_.db, answer->chain);
  if (!chain) {
    return Result::StorageFailed;
  }
  auto key = seal_text_to_base64(parts_.db, answer->private_key);
  if (!key) {
    return Result::StorageFailed;
  }
  const std::lock_guard lock(record_lock_);
  auto state = load_admin_https_state(parts_.db);
  if (!state) {
    return Result::StorageFailed;
  }
  find_or_insert_admin_https_host(*state, host).certificate = admin_https::StoredCertificate{
      host, inspected->fingerprint, inspected->not_after, pass.now, std::move(*chain),
      std::move(*key)};
  if (!store_admin_https_state(parts_.db, *state)) {
    return Result::StorageFailed;
  }
  return Result::Received;
}

} // namespace kestrum
