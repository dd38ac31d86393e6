/*
 * Turns a list of resolved addresses into an IPv4 verdict and an optional IPv6 part, and writes
 * diagnostic lines when those verdicts change. The two classifying functions keep no state: each
 * filters the list to its own family, drops repeats and compares the rest with the known address.
 * The service remembers just the last verdict per family, each behind its own mutex, so the IPv6
 * part has to be in the result before it is handed over.
 */
#include "service/shared/server_name_check.hpp"

#include <algorithm>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/public_ipv4.hpp"

namespace kestrum {

namespace {

void keep_once(std::vector<IpAddress>& kept, const IpAddress& address) {
  if (std::find(kept.begin(), kept.end(), address) == kept.end()) {
    kept.push_back(address);
  }
}

std::string address_list(const std::vector<IpAddress>& addresses) {
  std::string text;
  for (const IpAddress& address : addresses) {
    if (!text.empty()) {
      text += ',';
    }
    text += ip_address_text(address);
  }
  return text;
}

std::string address_or_none(const std::optional<IpAddress>& address) {
  return address ? ip_address_text(*address) : std::string("none");
}

} // namespace

// The order of the tests decides the verdict. A name with one private address and one public
// address that is not the external one gives Mismatch, or ExternalUnknown when no external address
// is given; Private needs every kept address to be non-public.
ServerNameCheckResult distinct_ipv4_addresses(std::string host, const std::vector<IpAddress>& resolved,
                                              std::optional<IpAddress> external_ipv4) {
  ServerNameCheckResult result;
  result.host = std::move(host);
  result.external_ipv4 = external_ipv4;
  for (const IpAddress& address : resolved) {
    if (address.is_v4()) {
      keep_once(result.resolved_ipv4, address);
    }
  }
  const std::vector<IpAddress>& kept = result.resolved_ipv4;
  if (kept.empty()) {
    result.ipv4_verdict = ServerNameIpv4Verdict::NoAddress;
  } else if (external_ipv4 && std::find(kept.begin(), kept.end(), *external_ipv4) != kept.end()) {
    // One hit is enough: further addresses that differ from the external one do not spoil the
    // match.
    result.ipv4_verdict = ServerNameIpv4Verdict::Match;
  } else if (std::any_of(kept.begin(), kept.end(),
                         [](const IpAddress& address) { return is_public_ipv4(address); })) {
    result.ipv4_verdict =
        external_ipv4 ? ServerNameIpv4Verdict::Mismatch : ServerNameIpv4Verdict::ExternalUnknown;
  } else {
    result.ipv4_verdict = ServerNameIpv4Verdict::Private;
  }
  return result;
}

std::optional<ServerNameIpv6Part> distinct_public_addresses(const std::vector<IpAddress>& resolved,
                                                            const LocalIpv6Knowledge& local) {
  ServerNameIpv6Part part;
  for (const IpAddress& address : resolved) {
    // An IPv4-mapped address does not count as IPv6 here, so a list of nothing else ends as NoAaaa
    // with a detected local address and as no part without one.
    if (address.is_v6() && !is_ipv4_mapped(address)) {
      keep_once(part.resolved, address);
    }
  }
  switch (local.kind) {
  case LocalIpv6Knowledge::Kind::Detected:
    // Set in this case alone, so the line for a stale verdict shows address6=none.
    part.local = local.address;
    if (part.resolved.empty()) {
      part.verdict = ServerNameIpv6Verdict::NoAaaa;
    } else if (std::find(part.resolved.begin(), part.resolved.end(), local.address) !=
               part.resolved.end()) {
      part.verdict = ServerNameIpv6Verdict::Match;
    } else {
      part.verdict = ServerNameIpv6Verdict::Mismatch;
    }
    return part;
  case LocalIpv6Knowledge::Kind::CheckingOff:
    return std::nullopt;
  case LocalIpv6Knowledge::Kind::NotDetected:
    break;
  }
  if (part.resolved.empty()) {
    return std::nullopt;
  }
  // Reached when IPv6 addresses still resolve although no local one was detected.
  part.verdict = ServerNameIpv6Verdict::Stale;
  return part;
}

std::string_view verdict_word(ServerNameIpv4Verdict verdict) noexcept {
  switch (verdict) {
  case ServerNameIpv4Verdict::Mismatch:
    return "mismatch";
  case ServerNameIpv4Verdict::Private:
    return "private";
  case ServerNameIpv4Verdict::Match:
  case ServerNameIpv4Verdict::NoAddress:
  case ServerNameIpv4Verdict::ExternalUnknown:
    break;
  }
  return "";
}

std::string_view verdict_word(ServerNameIpv6Verdict verdict) noexcept {
  switch (verdict) {
  case ServerNameIpv6Verdict::Mismatch:
    return "mismatch";
  case ServerNameIpv6Verdict::NoAaaa:
    return "no_aaaa";
  case ServerNameIpv6Verdict::Stale:
    return "stale";
  case ServerNameIpv6Verdict::Match:
    break;
  }
  return "";
}

bool ServerNameCheckService::check_server_name(const ServerNameCheckResult& result) {
  bool written = false;
  std::optional<ServerNameIpv6Verdict> previous6;
  {
    const std::lock_guard lock(ipv6_mutex_);
    // The verdict is stored even when no line reports it, so Mismatch, Mismatch, Match, Mismatch
    // writes on the first and the fourth call. The lock ends before the line is built and written.
    previous6 = std::exchange(ipv6_, result.ipv6 ? std::optional(result.ipv6->verdict) : std::nullopt);
  }
  // An empty previous verdict compares unequal to any value, so the first mismatch after start is
  // written. A change from Mismatch to Stale writes again, while new addresses under an unchanged
  // verdict do not.
  if (result.ipv6 &&
      (result.ipv6->verdict == ServerNameIpv6Verdict::Mismatch ||
       result.ipv6->verdict == ServerNameIpv6Verdict::Stale) &&
      previous6 != result.ipv6->verdict) {
    DiagnosticLine("KESTRUM_SERVER_NAME_IPV6_MISMATCH")
        .field("host", result.host)
        .field("verdict", verdict_word(result.ipv6->verdict))
        .field("resolved6", address_list(result.ipv6->resolved))
        .field("address6", address_or_none(result.ipv6->local))
        .emit();
    written = true;
  }
  std::optional<ServerNameIpv4Verdict> previous4;
  {
    const std::lock_guard lock(ipv4_mutex_);
    previous4 = std::exchange(ipv4_, result.ipv4_verdict);
  }
  if ((result.ipv4_verdict == ServerNameIpv4Verdict::Mismatch ||
       result.ipv4_verdict == ServerNameIpv4Verdict::Private) &&
      previous4 != result.ipv4_verdict) {
    DiagnosticLine("KESTRUM_SERVER_NAME_MISMATCH")
        .field("host", result.host)
        .field("verdict", verdict_word(result.ipv4_verdict))
        .field("resolved", address_list(result.resolved_ipv4))
        .field("external", address_or_none(result.external_ipv4))
        .emit();
    written = true;
  }
  return written;
}

} // namespace kestrum
