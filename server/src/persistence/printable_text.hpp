#pragma once

// The printable-text rule that actor names, user names at registration, imported plain
// texts and link endpoint texts follow: a text is printable when it is not empty, is
// well-formed UTF-8 and holds no character below U+0020 and none from U+007F to U+009F.
// Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// True when `text` is well-formed UTF-8 without control characters (empty passes).
[[nodiscard]] bool has_only_printable_characters(std::string_view text) noexcept;

// An owned copy of `text` when it is printable, else none.
[[nodiscard]] std::optional<std::string> validate_printable_text(std::string_view text);

} // namespace kestrum
