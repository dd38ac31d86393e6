#pragma once

// The console's answer to a ping-all. A ping-all pings the consoles of the network with
// the further text "pingall <channel> <sent-ms>"; the console answers every ping with a
// pong carrying the same text. When that pong is relayed, the pinger is not given a
// plain 752 but the measured round trip, shown in the channel the ping-all came from:
//
//   pong text = console-name SP "pingall" SP channel SP sent-ms   ; exactly four fields
//   sent-ms   = [ "+" ] 1*DIGIT, at most 4294967295: the pinger's monotonic clock in
//               milliseconds when it sent the ping
//
// render_pingall_pong answers the public message (403 payload) for such a text: protocol
// text 28, "{channel} Server Pong from {hostname}: {elapsed_ms} Ms.", with this server's
// name and (now - sent) modulo 2^32 (0 when sent-ms does not read). None when the text
// has another number of fields (tokenize_payload), the second is not exactly "pingall",
// or the first is not byte for byte the console's current name: then the plain pong is
// relayed. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

[[nodiscard]] std::optional<std::string>
render_pingall_pong(std::string_view text, ProtocolLanguage language, std::string_view console_name,
                    std::string_view server_name, std::uint32_t now_ms);

// The clock every ping stamp is taken from and measured against (the console's ping-all,
// the pings to linked servers and their answers): the monotonic milliseconds cut to 32
// bits.
[[nodiscard]] std::uint32_t ping_clock_ms();

} // namespace kestrum
