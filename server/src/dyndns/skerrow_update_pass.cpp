// The address update pass of SkerrowLink (skerrow_link.hpp) and the lookup of the
// public IPv4 address it sends.

#include <algorithm>
#include <string>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/public_ipv4.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/skerrow_sealed_data.hpp"

namespace kestrum {
namespace {

using Code = SkerrowResultCode;

constexpr std::int64_t kUpdateBackoffSecs = 1800;


// The first result neither good nor nochg; else good when one host answered good, else
// nochg.
Code summary_of(std::span<const Code> results) noexcept {
  for (const Code code : results) {
    if (code != Code::Good && code != Code::Nochg) {
      return code;
    }
  }
  return std::find(results.begin(), results.end(), Code::Good) != results.end() ? Code::Good
                                                                                 : Code::Nochg;
}

// The back-off an update's answers ask for: a rate limit waits the hint (1800 s without
// one), a provider-side failure 1800 s; anything else none.
std::optional<std::int64_t> backoff_after(std::span<const Code> results,
                                          std::optional<std::uint64_t> hint, std::int64_t now) {
  const auto any = [results](std::initializer_list<Code> codes) {
    return std::any_of(results.begin(), results.end(), [codes](Code code) {
      return std::find(codes.begin(), codes.end(), code) != codes.end();
    });
  };
  if (any({Code::RateLimited})) {
    // g++ 12 reports *hint as maybe unset although it is read only after the check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    const std::int64_t wait =
        hint && *hint <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? static_cast<std::int64_t>(*hint)
            : kUpdateBackoffSecs;
#pragma GCC diagnostic pop
    return saturating_add_seconds(now, wait);
  }
  if (any({Code::Dnserr, Code::Code911, Code::Unexpected})) {
    return saturating_add_seconds(now, kUpdateBackoffSecs);
  }
  return std::nullopt;
}

} // namespace

std::optional<IpAddress> lookup_external_ipv4(const SkerrowTransport& transport,
                                              const SkerrowOrigins& origins) {
  std::optional<ProviderReply> reply = transport.send(build_provider_get(origins.api + "/api/ip"));
  const WipeReplyOnExit wipe(reply);
  if (!reply || reply->status != 200) {
    return std::nullopt;
  }
  return parse_public_ipv4(reply->body);
}

std::expected<std::optional<SkerrowResultCode>, SkerrowError>
SkerrowLink::run_update(std::int64_t now, bool force) {
  if (change_update_status([](SkerrowUpdateStatus& status) { return status.unlinking; })) {
    return std::nullopt;
  }
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->account) {
    return std::nullopt;
  }
  const std::vector<std::string> all_hosts = stored_host_names(*state);
  if (!force) {
    if (state->halted) {
      return std::nullopt;
    }
    const bool backing_off = change_update_status([now](SkerrowUpdateStatus& status) {
      return status.backoff_until && now < *status.backoff_until;
    });
    if (backing_off) {
      return std::nullopt;
    }
  }
  std::vector<std::string> chosen;
  for (const skerrow::StoredHost& host : state->hosts) {
    if (force || !host.halted) {
      chosen.push_back(host.fqdn);
    }
  }
  if (chosen.empty()) {
    return std::nullopt;
  }
  const std::string email = state->account->email;

  const std::optional<IpAddress> ipv4 = lookup_external_ipv4(transport(), origins_);
  if (!ipv4) {
    detected_external_address().lookup_status.store(2);
    if (!force) {
      return std::nullopt;
    }
    const std::vector<Code> unreachable(chosen.size(), Code::Unreachable);
    auto recorded = record_update_answers(email, all_hosts, chosen, unreachable, std::nullopt, now);
    if (!recorded) {
      return std::unexpected(recorded.error());
    }
    return Code::Unreachable;
  }
  DetectedExternalAddress& detected = detected_external_address();
  detected.source_choice.store(kExternalAddressFromProvider);
  (void)record_provider_address(detected, *ipv4, "skerrow-link");

  auto ipv6 = maintain_ipv6(now, force, all_hosts);
  if (!ipv6) {
    return std::unexpected(ipv6.error());
  }
  if (!force) {
    auto stored_ipv6 = load_ipv6_state();
    if (!stored_ipv6) {
      return std::unexpected(stored_ipv6.error());
    }
    if (!ipv6_update_due(state->last_success, stored_ipv6->last_sent_ipv6, *ipv4, *ipv6, now)) {
      return std::nullopt;
    }
  }
  auto credentials = unseal_provider_text(db_, *state->account);
  if (!credentials) {
    return std::unexpected(credentials.error());
  }
  std::optional<ProviderReply> reply =
      transport().send(build_dyndns_update_request(origins_, *credentials, chosen, *ipv4, *ipv6));
  const WipeReplyOnExit wipe(reply);
  const std::vector<Code> results = classify_update_answers(reply, chosen.size());
  const std::optional<std::uint64_t> hint = reply ? reply->retry_after : std::nullopt;

  auto recorded = record_update_answers(email, all_hosts, chosen, results, *ipv4, now);
  if (!recorded) {
    return std::unexpected(recorded.error());
  }
  const bool some_accepted = std::any_of(results.begin(), results.end(), [](Code code) {
    return code == Code::Good || code == Code::Nochg;
  });
  if (*ipv6 && *recorded && some_accepted) {
    if (auto sent = change_ipv6_state([&](SkerrowIpv6State& current) {
          current.last_sent_ipv6 = ip_address_text(**ipv6);
          current.last_sent_at = now;
        });
        !sent) {
      return std::unexpected(sent.error());
    }
  }
  const std::optional<std::int64_t> backoff = backoff_after(results, hint, now);
  change_update_status([backoff](SkerrowUpdateStatus& status) { status.backoff_until = backoff; });

  const std::string address = ip_address_text(*ipv4);
  const std::string address6 = *ipv6 ? ip_address_text(**ipv6) : std::string("none");
  for (std::size_t i = 0; i < std::min(chosen.size(), results.size()); ++i) {
    DiagnosticLine("KESTRUM_SKERROW_UPDATE")
        .field("host", chosen[i])
        .field("address", address)
        .field("address6", address6)
        .field("result", skerrow_result_word(results[i]))
        .emit();
  }
  return summary_of(results);
}

std::expected<SkerrowResultCode, SkerrowError> SkerrowLink::update_now(std::int64_t now) {
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->account || !state->primary) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::NotLinked));
  }
  // The administrator's update is the forced pass: it goes out on a halted link too (and
  // a fully accepted answer lifts the halt), since asking for it is how an administrator
  // tries again after fixing what the provider refused; only a pass that finds nothing to
  // send answers "not linked".
  auto pass = run_update(now, true);
  if (!pass) {
    return std::unexpected(pass.error());
  }
  if (!*pass) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::NotLinked));
  }
  return **pass;
}

} // namespace kestrum
