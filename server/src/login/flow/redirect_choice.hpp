#pragma once

// The choice of a linked server to send a client on to, when the client reconnects too
// fast: the server with room, chosen at random in proportion to its free places, so that
// redirected clients spread over the network as the places allow.
//
// A candidate is eligible when its statistics are known, it is not excluded, its user
// count and limit are both 0 or more and it has more than ten free places
// (users < limit - 10); its weight is limit - users. The weights of the eligible
// candidates are summed in list order; a sum that overflows 64 bits, or is 0, chooses
// nothing. Otherwise a number is drawn uniformly from [0, sum) (rejecting draws that
// would bias the remainder) and the first eligible candidate whose running sum of
// weights is above the number is chosen, so each candidate is chosen with a chance of
// exactly its weight over the sum.
//
// The redirect message (type 821) carries "<address> <port>".
//
// Pure apart from the random source. Thread-safe as far as the source is.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "links/link_runtime.hpp"

namespace kestrum {

// Fills a 64-bit number with random bits; none when the source failed.
using RedirectRandomSource = std::function<std::optional<std::uint64_t>()>;

// The operating system's secure random source.
[[nodiscard]] RedirectRandomSource system_redirect_random_source();

// The eligibility and weight of one candidate; none when it is not eligible.
[[nodiscard]] std::optional<std::uint64_t>
redirect_weight(const RedirectCandidate& candidate) noexcept;

// The index of the chosen candidate, or none (no eligible candidate, the sum overflowed
// or is 0, or the random source failed).
[[nodiscard]] std::optional<std::size_t>
choose_redirect_candidate(std::span<const RedirectCandidate> candidates,
                          const RedirectRandomSource& random);

// "<address> <port>".
[[nodiscard]] std::string redirect_payload(const RedirectCandidate& candidate);

} // namespace kestrum
