#include "login/flow/redirect_choice.hpp"

#include <limits>

#include <fmt/format.h>
#include <sys/random.h>

namespace kestrum {

RedirectRandomSource system_redirect_random_source() {
  return []() -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof(value)) {
      const ssize_t got = ::getrandom(bytes + filled, sizeof(value) - filled, 0);
      if (got <= 0) {
        return std::nullopt;
      }
      filled += static_cast<std::size_t>(got);
    }
    return value;
  };
}

std::optional<std::uint64_t> redirect_weight(const RedirectCandidate& candidate) noexcept {
  if (!candidate.known || candidate.excluded || candidate.users < 0 || candidate.limit < 0) {
    return std::nullopt;
  }
  // Both are non-negative, so limit - 10 cannot overflow downwards.
  if (candidate.users >= candidate.limit - 10) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(candidate.limit - candidate.users);
}

std::optional<std::size_t> choose_redirect_candidate(std::span<const RedirectCandidate> candidates,
                                                     const RedirectRandomSource& random) {
  std::uint64_t sum = 0;
  for (const RedirectCandidate& candidate : candidates) {
    if (const auto weight = redirect_weight(candidate)) {
      if (*weight > std::numeric_limits<std::uint64_t>::max() - sum) {
        return std::nullopt;
      }
      sum += *weight;
    }
  }
  if (sum == 0 || !random) {
    return std::nullopt;
  }
  // Draws at or above the largest multiple of `sum` would favour the low remainders.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit = max - (max % sum + 1) % sum; // the last unbiased draw
  std::uint64_t draw = 0;
  for (;;) {
    const std::optional<std::uint64_t> bits = random();
    if (!bits) {
      return std::nullopt;
    }
    if (*bits <= limit) {
      draw = *bits % sum;
      break;
    }
  }
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (const auto weight = redirect_weight(candidates[i])) {
      running += *weight;
      // Strictly above: candidate i takes exactly `weight` of the sum's values.
      if (running > draw) {
        return i;
      }
    }
  }
  return std::nullopt; // not reached: the last running sum is `sum`, above any draw
}

std::string redirect_payload(const RedirectCandidate& candidate) {
  return fmt::format("{} {}", candidate.address, candidate.port);
}

} // namespace kestrum
