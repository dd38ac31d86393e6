#pragma once

// Opens an address in the desktop's default browser with `xdg-open`, started without a
// shell (posix_spawnp, the address one argument) and not waited for: the child is
// reaped by a detached thread. Only where a desktop session is visible (DISPLAY or
// WAYLAND_DISPLAY set); elsewhere, and when the program cannot be started, the error
// text. Thread-safe.

#include <expected>
#include <string>
#include <string_view>

namespace kestrum {

[[nodiscard]] std::expected<void, std::string> open_url_in_browser(std::string_view url);

} // namespace kestrum
