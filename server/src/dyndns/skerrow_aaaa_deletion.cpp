// The AAAA deletion pass of SkerrowLink (declared in skerrow_link.hpp).

#include <limits>
#include <string>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "dyndns/aaaa_delete_outcome.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

// Seconds to wait after a rate-limited pass whose reply gave no usable delay.
constexpr std::int64_t kAaaaRateLimitedWait = 1800;

// Maps a reply to an outcome. A missing reply means the provider was not reached, while a 200
// whose body does not parse counts as NotAvailable, because it does not show that the deletion
// took place.
AaaaDeleteOutcome classify_deletion(const std::optional<ProviderReply>& reply) {
  if (!reply) {
    return AaaaDeleteOutcome::Unreachable;
  }
  switch (reply->status) {
  case 200: {
    const auto removed = json_from_text<skerrow::Removed>(reply->body);
    if (!removed) {
      return AaaaDeleteOutcome::NotAvailable;
    }
    return removed->removed ? AaaaDeleteOutcome::Removed : AaaaDeleteOutcome::NotPresent;
  }
  case 401:
    return AaaaDeleteOutcome::BadCredentials;
  case 403:
    return AaaaDeleteOutcome::HostUnavailable;
  case 404:
  case 405:
    return AaaaDeleteOutcome::NotAvailable;
  case 429:
    return AaaaDeleteOutcome::RateLimited;
  default:
    return AaaaDeleteOutcome::Unexpected;
  }
}

ProviderRequest aaaa_delete_request(const SkerrowOrigins& origins, std::string_view host,
                                    const ProviderCredentials& credentials) {
  // Starts from a GET request to reuse its address and header building, then changes the method.
  // The host is percent-encoded so that it stays a single path segment.
  ProviderRequest request = build_provider_get(
      origins.api + std::string(kSkerrowApiPrefix) + "/hosts/" + percent_encode_component(host) +
          "/ipv6",
      {{"Authorization", basic_authorization(credentials)}});
  request.method = ProviderRequest::Method::Delete;
  return request;
}

} // namespace

std::string_view aaaa_delete_word(AaaaDeleteOutcome outcome) noexcept {
  // Indexed by the enumerator's value, so the words must keep the order of AaaaDeleteOutcome. They
  // are also stored as the last deletion result.
  static constexpr std::string_view kWords[] = {
      "removed",      "not_present",  "bad_credentials", "host_unavailable",
      "not_available", "rate_limited", "unreachable",     "unexpected",
  };
  return kWords[static_cast<std::size_t>(outcome)];
}

// Sends one deletion per queued host. Hosts that succeed leave the queue and the others stay for a
// later pass. The return value is the first failure, or else Removed if at least one record went,
// or else NotPresent.
std::expected<AaaaDeleteOutcome, SkerrowError>
SkerrowLink::delete_skerrow_aaaa_records(std::int64_t now) {
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->account) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::NotLinked));
  }
  const skerrow::StoredAccount account = *state->account;
  auto ipv6 = load_ipv6_state();
  if (!ipv6) {
    return std::unexpected(ipv6.error());
  }
  // An empty queue ends the pass before the password is unsealed, and leaves the stored last
  // result untouched.
  if (ipv6->pending_hosts.empty()) {
    return AaaaDeleteOutcome::NotPresent;
  }
  auto credentials = unseal_provider_text(db_, account);
  if (!credentials) {
    return std::unexpected(credentials.error());
  }

  std::vector<std::string> done;
  bool any_removed = false;
  std::optional<AaaaDeleteOutcome> first_failure;
  std::optional<std::uint64_t> retry_after;
  for (const std::string& host : ipv6->pending_hosts) {
    std::optional<ProviderReply> reply =
        transport().send(aaaa_delete_request(origins_, host, *credentials));
    // Declared inside the loop so that each reply is wiped at the end of its own turn, also when
    // the loop breaks.
    const WipeReplyOnExit wipe(reply);
    const AaaaDeleteOutcome outcome = classify_deletion(reply);
    DiagnosticLine("KESTRUM_SKERROW_AAAA_DELETE")
        .field("host", host)
        .field("result", aaaa_delete_word(outcome))
        .emit();
    if (is_aaaa_delete_success(outcome)) {
      done.push_back(host);
      any_removed = any_removed || outcome == AaaaDeleteOutcome::Removed;
      continue;
    }
    // With a Removed, b Unexpected and c NotPresent, the pass is Unexpected, `done` holds a and c,
    // and only b stays queued.
    if (!first_failure) {
      first_failure = outcome;
    }
    // The same credentials serve every host, so the remaining requests would be refused as well.
    if (outcome == AaaaDeleteOutcome::BadCredentials) {
      break;
    }
    if (outcome == AaaaDeleteOutcome::RateLimited) {
      // The reply is present here, since RateLimited arises only from a 429 status.
      retry_after = reply->retry_after;
      break;
    }
  }
  const AaaaDeleteOutcome pass = first_failure.value_or(
      any_removed ? AaaaDeleteOutcome::Removed : AaaaDeleteOutcome::NotPresent);

  // Only the finished hosts are taken out of the state handed to the callback. Writing back the
  // copy loaded before the requests could lose hosts queued in the meantime.
  if (auto changed = change_ipv6_state([&](SkerrowIpv6State& current) {
        current.last_delete = skerrow::StoredIpv6Result{std::string(aaaa_delete_word(pass)), now};
        current.unqueue_hosts(done);
      });
      !changed) {
    return std::unexpected(changed.error());
  }

  if (pass == AaaaDeleteOutcome::BadCredentials) {
    if (auto halted = halt_on_bad_credentials(account.email); !halted) {
      return std::unexpected(halted.error());
    }
  } else if (pass == AaaaDeleteOutcome::RateLimited) {
    // A wait too large for a signed second count is no usable hint.
    const std::int64_t wait =
        retry_after && *retry_after <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? static_cast<std::int64_t>(*retry_after)
            : kAaaaRateLimitedWait;
    // With now = 1000 and a delay of 60 the next attempt is due at 1060; without a delay it is
    // 2800. The sum saturates because the provider's delay may be huge.
    const std::int64_t not_before = saturating_add_seconds(now, wait);
    change_update_status(
        [not_before](SkerrowUpdateStatus& status) { status.aaaa_delete_not_before = not_before; });
  }
  return pass;
}

} // namespace kestrum
