#pragma once

// The printable-text rule that actor names, user names at registration, imported plain
// texts and link endpoint texts follow: a text is printable when it is not empty and
// encoding::is_printable_utf8 (well-formed UTF-8 with no character below U+0020 and none
// from U+007F to U+009F). Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// An owned copy of `text` when it is printable, else none.
[[nodiscard]] std::optional<std::string> validate_printable_text(std::string_view text);

// What keeps a text from being stored or imported as it is, tested in this order over
// the whole text: a control character (below U+0020, or U+007F to U+009F), a double
// quote, a character CP932 cannot hold (invalid UTF-8 counts as one). The values are the
// classes callers compare against.
enum class TextClass : std::uint8_t {
  ControlCharacter = 0,
  DoubleQuote = 1,
  NotCp932 = 2,
  Acceptable = 255,
};
[[nodiscard]] TextClass has_control_or_quote(std::string_view text);

} // namespace kestrum
