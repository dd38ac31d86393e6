#pragma once

// The server-link ping (10120): the ping-all exchange between linked servers. A server
// sends it to its links and each peer sends it back; the optional ping-all pair carries
// the two texts of the operator's request along.
//
// Byte grammar (SP = 0x20; tokens as tokenize_payload reads them):
//   10120   = v SP n [ SP "pingall" SP x SP y ]
//   v       = [ "+" / "-" ] 1*DIGIT           ; signed 64-bit, no overflow
//   n       = [ "+" ] 1*DIGIT                 ; unsigned 32-bit, no overflow
//   y may be empty: then the payload ends in the single space after x.
//
// Anything after n that is not exactly that pair is ignored (the message still reads).
// The pair's texts are views into the frame's payload. Builders return a bare Frame.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct PingAllPair {
  std::string_view first;  // x
  std::string_view second; // y; may be empty

  friend bool operator==(const PingAllPair&, const PingAllPair&) = default;
};

struct LinkPing {
  std::int64_t server_id = 0; // v: the pinging server's identity
  std::uint32_t number = 0;   // n
  std::optional<PingAllPair> pingall;

  friend bool operator==(const LinkPing&, const LinkPing&) = default;
};

// NotThisType for another type; Malformed with fewer than two tokens or when v or n does
// not read. The pair is present only with token 2 exactly "pingall" and either exactly 5
// tokens, or exactly 4 tokens with the payload ending in one space (not two): then the
// second text is empty.
[[nodiscard]] DecodeOutcome<LinkPing> decode_link_ping(const Frame& frame);

// A 10120 frame: v, one space, n. None when v or n is 0.
[[nodiscard]] std::optional<Frame> encode_link_ping(std::int64_t server_id, std::uint32_t number);
// A 10120 frame: v, a space, n, " pingall ", x, a space, y (so an empty y leaves one
// trailing space). None when v or n is 0 or x is empty.
[[nodiscard]] std::optional<Frame> encode_link_ping_all(std::int64_t server_id,
                                                        std::uint32_t number,
                                                        std::string_view first,
                                                        std::string_view second);

} // namespace kestrum::protocol
