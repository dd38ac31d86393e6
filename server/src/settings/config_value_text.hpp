#pragma once

// The value texts of the server variables: the outcome of a change (ConfigVarSetError),
// the shown form of a flag and the readers of flag and number value texts. Pure
// functions of their arguments; thread-safe.

#include <cstdint>
#include <expected>
#include <string_view>

namespace kestrum {

// Why a change was refused. Each variant has a one-byte code that the callers may pass
// on (success is 255, kConfigVarChangeStored):
//   InvalidValue      0  an unknown name, a read-only variable, a value text that is not
//                        accepted, or new settings that break a rule of their store
//   RevisionConflict  1  the store reported a revision conflict on each of 5 attempts
//   Failed            2  loading, saving, publishing or registering failed otherwise, a
//                        needed store is absent, or the executable path is unknown
enum class ConfigVarSetError : std::uint8_t {
  InvalidValue = 0,
  RevisionConflict = 1,
  Failed = 2,
};

inline constexpr std::uint8_t kConfigVarChangeStored = 255;

using ConfigVarSetResult = std::expected<void, ConfigVarSetError>;

// "yes" or "no".
[[nodiscard]] constexpr std::string_view yes_no_text(bool value) noexcept {
  return value ? "yes" : "no";
}

// A boolean value text: trimmed of white space at both ends; a text of two characters or
// more that begins and ends with a double quote loses both (once); then, ASCII case
// ignored, "1", "on" and "true" are true and "0", "off" and "false" false. Anything else
// ("yes" and "no" included, and nothing left after trimming or unquoting) is
// InvalidValue.
[[nodiscard]] std::expected<bool, ConfigVarSetError> parse_config_bool(std::string_view text);

// An unsigned number value text: trimmed of white space at both ends, then one optional
// "+" and ASCII digits whose value is at most `max`. Anything else is InvalidValue.
[[nodiscard]] std::expected<std::uint64_t, ConfigVarSetError>
parse_config_unsigned(std::string_view text, std::uint64_t max);

} // namespace kestrum
