#pragma once

// Why a guild connection was refused or ended: the reason carried by a guild close
// (9006), written after "reason=" in the guild's lines and kept in a peer's status.
//
// Fourteen named reasons travel as codes 1 to 14 (the index plus one); `Other` keeps any
// other code byte (0, 15 to 255) as it came. Reading a code gives the named reason for
// 1 to 14, else `Other` with that byte; writing `Other` gives its byte back, so an
// `Other` built with a byte of a named code (3, say) is read by the peer as that named
// reason. These codes are wire values and never change. Pure and thread-safe.

#include <cstdint>
#include <string>

namespace kestrum::protocol {

enum class GuildCloseKind : std::uint8_t {
  NormalClose = 0,
  ProtocolViolation = 1,
  VersionMismatch = 2,
  NotRegistered = 3,
  AuthenticationFailed = 4,
  DuplicateConnection = 5,
  PeerDisabled = 6,
  NoResponse = 7,
  ResourceLimit = 8,
  RegisteredAsLink = 9,
  Restart = 10,
  HostNameMismatch = 11,
  SameLinkCluster = 12,
  ClusterIneligible = 13,
  Other = 14,
};

struct GuildCloseReason {
  GuildCloseKind kind = GuildCloseKind::NormalClose;
  std::uint8_t other_code = 0; // the kept byte of `Other`; 0 for the named reasons

  [[nodiscard]] static constexpr GuildCloseReason named(GuildCloseKind kind) noexcept {
    return GuildCloseReason{kind, 0};
  }
  [[nodiscard]] static constexpr GuildCloseReason from_code(std::uint8_t code) noexcept {
    if (code >= 1 && code <= 14) {
      return GuildCloseReason{static_cast<GuildCloseKind>(code - 1), 0};
    }
    return GuildCloseReason{GuildCloseKind::Other, code};
  }
  [[nodiscard]] constexpr std::uint8_t code() const noexcept {
    return kind == GuildCloseKind::Other ? other_code
                                         : static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  }

  friend bool operator==(const GuildCloseReason&, const GuildCloseReason&) = default;
};

} // namespace kestrum::protocol
