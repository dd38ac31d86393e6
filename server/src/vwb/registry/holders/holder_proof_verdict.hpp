#pragma once

// What came of a share holder's proof of a root, as its session reports it to the backup
// registry: the registry records a proven root, takes a failed one off the holder (a
// wrong hash at once, an absent or late answer by starting its decay), and fails the
// registrations that waited for the proof unless it was proven. Pure.

#include <cstdint>

namespace kestrum {

enum class HolderProofVerdict : std::uint8_t {
  Proven,         // the holder answered with the root's hash
  Mismatch,       // a wrong hash; the root was taken off the session's files
  Missing,        // absent or timed out; the root was taken off the session's files
  NothingRemoved, // failed, but no file of the session carried the root any more
};

} // namespace kestrum
