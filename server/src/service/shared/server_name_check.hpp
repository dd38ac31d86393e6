#pragma once

// The server-name check: whether the configured server host name resolves to the
// addresses under which this server is reachable. The caller resolves the name and
// knows the detected external IPv4 address and the local IPv6 address; these functions
// turn them into verdicts, and ServerNameCheckService reports a verdict worth a word
// once when it comes up and again only after it changed:
//   "KESTRUM_SERVER_NAME_IPV6_MISMATCH host=<host> verdict=<mismatch|stale>
//    resolved6=<a,b> address6=<address or none>"
//   "KESTRUM_SERVER_NAME_MISMATCH host=<host> verdict=<mismatch|private> resolved=<a,b>
//    external=<address or none>"
// Address lists hold each address once, in first-seen order, joined by ",".

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_address.hpp"
#include "core/public_ipv4.hpp"
#include "core/server_name_verdict.hpp"

namespace kestrum {

struct ServerNameIpv6Part {
  std::vector<IpAddress> resolved; // IPv6, not IPv4-mapped, each once
  std::optional<IpAddress> local;
  ServerNameIpv6Verdict verdict = ServerNameIpv6Verdict::NoAaaa;

  friend bool operator==(const ServerNameIpv6Part&, const ServerNameIpv6Part&) = default;
};

struct ServerNameCheckResult {
  std::string host;
  std::vector<IpAddress> resolved_ipv4; // each once
  std::optional<IpAddress> external_ipv4;
  ServerNameIpv4Verdict ipv4_verdict = ServerNameIpv4Verdict::NoAddress;
  std::optional<ServerNameIpv6Part> ipv6;

  friend bool operator==(const ServerNameCheckResult&, const ServerNameCheckResult&) = default;
};

// The IPv4 verdict of a resolution, without an IPv6 part.
[[nodiscard]] ServerNameCheckResult distinct_ipv4_addresses(std::string host,
                                                            const std::vector<IpAddress>& resolved,
                                                            std::optional<IpAddress> external_ipv4);

// What is known of the local IPv6 address.
struct LocalIpv6Knowledge {
  enum class Kind : std::uint8_t { Detected, NotDetected, CheckingOff };
  Kind kind = Kind::NotDetected;
  IpAddress address{}; // meaningful when Detected
};

// The IPv6 part of a resolution; none when IPv6 checking is off, or when no local
// address is known and no IPv6 address resolved.
[[nodiscard]] std::optional<ServerNameIpv6Part>
distinct_public_addresses(const std::vector<IpAddress>& resolved, const LocalIpv6Knowledge& local);

// The word a line shows for the verdict; empty for the verdicts no line reports (a match,
// and IPv4 verdicts 3 and 4).
[[nodiscard]] std::string_view verdict_word(ServerNameIpv4Verdict verdict) noexcept;
[[nodiscard]] std::string_view verdict_word(ServerNameIpv6Verdict verdict) noexcept;

// The last verdicts, for the life of the service. Thread-safe: each verdict is read and
// replaced in one locked step.
class ServerNameCheckService {
public:
  // Stores the result's verdicts and writes the lines described above for a mismatch
  // (or stale, or private) verdict that differs from the stored one; a result without an
  // IPv6 part clears the IPv6 verdict, so the next IPv6 mismatch is written again. True
  // when a line was written.
  bool check_server_name(const ServerNameCheckResult& result);

private:
  std::mutex ipv4_mutex_;
  std::optional<ServerNameIpv4Verdict> ipv4_;
  std::mutex ipv6_mutex_;
  std::optional<ServerNameIpv6Verdict> ipv6_;
};

} // namespace kestrum
