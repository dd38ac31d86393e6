// Host selection and the IPv6 registration switch of SkerrowLink (skerrow_link.hpp).

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "dyndns/skerrow_link.hpp"

namespace kestrum {
namespace {


} // namespace

// Replaces the selection with `names`; an empty list clears it. The link state is stored first,
// then the deletion queue is adjusted, and the provider is contacted last, outside the lock.
std::expected<void, SkerrowError> SkerrowLink::select_hosts(std::span<const std::string> names,
                                                            std::int64_t now) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    auto normal = normalize_host_name(name);
    if (!normal) {
      return std::unexpected(normal.error());
    }
    // Duplicates are dropped after normalization, so different spellings of one host count once
    // against the limit. The order of first appearance is kept.
    if (std::find(kept.begin(), kept.end(), *normal) == kept.end()) {
      kept.push_back(std::move(*normal));
    }
  }
  if (kept.size() > kSkerrowMaxHosts) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::Invalid));
  }

  std::vector<std::string> removed;
  {
    const std::lock_guard lock(state_lock_);
    auto state = load_state(db_);
    if (!state) {
      return std::unexpected(state.error());
    }
    if (!state->account) {
      return std::unexpected(skerrow_error(SkerrowError::Kind::NotLinked));
    }
    std::vector<skerrow::StoredHost> hosts;
    hosts.reserve(kept.size());
    for (const std::string& name : kept) {
      skerrow::StoredHost host{name, std::nullopt, std::nullopt};
      for (const skerrow::StoredHost& current : state->hosts) {
        if (current.fqdn == name) {
          // A host that stays selected keeps its last result; a new one starts with none.
          host.result = current.result;
          break;
        }
      }
      hosts.push_back(std::move(host));
    }
    for (const skerrow::StoredHost& current : state->hosts) {
      if (std::find(kept.begin(), kept.end(), current.fqdn) == kept.end()) {
        removed.push_back(current.fqdn);
      }
    }
    state->hosts = std::move(hosts);
    // With hosts a and b, primary b and new names c and a, b is removed and c, the first name,
    // becomes primary. A primary that is still selected stays.
    if (kept.empty()) {
      state->primary.reset();
    } else if (!state->primary ||
               std::find(kept.begin(), kept.end(), *state->primary) == kept.end()) {
      state->primary = kept.front();
    }
    // These describe the previous selection. Clearing `halted` also lifts a halt caused by refused
    // credentials.
    state->last_success.reset();
    state->last_result.reset();
    state->halted.reset();
    state->registration_outcome.reset();
    if (auto stored = store_state(*state); !stored) {
      return std::unexpected(stored.error());
    }
  }

  // Removed hosts need a deletion only if an IPv6 address was ever recorded as sent. Kept hosts
  // leave the queue while registration is on, or a deletion left from an earlier removal would
  // take away a record that is wanted again.
  auto requeued = change_ipv6_state([&](SkerrowIpv6State& ipv6) {
    if (ipv6.last_sent_ipv6) {
      ipv6.queue_hosts(removed);
    }
    if (ipv6.register_ipv6) {
      ipv6.unqueue_hosts(kept);
    }
  });
  if (!requeued) {
    return std::unexpected(requeued.error());
  }
  const bool delete_now = requeued->any_pending(removed);

  if (delete_now) {
    // The new selection is already stored, so a pass that fails is only logged and does not fail
    // the call.
    if (auto pass = delete_skerrow_aaaa_records(now); !pass) {
      DiagnosticLine("KESTRUM_SKERROW_LINK_DEGRADED")
          .field("stage", "aaaa_delete")
          .field("error", error_debug(pass.error()))
          .emit();
    }
  }
  update_signal_.ring();
  change_signal_.ring();
  return {};
}

// Switches registration off, forgets the last sent address and queues all linked hosts, whether or
// not an address was recorded as sent, then runs the pass at once.
std::expected<AaaaDeleteOutcome, SkerrowError> SkerrowLink::withdraw_ipv6(std::int64_t now) {
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  const std::optional<LinkedHosts> hosts = linked_hosts(*state);
  if (!hosts) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::NotLinked));
  }
  if (auto withdrawn = change_ipv6_state([&](SkerrowIpv6State& ipv6) {
        ipv6.register_ipv6 = false;
        ipv6.last_sent_ipv6.reset();
        ipv6.last_sent_at = 0;
        ipv6.queue_hosts(hosts->hosts);
      });
      !withdrawn) {
    return std::unexpected(withdrawn.error());
  }
  // Drops the waiting time left by an earlier rate limit, as this withdrawal was asked for
  // explicitly; the pass below can set a new one.
  change_update_status([](SkerrowUpdateStatus& status) { status.aaaa_delete_not_before.reset(); });
  return delete_skerrow_aaaa_records(now);
}

// An empty optional means that no deletion pass ran: registration was switched on, nothing was
// queued, or no account is linked.
std::expected<std::optional<AaaaDeleteOutcome>, SkerrowError>
SkerrowLink::set_ipv6_registration(bool on, std::int64_t now) {
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  const std::vector<std::string> served = stored_host_names(*state);
  auto switched = change_ipv6_state([&](SkerrowIpv6State& ipv6) {
    ipv6.register_ipv6 = on;
    if (on) {
      // Cancels deletions still waiting for the served hosts, which would otherwise undo the
      // registration being switched on.
      ipv6.unqueue_hosts(served);
    } else {
      ipv6.queue_aaaa_withdrawal(served);
    }
  });
  if (!switched) {
    return std::unexpected(switched.error());
  }
  // Looks at the whole queue, so hosts left over from earlier passes also trigger a deletion when
  // switching off.
  const bool pending = !switched->pending_hosts.empty();
  if (on) {
    update_signal_.ring();
    return std::nullopt;
  }
  if (pending && state->account) {
    auto pass = delete_skerrow_aaaa_records(now);
    if (!pass) {
      return std::unexpected(pass.error());
    }
    return *pass;
  }
  return std::nullopt;
}

} // namespace kestrum
