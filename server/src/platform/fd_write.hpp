#pragma once

// Writing a whole buffer to a file descriptor: for the log writers that hold a raw
// descriptor (the diagnostic log, the standard error tee) and for the backup files.
// Thread-safe as write(2) is.

#include <expected>
#include <string_view>
#include <system_error>

namespace kestrum {

// Writes all of `bytes` to `fd`, again after a partial write or an interrupted call. The
// first other failure is its errno; a descriptor that takes nothing is io_error, so the
// loop never spins on it.
[[nodiscard]] std::expected<void, std::error_code>
try_write_all_to_fd(int fd, std::string_view bytes) noexcept;

// The same, stopping quietly at a failure: a log line that cannot be written is dropped,
// never retried without end.
void write_all_to_fd(int fd, std::string_view bytes) noexcept;

} // namespace kestrum
