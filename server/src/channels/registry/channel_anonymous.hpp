#pragma once

// Anonymous identity numbers of a channel: the numbers 1 to 9999 that anonymous channels
// show instead of nicks, "[N]" followed by the channel's label. A channel keeps them in
// three tables (channels/records/channel.hpp): the numbers in use, the number of each local member
// session, and the number of each remote nick (linked or guild users, relayed text).
// A number stays in use while some entry of either map refers to it; several entries may
// share one (the terminals of one nick, or a local terminal and a remote entry of the
// same nick).
//
// This file allocates and releases numbers in the in-use set; the Channel functions that
// keep the maps in step are implemented beside them (channel_anonymous.cpp). Pure apart
// from the random start; thread-safe for distinct sets.

#include <cstdint>
#include <optional>
#include <set>

namespace kestrum {

inline constexpr std::uint16_t kMaxAnonymousNumber = 9999;

// A free number, inserted into `in_use`: the first free one of the candidates
// ((start + i) mod 9999) + 1 for i = 0, 1, ..., so numbers are spread from a random start
// and a released number can be taken again at once. None when all 9999 are in use.
// `start` is taken modulo 9999.
[[nodiscard]] std::optional<std::uint16_t> allocate_anonymous_number(std::set<std::uint16_t>& in_use,
                                                                     std::uint16_t start);

// Removes `number` from `in_use`; false when it was not there.
bool release_anonymous_number(std::set<std::uint16_t>& in_use, std::uint16_t number);

// A uniformly drawn start for allocate_anonymous_number, 0 to 9998, from a per-thread
// generator seeded from the system's random source.
[[nodiscard]] std::uint16_t random_anonymous_start();

} // namespace kestrum
