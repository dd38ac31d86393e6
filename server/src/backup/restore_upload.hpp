#pragma once

// Receiving a database file uploaded for restore. The body is written to disk as it
// arrives: only the chunk in hand and the file's first 100 bytes are held, so any size
// takes constant memory. The first 100 bytes must be a SQLite header whose page size
// times page count is exactly the declared Content-Length; a body that ends early, runs
// long or fails that test is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"

namespace kestrum {

inline constexpr std::size_t kSqliteHeaderBytes = 100;

// The declared length of an upload: visible ASCII (spaces and tabs around it allowed), an
// optional "+", decimal digits within 64 bits, at least 100; none otherwise.
[[nodiscard]] std::optional<std::uint64_t>
parse_upload_length(std::optional<std::string_view> content_length) noexcept;

// "SQLite format 3\0", a page size (big-endian at 16; 1 is 65536, else a power of two
// from 512 to 32768), a page count (big-endian at 28) not 0, and size x count ==
// `declared`.
[[nodiscard]] bool sqlite_header_fits(std::span<const char, kSqliteHeaderBytes> header,
                                      std::uint64_t declared) noexcept;

// An open 0600 file an upload is written into; closed when dropped.
class UploadFile {
public:
  // Creates or truncates `path`.
  [[nodiscard]] static std::expected<UploadFile, std::error_code>
  create(const std::filesystem::path& path);
  UploadFile(UploadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UploadFile& operator=(UploadFile&&) = delete;
  ~UploadFile();

  // Writes all of `bytes`, retrying interrupted writes; a write that takes nothing fails.
  [[nodiscard]] std::expected<void, std::error_code> write(std::string_view bytes);
  // Flushes to stable storage (blocking: run it on the pool).
  [[nodiscard]] std::expected<void, std::error_code> sync();

private:
  explicit UploadFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

enum class UploadResult : std::uint8_t {
  Complete,  // every declared byte arrived and the header fits
  Invalid,   // 400 invalid_restore_upload
  WriteFailed // 503
};

// Reads the whole body from `body` into `file`.
[[nodiscard]] boost::asio::awaitable<UploadResult>
receive_restore_upload(AdminRequestBodyStream& body, std::uint64_t declared, UploadFile& file);

} // namespace kestrum
