#pragma once

// UserLevel: what a user may do, from Leech to Console. The numbers are the ones stored
// in `users.level` and carried on the wire; they never change. The names shown to users
// are settings and live elsewhere. Pure and thread-safe.

#include <cstdint>
#include <optional>

namespace kestrum {

enum class UserLevel : std::uint8_t {
  Leech = 0,
  User = 1,
  Moderator = 2,
  Admin = 3,
  Elite = 4,
  Console = 5,
};

// The level numbered `number`, or none outside 0..5 (negative numbers included).
[[nodiscard]] constexpr std::optional<UserLevel>
user_level_from_number(std::int64_t number) noexcept {
  if (number < 0 || number > 5) {
    return std::nullopt;
  }
  return static_cast<UserLevel>(number);
}

[[nodiscard]] constexpr std::uint8_t user_level_number(UserLevel level) noexcept {
  return static_cast<std::uint8_t>(level);
}

// The level of a number that may lie above Console (a peer's frame, a wide column): such a
// number counts as Console, so that a comparison with a level reads it as the number did.
[[nodiscard]] constexpr UserLevel saturated_user_level(std::uint64_t number) noexcept {
  return static_cast<UserLevel>(number > 5 ? 5 : number);
}

// Every comparison of levels goes through these, never through their numbers.

// Whether `level` is `floor` or above: what a command, a gate or a view needs.
[[nodiscard]] constexpr bool at_least(UserLevel level, UserLevel floor) noexcept {
  return user_level_number(level) >= user_level_number(floor);
}

// Whether `actor` stands above `target`: an operator acts only on users below its own
// level (kill, muzzle, level and password changes, removals).
[[nodiscard]] constexpr bool outranks(UserLevel actor, UserLevel target) noexcept {
  return user_level_number(actor) > user_level_number(target);
}

// Moderator, Admin, Elite or Console: the operators.
[[nodiscard]] constexpr bool is_moderator_or_above(UserLevel level) noexcept {
  return at_least(level, UserLevel::Moderator);
}

// Leech or User: the levels whose requests the gates, points, flood limits and ignore
// lists apply to.
[[nodiscard]] constexpr bool is_user_or_below(UserLevel level) noexcept {
  return !is_moderator_or_above(level);
}

} // namespace kestrum
