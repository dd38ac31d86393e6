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

} // namespace kestrum
