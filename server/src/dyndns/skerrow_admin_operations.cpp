// The operations of SkerrowLink behind the administration routes (skerrow_link.hpp):
// the status view, unlinking, the domain list and host creation.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/text_trim.hpp"
#include "dyndns/provider_answer.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "encoding/ascii_case.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kMaxCreatedLabelBytes = 63;
constexpr std::size_t kMaxCreatedDomainBytes = 253;


std::string trimmed_lower_case(std::string_view text) {
  return encoding::ascii_lowercase(trim_white_space(text));
}

} // namespace

// Combines the two stored states with the live figures. The fields set here fill in what comes
// from the configuration and the stored link before the view is built.
std::expected<SkerrowLinkView, SkerrowError> SkerrowLink::status_view() {
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  auto ipv6 = load_ipv6_state();
  if (!ipv6) {
    return std::unexpected(ipv6.error());
  }
  SkerrowLiveFigures live = live_ipv6_figures();
  live.service = origins_.api;
  live.fqdn = state->primary;
  live.max_hosts = kSkerrowMaxHosts;
  return make_skerrow_link_view(*state, *ipv6, std::move(live));
}

// The order is essential: withdrawals are queued and attempted while the account's credentials
// still exist, and only then is the link emptied. True means that AAAA records may be left at the
// provider.
std::expected<bool, SkerrowError> SkerrowLink::unlink(std::int64_t now) {
  change_update_status([](SkerrowUpdateStatus& status) { status.unlinking = true; });
  // Lowers the flag on every way out, early error returns included, so a failed unlink does not
  // leave the status stuck at unlinking.
  struct ClearUnlinking {
    SkerrowLink& link;
    ~ClearUnlinking() {
      link.change_update_status([](SkerrowUpdateStatus& status) { status.unlinking = false; });
    }
  } clear_unlinking{*this};

  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  const std::vector<std::string> hosts = stored_host_names(*state);
  auto withdrawn =
      change_ipv6_state([&](SkerrowIpv6State& ipv6) { ipv6.queue_aaaa_withdrawal(hosts); });
  if (!withdrawn) {
    return std::unexpected(withdrawn.error());
  }
  const bool pending = !withdrawn->pending_hosts.empty();
  bool aaaa_may_remain = false;
  if (state->account && pending) {
    auto pass = delete_skerrow_aaaa_records(now);
    // A failed pass does not stop the unlinking; it only makes the result true so that the caller
    // can tell the user.
    aaaa_may_remain = !pass || !is_aaaa_delete_success(*pass);
  }
  {
    const std::lock_guard lock(state_lock_);
    // Loaded again under the lock, because the deletion pass may have taken a while and the first
    // copy may be stale.
    auto current = load_state(db_);
    if (!current) {
      return std::unexpected(current.error());
    }
    SkerrowLinkState emptied;
    // The device seed is the one value that survives; everything else returns to its default, the
    // account and the hosts included.
    emptied.device_seed = std::move(current->device_seed);
    if (auto stored = store_state(emptied); !stored) {
      return std::unexpected(stored.error());
    }
  }
  // The queue goes too: with the account erased, no later pass would have credentials to work
  // through it.
  if (auto cleared = change_ipv6_state([](SkerrowIpv6State& ipv6) {
        ipv6.last_sent_ipv6.reset();
        ipv6.last_sent_at = 0;
        ipv6.pending_hosts.clear();
        ipv6.last_delete.reset();
      });
      !cleared) {
    return std::unexpected(cleared.error());
  }
  change_update_status([](SkerrowUpdateStatus& status) { status.reachability.reset(); });
  update_signal_.ring();
  change_signal_.ring();
  return aaaa_may_remain;
}

// Sent without an Authorization header, so the domain list can be fetched before an account is
// linked.
std::expected<DomainList, SkerrowError> SkerrowLink::fetch_domains() {
  auto domains = read_provider_answer<skerrow::DomainReply>(
      transport().send(build_provider_get(origins_.api + std::string(kSkerrowApiPrefix) + "/domains")));
  if (!domains) {
    return std::unexpected(domains.error());
  }
  return domain_list_of(std::move(*domains));
}

// Creates the host at the provider, then adds it to the local selection through select_hosts. The
// returned name is the normalized one from the provider's answer, not one joined from the
// arguments.
std::expected<std::string, SkerrowError>
SkerrowLink::create_host(std::string_view label, std::string_view domain, std::int64_t now) {
  const std::string host_label = trimmed_lower_case(label);
  const std::string host_domain = trimmed_lower_case(domain);
  if (host_label.empty() || host_label.size() > kMaxCreatedLabelBytes || host_domain.empty() ||
      host_domain.size() > kMaxCreatedDomainBytes) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::Invalid));
  }
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  // Checked before the request, since select_hosts would refuse a list over the limit only after
  // the provider had already created the host.
  if (state->hosts.size() >= kSkerrowMaxHosts) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::Invalid));
  }
  state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->account) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::NotLinked));
  }
  auto credentials = unseal_provider_text(db_, *state->account);
  if (!credentials) {
    return std::unexpected(credentials.error());
  }
  // The creation must be answered with status 201, which is passed as the expected status.
  auto created = read_provider_answer<skerrow::Created>(
      transport().send(build_provider_json_request(
          origins_.api + std::string(kSkerrowApiPrefix) + "/hosts",
          {{"Authorization", basic_authorization(*credentials)}},
          new_host_request_body(host_label, host_domain))),
      201);
  if (!created) {
    return std::unexpected(created.error());
  }
  auto name = normalize_host_name(created->fqdn);
  if (!name) {
    return std::unexpected(name.error());
  }
  std::vector<std::string> names = stored_host_names(*state);
  // The provider's name may already be in the selection, in which case the list is passed on
  // unchanged.
  if (std::find(names.begin(), names.end(), *name) == names.end()) {
    names.push_back(*name);
  }
  // select_hosts replaces the whole selection, so it must get the old names along with the new
  // one; the new name alone would drop the others.
  if (auto selected = select_hosts(names, now); !selected) {
    return std::unexpected(selected.error());
  }
  return std::move(*name);
}

} // namespace kestrum
