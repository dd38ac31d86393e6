#pragma once

// Local-to-global address conversion at login. A user who connects from the server's
// own network (a private, loopback or link-local address) would show other users an
// address they cannot reach, so the login replaces it by the server's external IPv4
// address, configured or detected. The conversion may be limited to moderators and
// above.
//
// Local addresses here: IPv4 10.0.0.0/8, 127.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 169.254.0.0/16 and 0.0.0.0; IPv6 ::1, ::, fc00::/7 and fe80::/10. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is judged, and reported, as its IPv4 address. (This is wider
// than is_local_network_address: the unspecified addresses count as local.)
//
// The decision is pure; report_local2global writes one diagnostic line and records one
// operation event. Thread-safe.

#include <cstdint>
#include <string_view>

#include "core/network_address.hpp"
#include "observability/operation_event_kind.hpp"

namespace kestrum {

// The conversion settings: the configured external IPv4 address (first octet most
// significant; 0 = not configured) and the moderators-only switch.
struct Local2GlobalSettings {
  std::uint32_t external_address = 0;
  bool moderator_only = false;

  // The settings held in the live word of local_to_global_word (moderator-only in bit
  // 32, the address in bits 0 to 31).
  [[nodiscard]] static Local2GlobalSettings from_word(std::uint64_t word) noexcept;

  friend bool operator==(const Local2GlobalSettings&, const Local2GlobalSettings&) = default;
};

struct Local2GlobalDecision {
  enum class Kind : std::uint8_t {
    NotApplicable, // nothing to do
    Replaced,      // use `external` in place of `source`
    Unresolved,    // `source` is local but no external address is known
  };
  Kind kind = Kind::NotApplicable;
  IpAddress source{};   // Replaced, Unresolved: the IPv4 form of a mapped address
  IpAddress external{}; // Replaced: an IPv4 address

  friend bool operator==(const Local2GlobalDecision&, const Local2GlobalDecision&) = default;
};

// Whether `address` is local by the rules above.
[[nodiscard]] bool is_local2global_source(const IpAddress& address) noexcept;

// The decision for a login from `source` of a user of level `level` (0 to 5), with
// `detected` the detected external IPv4 address (0 = none): not applicable for a level
// below Moderator (2) while moderator-only is set, or for an address that is not local;
// else replaced by the configured address, or else by the detected one, or unresolved.
[[nodiscard]] Local2GlobalDecision local2global_decision(const Local2GlobalSettings& settings,
                                                         std::uint32_t detected,
                                                         const IpAddress& source,
                                                         std::uint8_t level) noexcept;

// Logs and records a decision:
//   Replaced    "KESTRUM_LOCAL2GLOBAL_REPLACED user=<name> from=<source> to=<external>",
//               event "local2global.login_notified" (username, from, to);
//   Unresolved  "KESTRUM_LOCAL2GLOBAL_UNRESOLVED user=<name> from=<source>",
//               event "local2global.unknown_external_address" (username, from);
//   NotApplicable  nothing.
// Without a recorder nothing is recorded; a refused event writes its degraded line.
void report_local2global(const OperationEventRecorder& recorder, std::string_view user_name,
                         const Local2GlobalDecision& decision);

} // namespace kestrum
