#pragma once

// The keys of the earlier server's configuration that the import knows, and the check
// every known value passes before any of them is read.
//
// The pre-check refuses the values an INI reader of the earlier server would already
// have read differently from what the file says: a value whose estimated CP932 length
// exceeds that reader's 2047-byte buffer (a character up to U+0080 or a half-width
// katakana U+FF61..U+FF9F counts one byte, any other two), and a value of two or more
// characters enclosed in matching double quotes or apostrophes, which such a reader may
// strip. Pure.

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

#include "import/errors/config_key_error.hpp"
#include "import/readers/vantrel_ini_document.hpp"

namespace kestrum {

using KnownConfigKey = std::pair<std::string_view, std::string_view>; // (section, key)

inline constexpr std::size_t kKnownConfigKeyCount = 153;

// The 153 known (section, key) pairs, in the order the pre-check walks them; the
// recognised-key count of an import counts these.
[[nodiscard]] const std::array<KnownConfigKey, kKnownConfigKeyCount>& known_config_keys() noexcept;

// The estimated CP932 length of a UTF-8 value (see above).
[[nodiscard]] std::size_t estimated_cp932_length(std::string_view value) noexcept;

// Every known pair, then [Server] CheckLoginPass and [Other] LoginIMEnabled, in order:
// the first present value that is too long (LongerThanIniReadBuffer) or enclosed in
// quotes (EnclosedInQuotes), with its line.
[[nodiscard]] std::expected<void, ConfigKeyError>
precheck_known_config_values(const IniDocument& document);

} // namespace kestrum
