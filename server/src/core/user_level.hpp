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

// ---- Level numbers ----
//
// Some records keep a level as the number it came as: a channel's threshold, which may
// stand above Console (no level then reaches it), and a member's level, which a linked
// peer may send above Console (it then reaches every threshold it numerically does).
// These compare such numbers exactly as the numbers compare, for every number. Against a
// level named in code, below Console, saturated_user_level gives the same answers
// (is_moderator_or_above(saturated_user_level(number)) is `number >= 2`); these are for
// what it would change: a threshold that is itself a number, and an exact level.

// Whether `number` reaches `floor`, both numbers: a floor above Console is reached only by
// a number at least as high.
[[nodiscard]] constexpr bool level_number_at_least(std::uint64_t number,
                                                   std::uint64_t floor) noexcept {
  return number >= floor;
}

// Whether `number` is the number of `level`: a number above Console is not Console.
[[nodiscard]] constexpr bool is_level_number(std::uint64_t number, UserLevel level) noexcept {
  return number == user_level_number(level);
}

} // namespace kestrum
