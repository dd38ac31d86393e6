#pragma once

// The verdicts of the server-name check (service/shared/server_name_check.hpp): whether the
// configured host name resolves to the addresses under which this server is reachable,
// for IPv4 and for IPv6. The check hands them out, its diagnostic lines and the
// administration's check document tell them by word. Pure.

#include <cstdint>

namespace kestrum {

enum class ServerNameIpv4Verdict : std::uint8_t {
  Match = 0,
  Mismatch = 1,       // "mismatch": a public address, not the external one
  Private = 2,        // "private": no public address among them
  NoAddress = 3,      // "unresolved": no IPv4 address resolved
  ExternalUnknown = 4 // "external_unknown": a public address, the external one not known
};

enum class ServerNameIpv6Verdict : std::uint8_t {
  Match = 0,
  Mismatch = 1, // "mismatch"
  NoAaaa = 2,   // "no_aaaa"
  Stale = 3     // "stale": resolved, but no local IPv6 address known
};

} // namespace kestrum
