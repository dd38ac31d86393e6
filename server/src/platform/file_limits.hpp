#pragma once

// The process's limit on open files. A server holding one socket per client session
// (tens of thousands of them) needs more descriptors than the usual default soft limit
// of 1024, so the program raises its soft limit to the hard limit at start, and grows
// its descriptor table ahead of the sessions it admits.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace kestrum {

// Why the limit could not be raised. A struct with a `kind` and the operating system's
// error:
//   ReadFailed   reading the current limit failed;
//   RaiseFailed  setting the soft limit to the hard limit failed.
// Display texts (error_text): "cannot read the open-file limit: {os message}" and
// "cannot raise the open-file limit: {os message}".
struct FileLimitError {
  enum class Kind : std::uint8_t { ReadFailed, RaiseFailed };
  Kind kind = Kind::ReadFailed;
  std::error_code os_error;

  friend bool operator==(const FileLimitError&, const FileLimitError&) = default;
};

[[nodiscard]] std::string error_text(const FileLimitError& error);
// "ReadFailed(24)", "RaiseFailed(1)" with the error number.
[[nodiscard]] std::string error_debug(const FileLimitError& error);

// Raises the soft limit on open files to the hard limit and returns the soft limit now
// in force (unchanged when it already equals the hard limit). An unlimited hard limit
// is taken as the kernel's largest per-process count (/proc/sys/fs/nr_open on Linux),
// since the soft limit can never be set to unlimited. Process-wide; call it once at
// start, before other threads open files.
[[nodiscard]] std::expected<std::uint64_t, FileLimitError> raise_open_file_limit();

// Grows the process's descriptor table to hold `count` descriptors (no more than the
// soft limit allows), so that opening descriptors below that count never grows it. In a
// process with several threads the kernel grows the table only after an RCU grace
// period, which blocks the thread that opens the descriptor for 10 to 30 ms each time
// the table doubles: an accepting event loop would stall that long about eight times
// in a burst of ten thousand logins while its backlog overflows. The table never
// shrinks; a table already that large is left alone. Opens and closes one descriptor
// of its own, leaving every other one as it was; the error is the failed call's.
// Thread-safe; may block for one grace period.
[[nodiscard]] std::expected<void, std::error_code> reserve_descriptor_table(std::uint64_t count);

} // namespace kestrum
