#pragma once

// Writing a whole buffer to a file descriptor, for the log writers that hold a raw
// descriptor (the diagnostic log, the standard error tee). Thread-safe as write(2) is.

#include <string_view>

namespace kestrum {

// Writes all of `bytes` to `fd`, again after a partial write or an interrupted call. Stops
// quietly at the first other failure, or when the descriptor takes nothing: a log line
// that cannot be written is dropped, never retried without end.
void write_all_to_fd(int fd, std::string_view bytes) noexcept;

} // namespace kestrum
