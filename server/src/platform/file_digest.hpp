#pragma once

// The SHA-256 of a file's contents, read in chunks, for backup manifests and the
// installation inventory. Blocking; thread-safe.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrum {

// 64 lower-case hex digits of the SHA-256 of the whole file, read 64 KiB at a time until
// a read returns nothing; the open or read error otherwise. The file is opened without
// blocking, so a FIFO met on the way cannot hold the caller waiting for a writer.
[[nodiscard]] std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

} // namespace kestrum
