/*
 * Works out the IPv6 address this host serves and compares it with what the outside check saw.
 * select_local_ipv6_address takes its answer from answer_for, which asks the source only for a
 * wildcard listener, and stores it. record_observed_ipv6 judges an observation against that stored
 * answer, so a selection has to come first for a mismatch to be noticed. Both swap their value
 * under the cell's mutex and write their lines from copies after releasing it.
 */
#include "dyndns/local_ipv6.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

namespace {

using Address16 = std::array<std::uint8_t, 16>;

// Manual before link-layer before any other origin. A DHCPv6 address would rank between
// the first two, but the platform cannot tell one (platform/local_ipv6_addresses.hpp).
int origin_rank(Ipv6AddressOrigin origin) noexcept {
  switch (origin) {
  case Ipv6AddressOrigin::Manual:
    return 0;
  case Ipv6AddressOrigin::LinkLayer:
    return 1;
  // answer_for drops Random addresses through eligible before it ranks them, so there this rank is
  // left to other origins.
  case Ipv6AddressOrigin::Random:
  case Ipv6AddressOrigin::Other:
    return 2;
  }
  return 2;
}

// The first difference decides: a candidate with a gateway and metric 600 beats one without a
// gateway and metric 10. The final comparison of address bytes makes the choice independent of the
// order in which the system lists addresses.
bool better_candidate(const LocalIpv6Candidate& a, const LocalIpv6Candidate& b) noexcept {
  if (a.has_gateway != b.has_gateway) {
    return a.has_gateway;
  }
  if (a.metric != b.metric) {
    return a.metric < b.metric;
  }
  if (origin_rank(a.origin) != origin_rank(b.origin)) {
    return origin_rank(a.origin) < origin_rank(b.origin);
  }
  return a.address < b.address;
}

// These are hard conditions, not preferences: a host whose one global address has the Random
// origin gets None.
bool eligible(const LocalIpv6Candidate& candidate) noexcept {
  return is_global_ipv6(candidate.address) && candidate.preferred &&
         candidate.origin != Ipv6AddressOrigin::Random && candidate.interface_up &&
         !candidate.tunnel_or_loopback;
}

LocalIpv6Status answer_for(LocalIpv6Source& source, std::span<const IpAddress> served) {
  std::vector<Address16> v6;
  for (const IpAddress& address : served) {
    if (address.is_v6()) {
      v6.push_back(address.octets);
    }
  }
  if (v6.empty()) {
    return {LocalIpv6Status::State::NotListening, {}};
  }
  // A configured global address wins even when the wildcard is listed before it, and the source is
  // then not asked.
  for (const Address16& address : v6) {
    if (is_global_ipv6(address)) {
      return {LocalIpv6Status::State::Available, address};
    }
  }
  // The all-zero address is the wildcard "::". Without it the listener is bound only to non-global
  // addresses such as fe80::1, so the host's other addresses are not served and must not be
  // offered.
  if (std::find(v6.begin(), v6.end(), Address16{}) == v6.end()) {
    return {LocalIpv6Status::State::None, {}};
  }
  const std::optional<std::vector<LocalIpv6Candidate>> candidates = source.list_addresses();
  // No list gives Unsupported, which makes check_external_ipv6 skip its request. An empty list
  // runs through the loop below and gives None.
  if (!candidates) {
    return {LocalIpv6Status::State::Unsupported, {}};
  }
  const LocalIpv6Candidate* best = nullptr;
  for (const LocalIpv6Candidate& candidate : *candidates) {
    if (eligible(candidate) && (best == nullptr || better_candidate(candidate, *best))) {
      best = &candidate;
    }
  }
  if (best == nullptr) {
    return {LocalIpv6Status::State::None, {}};
  }
  return {LocalIpv6Status::State::Available, best->address};
}

} // namespace

std::string_view state_word(LocalIpv6Status::State state) noexcept {
  switch (state) {
  case LocalIpv6Status::State::Available:
    return "available";
  case LocalIpv6Status::State::None:
    return "none";
  case LocalIpv6Status::State::NotListening:
    return "not_listening";
  case LocalIpv6Status::State::Unsupported:
    return "unsupported";
  }
  return "none";
}

