// The IPv6 step of the update pass and the live IPv6 figures of the status view
// (SkerrowLink, skerrow_link.hpp).

#include <string>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "dyndns/skerrow_link.hpp"

namespace kestrum {
namespace {

// Ages in seconds. A Reachable result stands for a day, while Closed and Timeout are measured
// again after 30 minutes, so that a port opened meanwhile is noticed soon.
constexpr std::int64_t kReachableLifetime = 86'400;
constexpr std::int64_t kClosedLifetime = 1'800;
// Compared with >, so a deletion attempted 86,399 s ago still waits and one attempted 86,400 s ago
// is retried.
constexpr std::int64_t kDeleteRetryAge = 86'399;

std::string_view selection_word(SkerrowIpv6Selection::Kind kind) noexcept {
  switch (kind) {
  case SkerrowIpv6Selection::Kind::Address:
    return "available";
  case SkerrowIpv6Selection::Kind::NoAddress:
    return "no_address";
  case SkerrowIpv6Selection::Kind::NotListening:
    return "not_listening";
  case SkerrowIpv6Selection::Kind::Unsupported:
    return "unsupported";
  }
  // Reached only by a value outside the named kinds. The switch has no default, so a compiler can
  // warn when a new kind lacks its word.
  return "unsupported";
}

// The limit itself counts as due: a Closed result measured at 1,000 is used at 2,799 and due at
// 2,800.
bool cache_due(const SkerrowReachabilityCache& cache, std::int64_t now) noexcept {
  const std::int64_t lifetime =
      cache.reachability == PortReachability::Reachable ? kReachableLifetime : kClosedLifetime;
  return saturating_elapsed_seconds(now, cache.measured_at) >= lifetime;
}

} // namespace

std::optional<PortReachability>
SkerrowLink::ipv6_reachability(const IpAddress& address, std::int64_t now, bool force,
                               std::optional<std::uint16_t> port) {
  // An entry for another address counts as no entry, so a changed address is measured afresh. The
  // entry is copied out, which lets the slow port check below run without the status lock.
  std::optional<SkerrowReachabilityCache> cached = change_update_status(
      [&address](SkerrowUpdateStatus& status) -> std::optional<SkerrowReachabilityCache> {
        if (status.reachability && status.reachability->address == address) {
          return status.reachability;
        }
        return std::nullopt;
      });
  if (cached && !force && !cache_due(*cached, now)) {
    return cached->reachability;
  }
  if (!port) {
    return std::nullopt; // nothing can be measured, and a value due again is not used
  }
  // Asked only once the cache and the port are settled, so an answer from the cache costs no slot.
  // Without a slot even an overdue value is returned, unlike the case without a port above.
  if (!port_check_limiter().try_acquire()) {
    return cached ? std::optional(cached->reachability) : std::nullopt;
  }
  const PortReachability measured = verify_port_ipv6(transport(), origins_, *port);
  switch (measured) {
  case PortReachability::Reachable:
  case PortReachability::Closed:
  case PortReachability::Timeout:
    // Only these three results replace the entry, stamped with the pass's `now` and not with the
    // end of the check.
    change_update_status([&](SkerrowUpdateStatus& status) {
      status.reachability = SkerrowReachabilityCache{measured, address, now};
    });
    return measured;
  case PortReachability::RateLimited:
    port_check_limiter().exhaust();
    break;
  default:
    break;
  }
  // The check gave no verdict on the port: the entry stays as it was, so an overdue one is
  // measured again on the next call.
  return cached ? std::optional(cached->reachability) : std::nullopt;
}

std::expected<std::optional<IpAddress>, SkerrowError>
SkerrowLink::maintain_ipv6(std::int64_t now, bool force, std::span<const std::string> hosts) {
  auto ipv6 = load_ipv6_state();
  if (!ipv6) {
    return std::unexpected(ipv6.error());
  }
  SkerrowHostAddresses* addresses = host_addresses();
  std::optional<SkerrowListenerAddresses> listener =
      addresses ? addresses->listener_addresses() : std::nullopt;
  // Leaves before the label is written and before queued deletions are looked at, so the earlier
  // label stands. Past this point `addresses` is not null, as a listener can only come from it.
  if (!listener) {
    return std::nullopt;
  }
  const SkerrowIpv6Selection selection = addresses->select_ipv6(listener->addresses);

  std::optional<std::string_view> label;
  std::optional<IpAddress> send;
  // The first matching reason wins, and the port check comes last, so it runs only for an address
  // that could be sent. A pending deletion goes first because it would remove a record published
  // now.
  if (ipv6->any_pending(hosts)) {
    label = ipv6->register_ipv6 ? "delete_pending" : "disabled";
  } else if (!ipv6->register_ipv6) {
    label = "disabled";
  } else if (selection.kind != SkerrowIpv6Selection::Kind::Address) {
    label = selection_word(selection.kind);
  } else if (addresses->observed_ipv6().kind == SkerrowIpv6Observation::Kind::NoRoute) {
    label = "no_route";
  } else {
    const std::optional<PortReachability> reachability =
        ipv6_reachability(selection.address, now, force, listener->ipv6_port);
    if (reachability == PortReachability::Reachable) {
      send = selection.address;
    } else {
      // Tests whether there is a value, not which one: Closed gives "unreachable", an empty
      // optional "unchecked".
      label = reachability ? "unreachable" : "unchecked";
    }
  }
  // Written also when empty, which clears an old reason. The record keeps only a view, so each
  // label must be a string literal or live as long as one.
  change_update_status([label](SkerrowUpdateStatus& status) { status.ipv6_label = label; });

  // NoAddress, Unsupported or a failed port check withdraws nothing; the published record stays.
  const bool withdraw = ipv6->last_sent_ipv6 &&
                        (!ipv6->register_ipv6 ||
                         selection.kind == SkerrowIpv6Selection::Kind::NotListening);
  bool delete_now = false;
  if (withdraw) {
    // The queue is stored before the pass starts, so a pass that fails leaves the hosts queued.
    // change_ipv6_state has released state_lock() by then, which the pass needs to take itself.
    if (auto withdrawn = change_ipv6_state(
            [&](SkerrowIpv6State& current) { current.queue_aaaa_withdrawal(hosts); });
        !withdrawn) {
      return std::unexpected(withdrawn.error());
    }
    delete_now = true;
  } else if (!ipv6->pending_hosts.empty()) {
    // Looks at the whole queue, not just `hosts`. A fresh withdrawal above skips both the age test
    // and the back-off.
    const bool attempt_old = !ipv6->last_delete ||
                             saturating_elapsed_seconds(now, ipv6->last_delete->at) > kDeleteRetryAge;
    const bool held_back = change_update_status([now](SkerrowUpdateStatus& status) {
      return status.aaaa_delete_not_before && now < *status.aaaa_delete_not_before;
    });
    delete_now = attempt_old && !held_back;
  }
  if (delete_now) {
    // An error also discards an address already chosen in `send`; a finished pass lets it through
    // whatever its outcome.
    if (auto pass = delete_skerrow_aaaa_records(now); !pass) {
      return std::unexpected(pass.error());
    }
  }
  return send;
}

// Measures nothing: it combines the present selection and observation with what the last passes
// left in the status record. The two words set first stand when there is no knowledge to replace
// them.
SkerrowLiveFigures SkerrowLink::live_ipv6_figures() {
  SkerrowLiveFigures live;
  live.current_state = "unknown";
  live.observed_state = "not_yet";
  SkerrowHostAddresses* addresses = host_addresses();
  std::optional<SkerrowListenerAddresses> listener =
      addresses ? addresses->listener_addresses() : std::nullopt;
  std::optional<IpAddress> selected;
  if (listener) {
    const SkerrowIpv6Selection selection = addresses->select_ipv6(listener->addresses);
    if (selection.kind == SkerrowIpv6Selection::Kind::Address) {
      selected = selection.address;
      live.current_ipv6 = ip_address_text(selection.address);
      live.current_state = "available";
    } else {
      live.current_state =
          selection.kind == SkerrowIpv6Selection::Kind::NoAddress ? "none" : selection_word(selection.kind);
    }
  }
  if (addresses) {
    const SkerrowIpv6Observation observed = addresses->observed_ipv6();
    if (observed.kind == SkerrowIpv6Observation::Kind::Observed) {
      live.observed_ipv6 = ip_address_text(observed.address);
      live.observed_state = "observed";
      // Stays false when no address is selected, since there is nothing to compare.
      live.mismatch = selected && *selected != observed.address;
    } else if (observed.kind == SkerrowIpv6Observation::Kind::NoRoute) {
      live.observed_state = "unreachable";
    }
  }
  const SkerrowUpdateStatus status = update_status();
  // A result for an earlier address is not shown. Its age is not tested, so an overdue one appears
  // until a pass replaces it.
  if (selected && status.reachability && status.reachability->address == *selected) {
    live.reachability = std::string(port_reachability_word(status.reachability->reachability));
  }
  if (status.ipv6_label) {
    live.withheld = std::string(*status.ipv6_label);
  }
  return live;
}

} // namespace kestrum
