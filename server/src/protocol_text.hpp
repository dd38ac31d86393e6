#pragma once

// User-visible product texts.

#include <string_view>

namespace kestrum {

// "KESTRUM Server <version> (<maker>)": printed for `--version` and at service start.
[[nodiscard]] std::string_view version_line() noexcept;

} // namespace kestrum
