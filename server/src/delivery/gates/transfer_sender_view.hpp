#pragma once

// The sender view: who sent a transfer or direct-browse message, as the relays
// (transfer_request.hpp, direct_browse_relay.hpp) read it, and the relay record they
// work with.
//
// A sender is a local terminal (its snapshot's handle) or a user behind a link. The view
// holds the sender's advertised IPv4 address in the protocol's number form (the first
// octet in the lowest byte, as clients read "ip" fields; 0 when the session has none),
// its data port (0: firewalled), its public address record (a public IPv4 address and the
// connecting port, or none), its text encoding and link speed.
//
// Pure values; thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/user_level.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "delivery/egress/user_egress.hpp"
#include "registry/session_record.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// An IPv4 address as the protocol's "ip" fields write it: one 32-bit number whose lowest
// byte is the first octet.
[[nodiscard]] constexpr std::uint32_t protocol_ipv4_number(const Ipv4Octets& octets) noexcept {
  return std::uint32_t{octets[0]} | std::uint32_t{octets[1]} << 8 |
         std::uint32_t{octets[2]} << 16 | std::uint32_t{octets[3]} << 24;
}

// A public IPv4 address and the port the client connected from.
struct PublicEndpoint {
  Ipv4Octets address{};
  std::uint16_t port = 0;

  friend bool operator==(const PublicEndpoint&, const PublicEndpoint&) = default;
};

// The terminal's public endpoint: its address (or the IPv4 address an IPv4-mapped one
// carries) when that is public, with its connecting port; none otherwise, and none for a
// terminal that takes no hole-punch requests or whose connecting port is unknown (only
// such an endpoint can be punched through).
[[nodiscard]] std::optional<PublicEndpoint> public_endpoint_of(const SessionSnapshot& terminal);
// The terminal's advertised address in the protocol's number form (0 when none).
[[nodiscard]] std::uint32_t advertised_ipv4_of(const SessionSnapshot& terminal);

struct SenderView {
  UserLocation location;
  UserLevel level = UserLevel::User;
  std::string nick;
  std::optional<PublicEndpoint> public_endpoint;
  std::uint32_t advertised_ipv4 = 0;
  std::uint16_t data_port = 0;
  bool utf8 = true;
  bool points_exempt = false;
  std::uint8_t link_speed = 0;

  [[nodiscard]] bool is_local() const noexcept {
    return std::holds_alternative<LocalUserLocation>(location);
  }
  [[nodiscard]] const SessionHandle* handle() const noexcept {
    const auto* local = std::get_if<LocalUserLocation>(&location);
    return local == nullptr ? nullptr : &local->handle;
  }
};

// The view of a local sender from its snapshot, with the event's text encoding and the
// points exemption.
[[nodiscard]] SenderView build_sender_view(SessionSnapshot snapshot, bool utf8, bool points_exempt);

// What the relays work with: the delivery service, the context of ports, the protocol
// language, the display name of the Leech level (for text 185) and the channel
// memberships the membership gate reads (the context's port; null: unreadable). A plain
// value.
struct TransferRelay {
  UserEgress egress;
  std::shared_ptr<const TransferContext> context;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  std::string leech_name;
  std::shared_ptr<const ChannelMembershipPort> channels;
};

} // namespace kestrum
