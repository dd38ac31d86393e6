#pragma once

// A plain token: a non-empty text without control characters (U+0000..U+001F,
// U+007F..U+009F) and without white space (Unicode White_Space), as the administration
// bootstrap and the backup-storage code keep identifiers and names. Pure and
// thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// Whether `text` is well-formed UTF-8 without control and white-space characters (the
// empty text is).
[[nodiscard]] bool has_no_space_or_control(std::string_view text) noexcept;

// `text` when it is a plain token; none otherwise (also for text that is not UTF-8).
[[nodiscard]] std::optional<std::string> plain_token(std::optional<std::string> text);

} // namespace kestrum
