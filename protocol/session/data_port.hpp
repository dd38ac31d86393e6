#pragma once

// Data-port and link-speed messages: a user changing their own (700, 703) and a
// privileged user changing another user's (613, 625), with the forms relayed over a
// server link.
//
// Byte grammar (numbers as parse_int32 / parse_port_number read them: an optional sign,
// decimal, or hexadecimal after "$", "0x", "0X", "x" or "X"):
//
//   700 link speed change  = int32          ; the whole payload; 0 to 10 as unsigned
//   703 data port change   = port           ; the whole payload; 0 to 65535
//   613 data port request  = [ nick [ SP value [ SP ... ] ] ]   ; tokens 0 and 1
//   625 link speed request = [ nick [ SP value [ SP ... ] ] ]   ; tokens 0 and 1
//   over a server link, 703, 613 and 625 carry
//                            sender SP <the client payload>     ; sender not empty
//
// Decoded views point into the frame's payload.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// --- The user's own speed and port (700, 703) -----------------------------------------

// NotThisType for another type; Malformed unless the whole payload reads by parse_int32
// with an unsigned 32-bit value of at most 10 (so "-1" is Malformed and "-0" is 0).
[[nodiscard]] DecodeOutcome<std::uint8_t> decode_link_speed_change(const Frame& frame);

// NotThisType for another type; Malformed unless the whole payload reads by
// parse_port_number.
[[nodiscard]] DecodeOutcome<std::uint16_t> decode_data_port_change(const Frame& frame);

struct LinkedDataPortChange {
  std::string_view sender;
  std::uint16_t port = 0;

  friend bool operator==(const LinkedDataPortChange&, const LinkedDataPortChange&) = default;
};
// A 703 relayed over a server link; none for another type, without a sender, or when
// the rest is not a port.
[[nodiscard]] std::optional<LinkedDataPortChange>
decode_linked_data_port_change(const Frame& frame);

// The bare 703 frame relaying `nick`'s port change to a linked server: the nick, one
// space, the port text unchanged. None when the nick is empty or holds a space, or the
// port text does not read by parse_port_number (so the receiver can always decode it).
[[nodiscard]] std::optional<Frame> encode_linked_message_703(std::string_view nick,
                                                             std::string_view port_text);

// --- Privileged requests (613, 625) ---------------------------------------------------

// The value field is not read here: read_port_or_speed (or parse_port_or_speed) reads it
// as a port for 613 and as a link speed for 625, when the handler gets to it.
struct DataPortRequest {
  std::string_view nick;    // token 0; empty when there is none
  std::string_view value;   // token 1; empty when there is none
  std::string_view payload; // the whole (client) payload
  PortOrSpeed::Kind kind = PortOrSpeed::Kind::Port; // Port for 613, LinkSpeed for 625

  friend bool operator==(const DataPortRequest&, const DataPortRequest&) = default;
};

// None for a type other than 613 and 625; otherwise the request, whatever the payload.
[[nodiscard]] std::optional<DataPortRequest> decode_data_port_request(const Frame& frame);

struct LinkedDataPortRequest {
  std::string_view sender;
  DataPortRequest request; // its payload is the part after the sender

  friend bool operator==(const LinkedDataPortRequest&, const LinkedDataPortRequest&) = default;
};
// A 613 or 625 relayed over a server link; none for another type or without a sender.
[[nodiscard]] std::optional<LinkedDataPortRequest>
decode_linked_data_port_request(const Frame& frame);

// The message type the request came in (613 or 625).
[[nodiscard]] std::uint16_t message_type_of(const DataPortRequest& request) noexcept;
// The request's value read for its kind (parse_port_or_speed): none when it is not a
// port, or not a link speed of at most 10.
[[nodiscard]] std::optional<PortOrSpeed> read_port_or_speed(const DataPortRequest& request) noexcept;

} // namespace kestrum::protocol