std::vector<LocalIpv6Candidate> discover_local_ipv6() {
  LocalIpv6Query query = query_local_ipv6_addresses();
  if (query.error) {
    DiagnosticLine("KESTRUM_LOCAL_IPV6_DEGRADED")
        .field("error_id", "address-query")
        .field("code", *query.error)
        .emit();
    // Empty rather than absent, so through SystemLocalIpv6Source a failed query ends as None and
    // the outside check still runs.
    return {};
  }
  // Returning a member of a local object would copy it, hence the explicit move.
  return std::move(query.candidates);
}

std::optional<std::vector<LocalIpv6Candidate>> SystemLocalIpv6Source::list_addresses() {
  return discover_local_ipv6();
}

bool is_global_ipv6(const Address16& a) noexcept {
  // 2000::/3 fixes the top three bits to 001, which gives first bytes 0x20 to 0x3F.
  if (a[0] < 0x20 || a[0] > 0x3F) {
    return false;
  }
  const bool teredo = a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00;
  const bool six_to_four = a[0] == 0x20 && a[1] == 0x02;
  const bool documentation = a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8;
  // The /20 prefix ends inside the third byte, so only its high four bits count: 3fff:fff:: is in
  // the range, 3fff:1000:: is not.
  const bool documentation_3fff = a[0] == 0x3F && a[1] == 0xFF && (a[2] & 0xF0) == 0x00;
  return !teredo && !six_to_four && !documentation && !documentation_3fff;
}

std::shared_ptr<LocalIpv6> LocalIpv6::create() {
  return with_source(std::make_shared<SystemLocalIpv6Source>());
}

std::shared_ptr<LocalIpv6> LocalIpv6::with_source(std::shared_ptr<LocalIpv6Source> source) {
  // make_shared cannot reach the private constructor, so the object is created with new here.
  return std::shared_ptr<LocalIpv6>(new LocalIpv6(std::move(source)));
}

std::optional<LocalIpv6Status> LocalIpv6::status() const {
  const std::lock_guard lock(mutex_);
  return status_;
}

ObservedIpv6 LocalIpv6::observed() const {
  const std::lock_guard lock(mutex_);
  return observed_;
}

void record_observed_ipv6(LocalIpv6& local, ObservedIpv6 observed, std::string_view check_service) {
  ObservedIpv6 previous;
  std::optional<LocalIpv6Status> status;
  {
    const std::lock_guard lock(local.mutex_);
    previous = std::exchange(local.observed_, observed);
    status = local.status_;
  }
  // A repeated observation is silent. The cell starts at NotYet, so a first NoRoute counts as a
  // change and is written.
  if (observed.same_as(previous)) {
    return;
  }
  if (observed.kind == ObservedIpv6::Kind::NoRoute) {
    DiagnosticLine("KESTRUM_LOCAL_IPV6_NO_ROUTE").field("service", check_service).emit();
    return;
  }
  const bool local_known = status && status->state == LocalIpv6Status::State::Available;
  if (local_known && observed.kind == ObservedIpv6::Kind::Observed &&
      observed.address != status->address) {
    DiagnosticLine("KESTRUM_LOCAL_IPV6_MISMATCH")
        .field("address6", ip_address_text(IpAddress{IpAddress::Family::V6, status->address}))
        .field("observed6", ip_address_text(IpAddress{IpAddress::Family::V6, observed.address}))
        .emit();
  }
}

LocalIpv6Status select_local_ipv6_address(LocalIpv6& local, std::span<const IpAddress> served) {
  // Asked before the lock is taken because the source may block; status() keeps answering the
  // previous value meanwhile.
  const LocalIpv6Status answer = answer_for(*local.source_, served);
  std::optional<LocalIpv6Status> previous;
  {
    const std::lock_guard lock(local.mutex_);
    previous = std::exchange(local.status_, answer);
  }
  // Equality covers the address as well as the state, so moving from one available address to
  // another is also a change.
  if (previous && *previous != answer) {
    std::string address = "none";
    if (answer.state == LocalIpv6Status::State::Available) {
      IpAddress text_form{IpAddress::Family::V6, answer.address};
      address = ip_address_text(text_form);
    }
    DiagnosticLine("KESTRUM_LOCAL_IPV6_CHANGED")
        .field("address6", address)
        .field("state", state_word(answer.state))
        .emit();
  }
  return answer;
}

} // namespace kestrum
