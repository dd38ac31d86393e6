#pragma once

// Resident mode: the program started without a command word (by a service manager, a
// desktop entry or by hand). When it is alone on its console it captures its own output
// (startup/resident_output_capture.hpp); it refuses to run twice on the data root beside
// the executable; then it runs `serve` with default options. A failing `serve` run with
// capture on ends with a notice naming the exit code, a likely cause and the status
// line, in the current administration UI language.
//
// Lines: "KESTRUM_RESIDENT_ALREADY_RUNNING" on standard error when the data root's lock
// stays held by another process for 5 seconds; notices as
//   KESTRUM_RESIDENT_NOTICE title="KESTRUM Server" kind=error|information text=<text>
// (a host without desktop dialogs shows a notice as this diagnostic line).

#include <string>
#include <string_view>

namespace kestrum {

inline constexpr std::string_view kResidentNoticeTitle = "KESTRUM Server";

// The process exit code: 0 when another instance runs, else `serve`'s.
[[nodiscard]] int run_resident();

// The failure notice's text: the abnormal-exit paragraph with `exit_code`, the cause
// chosen from the status line's "stage" (none for a line that is not a JSON object with
// a string "stage", or whose "state" is "listening" or "degraded"), and the status line
// itself; empty parts dropped, the rest joined by a blank line.
[[nodiscard]] std::string resident_failure_text(std::string_view language, int exit_code,
                                                const std::string& status_line);

} // namespace kestrum
