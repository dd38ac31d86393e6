#pragma once

// The channel list service's name steps.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

// Walks `names` from its front and returns a copy of the first name that is 1 to 32
// bytes long, holds no NUL, LF or CR byte, and whose ASCII lower-case form differs from
// `excluded` (given in lower case); the names passed over and the one returned are
// dropped from the front of `names`, so the next call continues after it. None when no
// such name is left (`names` is then empty).
[[nodiscard]] std::optional<std::string>
next_distinct_valid_name(std::span<const std::string>& names, std::string_view excluded);

} // namespace kestrum
