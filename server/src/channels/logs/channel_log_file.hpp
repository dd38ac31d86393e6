#pragma once

// Channel log files: one plain text file per channel and calendar day in the channel
// log folder, to which the channel-log writer thread appends each logged line.
//
//   <folder>/<stem>-YYYYMMDD.log     each line followed by CR LF, bytes as given
//
// The stem is made from the channel name so that no channel name can reach outside
// the folder or name a special file: path separators, control characters and the
// characters Windows refuses in names become "_", a name that is empty or only full
// stops becomes "_" (so "." and ".." never reach a path), and a name whose part before
// the first full stop is a Windows device name (con, prn, aux, nul, com1..com9,
// lpt1..lpt9, in any case, trailing white space ignored) gets a "_" in front, which
// keeps the folder portable to that platform. The result is always a single path
// component.
//
// Only the writer thread appends; a file is opened and closed for every run of lines the
// writer has gathered for it. Pure functions are thread-safe.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "channels/logs/channel_log_failures.hpp"

namespace kestrum {

// `name` with every character below U+0020, from U+007F to U+009F, and each of
// " * / : < > ? \ | replaced by "_"; a byte that is not part of well-formed UTF-8 is
// replaced by "_" as well. Other characters are copied unchanged.
[[nodiscard]] std::string sanitize_file_name(std::string_view name);

// The file-name stem of a channel, by the rules above.
[[nodiscard]] std::string channel_log_stem(std::string_view channel);

// The file name (no folder) of `channel`'s log for the calendar day of `at`.
[[nodiscard]] std::string channel_log_file_name(std::string_view channel,
                                                std::chrono::local_seconds at);

// Appends each of `lines`, in order and each followed by CR LF, to `channel`'s file for
// the day of `at` in `folder`, creating the file when missing: one open and one write
// for the run. A file that cannot be opened loses every line, one "open-failed" each; a
// write that stops short loses the lines not written whole, one "write-failed" each (in
// `failures`); nothing is returned. A partly written line stays in the file.
void append_channel_log_lines(const std::filesystem::path& folder, std::string_view channel,
                              std::span<const std::string_view> lines,
                              std::chrono::local_seconds at,
                              ChannelLogFailureCount& failures = channel_log_failure_count());

} // namespace kestrum
