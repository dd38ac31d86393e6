#pragma once

// The checks a frame from a registered guild peer passes before it may touch local
// state, as a pure function of the decoded frame and what the session agreed on, so
// that they can be read (and fuzzed) apart from the session that runs them:
//   - an unknown guild type, a handshake message (9000 to 9003): answered with 8;
//   - a payload that does not parse: answered with 6;
//   - the session's own messages (ping, pong, close, peer error): handled whatever
//     their content;
//   - an origin other than the peer (compared without regard to ASCII case): 14;
//   - a message family outside the agreed capabilities: 8 (a relayed message's own
//     kind is checked where it is delivered);
//   - otherwise the message goes on, with the nick of the user it acts for (member,
//     speaker, sender, requester), which the caller must find among the users the peer
//     announced (else 13).
// Frames outside the guild range are ignored.
//
// Pure: no I/O, no state; the verdict's views point into the frame outcome.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/guild/guild_codec.hpp"
#include "protocol/guild/guild_proof.hpp"

namespace kestrum {

struct GuildFrameVerdict {
  enum class Kind : std::uint8_t { Ignore, Answer, Session, Proceed };
  Kind kind = Kind::Ignore;
  std::uint16_t type = 0; // Answer: the type the answer names
  std::uint8_t code = 0;  // Answer: 6, 8 or 14
  std::optional<std::string_view> acting_nick; // Proceed

  friend bool operator==(const GuildFrameVerdict&, const GuildFrameVerdict&) = default;
};

[[nodiscard]] GuildFrameVerdict check_guild_frame(const protocol::GuildFrameOutcome& outcome,
                                                  std::string_view peer_hostname,
                                                  std::span<const protocol::CapabilityCode> capabilities);

// Whether the capabilities a session agreed on hold `code`.
[[nodiscard]] bool holds_capability(std::span<const protocol::CapabilityCode> capabilities,
                                    protocol::CapabilityCode code) noexcept;

// The capability a relayed OpenNap type needs (430 chat; 619, 626 xfer; 640, 641 browse;
// 751, 752 im); none for a type the guild does not relay.
[[nodiscard]] std::optional<protocol::CapabilityCode> relay_capability(std::uint16_t opennap_type) noexcept;

} // namespace kestrum
