/*
 * Asks the provider about one port at a time and turns each reply into a result. verify_ports
 * cleans the list and passes it to check_ports_in_order, which takes a limiter slot before each
 * request and goes through verify_port to check_port, where the reply is classified.
 * verify_port_ipv6 shares check_port but uses another origin and takes no slot itself. After a
 * refusal or a 429 the stopped flag lets the remaining ports pass without requests.
 */
#include "dyndns/port_checks.hpp"

#include <algorithm>

#include "core/diagnostic_line.hpp"
#include "core/public_ipv4.hpp"
#include "dyndns/provider_documents.hpp"
#include "json/json_codec.hpp"
#include "json/json_words.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kPortsChecked = 5;

} // namespace

std::string_view port_reachability_word(PortReachability reachability) noexcept {
  // The enum value is the index, so the word table must keep the enum's order.
  return JsonWords<PortReachability>::words[static_cast<std::size_t>(reachability)];
}

PortCheckOutcome check_port(const SkerrowTransport& transport, const ProviderRequest& request,
                            std::uint16_t port) {
  std::optional<ProviderReply> reply = transport.send(request);
  const WipeReplyOnExit wipe(reply);
  if (!reply) {
    // The defaults of PortCheckOutcome make this ProbeFailed without an address.
    return {};
  }
  // Tested before the general status check, so it writes no line and the caller can tell it from a
  // failed probe.
  if (reply->status == 429) {
    return {PortReachability::RateLimited, std::nullopt};
  }
  if (reply->status != 200) {
    DiagnosticLine("KESTRUM_PORT_VERIFICATION_DEGRADED")
        .field("port", port)
        .field("status", reply->status)
        .emit();
    return {};
  }
  auto answer = json_from_text<skerrow::PortCheckReply>(reply->body);
  if (!answer) {
    DiagnosticLine("KESTRUM_PORT_VERIFICATION_DEGRADED")
        .field("port", port)
        .field("status", 200)
        .field("body", "unreadable")
        .emit();
    return {};
  }
  // An answer about another port is dropped whole, including its address, so verify_port records
  // nothing from it.
  if (answer->port != port) {
    return {};
  }
  // ProbeFailed stays in place for an unknown result word, but the address is kept and verify_port
  // can still record it.
  PortCheckOutcome outcome{PortReachability::ProbeFailed, std::move(answer->ip)};
  if (answer->result == "open") {
    outcome.reachability = PortReachability::Reachable;
  } else if (answer->result == "closed") {
    outcome.reachability = PortReachability::Closed;
  } else if (answer->result == "timeout") {
    outcome.reachability = PortReachability::Timeout;
  }
  return outcome;
}

PortReachability verify_port(const SkerrowTransport& transport, const SkerrowOrigins& origins,
                             std::uint16_t port, DetectedExternalAddress& detected) {
  const PortCheckOutcome outcome =
      check_port(transport, build_port_check_request(origins, port), port);
  if (outcome.reported_address) {
    if (const std::optional<IpAddress> address = parse_public_ipv4(*outcome.reported_address)) {
      (void)record_provider_address(detected, *address, "port-check");
    }
  }
  return outcome.reachability;
}

PortReachability verify_port_ipv6(const SkerrowTransport& transport, const SkerrowOrigins& origins,
                                  std::uint16_t port) {
  // Starting from the ordinary request keeps the rest of it the same; only the URL and the address
  // family are replaced.
  ProviderRequest request = build_port_check_request(origins, port);
  request.url = origins.ipv6_check + "/api/port-check";
  request.family = ProviderRequest::Family::Ipv6Only;
  return check_port(transport, request, port).reachability;
}

// The stopped flag belongs to the caller, so passing it on to a further call keeps checking
// stopped there too.
void check_ports_in_order(std::span<const std::uint16_t> distinct_ports, bool& stopped,
                          PortCheckLimiter& limiter, const SkerrowTransport& transport,
                          const SkerrowOrigins& origins, DetectedExternalAddress& detected,
                          PortReachabilities& out) {
  for (std::size_t index = 0; index < distinct_ports.size(); ++index) {
    const std::uint16_t port = distinct_ports[index];
    // The limit counts positions, and it is tested before the limiter so that skipped ports cost
    // no slot: of seven ports, indexes 5 and 6 become NotChecked.
    if (index >= kPortsChecked || stopped) {
      out.emplace_back(port, PortReachability::NotChecked);
      continue;
    }
    // With one slot left and three ports, the first is verified, the second gets RateLimited here
    // and the third becomes NotChecked.
    if (!limiter.try_acquire()) {
      stopped = true;
      out.emplace_back(port, PortReachability::RateLimited);
      continue;
    }
    const PortReachability result = verify_port(transport, origins, port, detected);
    if (result == PortReachability::RateLimited) {
      stopped = true;
      // Filling the shared limiter also holds back its other callers while the provider is
      // refusing.
      limiter.exhaust();
    }
    out.emplace_back(port, result);
  }
}

PortReachabilities verify_ports(const SkerrowTransport& transport, const SkerrowOrigins& origins,
                                PortCheckLimiter& limiter, std::span<const std::uint16_t> ports,
                                DetectedExternalAddress& detected) {
  std::vector<std::uint16_t> distinct;
  for (const std::uint16_t port : ports) {
    // Duplicates and zeros go before positions are counted, so they do not use up the five checked
    // places: 80, 80, 0, 443 becomes 80, 443.
    if (port != 0 && std::find(distinct.begin(), distinct.end(), port) == distinct.end()) {
      distinct.push_back(port);
    }
  }
  PortReachabilities out;
  out.reserve(distinct.size());
  bool stopped = false;
  check_ports_in_order(distinct, stopped, limiter, transport, origins, detected, out);
  return out;
}

} // namespace kestrum
