#pragma once

// The console test of resident mode (the program started without a command word). A
// Linux host has no console window to leave: the process counts as alone on its
// console when none of its three standard streams is a terminal, as when a service
// manager or a desktop entry starts it. Thread-safe.

namespace kestrum {

// True when none of standard input, output and error is a terminal.
[[nodiscard]] bool alone_on_console() noexcept;

} // namespace kestrum
