#pragma once

// What travels with every command a linked server sends: where it came from
// (LinkCommandOrigin) and how its execution ended (LinkCommandOutcome). Plain values,
// free of the asynchronous runtime.

#include <cstdint>

namespace kestrum {

// How a command reached this server.
inline constexpr std::uint8_t kLinkRouteAddressed = 0; // sent to this server
inline constexpr std::uint8_t kLinkRouteBroadcast = 1; // flooded in an 8003
inline constexpr std::uint8_t kLinkRouteRelayed = 2;   // inside an 8007

// The text encoding of a command's payload.
inline constexpr std::uint8_t kLinkTextCp932 = 0;
inline constexpr std::uint8_t kLinkTextUtf8 = 1;
inline constexpr std::uint8_t kLinkTextUnset = 2;

// Where a command came from: the route, the text encoding, the server id of the
// neighbour at the other end of the link it arrived on (not the server where it was
// first sent) and that link's generation.
struct LinkCommandOrigin {
  std::uint8_t route = kLinkRouteAddressed;
  std::uint8_t text = kLinkTextUtf8;
  std::int32_t origin = 0;
  std::uint64_t generation = 0;

  // Any value but CP932 reads as UTF-8.
  [[nodiscard]] bool utf8() const noexcept { return text != kLinkTextCp932; }

  friend bool operator==(const LinkCommandOrigin&, const LinkCommandOrigin&) = default;
};

// How one command ended; the receive loop acts on it: Executed passes a broadcast on,
// Answered and Dropped do not, NotExecuted also writes the "rejected" line.
enum class LinkCommandOutcome : std::uint8_t {
  Executed = 0,    // done (or dropped after a line of the dispatch's own)
  Answered = 1,    // handled; not to be passed on
  NotExecuted = 2, // recognised, but not run on this route or with these fields
  Dropped = 3,     // undecodable, or a service step failed
};

} // namespace kestrum
