/*
 * Checks an upload's declared length, creates a private file for it and streams the body in. The
 * declared length ties the steps together: parse_upload_length yields it, sqlite_header_fits
 * compares it with the size the header implies, and receive_restore_upload counts arriving bytes
 * against it. The caller creates the UploadFile beforehand and flushes it with sync afterwards.
 */
#include "backup/restore_upload.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "documents/admin_api/request_body.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "platform/fd_write.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kUploadChunk = 65536;
// The explicit length of 16 keeps the closing zero byte, which is part of the magic and which a
// view built from the bare literal would drop.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};

// The cast to unsigned char stops bytes from 0x80 up from being sign-extended over the higher
// bits. Bytes 0x10 0x00 give 4096. Four bytes at most fit the result.
std::uint32_t big_endian(std::span<const char> bytes) noexcept {
  std::uint32_t value = 0;
  for (const char byte : bytes) {
    value = (value << 8) | static_cast<unsigned char>(byte);
  }
  return value;
}

} // namespace

std::optional<std::uint64_t> parse_upload_length(std::optional<std::string_view> content_length) noexcept {
  if (!content_length) {
    return std::nullopt;
  }
  if (!admin_api::is_visible_header_text(*content_length)) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> value = encoding::parse_unsigned_decimal(
      admin_api::trim_http_blanks(*content_length), std::numeric_limits<std::uint64_t>::max());
  if (!value || *value < kSqliteHeaderBytes) {
    return std::nullopt;
  }
  return value;
}

bool sqlite_header_fits(std::span<const char, kSqliteHeaderBytes> header,
                        std::uint64_t declared) noexcept {
  if (std::string_view(header.data(), kSqliteMagic.size()) != kSqliteMagic) {
    return false;
  }
  // 65536 does not fit the two-byte field, so it is stored as 1. For example, a stored 4096 with a
  // page count of 3 fits only a declared length of 12288.
  const std::uint32_t stored_size = big_endian(header.subspan(16, 2));
  const std::uint64_t page_size = stored_size == 1 ? 65536 : stored_size;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // 992 and is refused.
  if (stored_size != 1 &&
      (page_size < 512 || page_size > 32768 || (page_size & (page_size - 1)) != 0)) {
    return false;
  }
  const std::uint64_t page_count = big_endian(header.subspan(28, 4));
  // Both factors fit 32 bits, so the product cannot overflow.
  return page_count != 0 && page_size * page_count == declared;
}

std::expected<UploadFile, std::error_code> UploadFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // Takes ownership of the descriptor before the next call, so the error return below closes it
  // too.
  UploadFile file(fd);
  // The mode given to open applies only to a file it creates; an existing file would keep its
  // wider permissions without this.
  if (::fchmod(fd, 0600) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return file;
}

UploadFile::~UploadFile() {
  // A moved-from object holds -1, so the descriptor is closed once.
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<void, std::error_code> UploadFile::write(std::string_view bytes) {
  return try_write_all_to_fd(fd_, bytes);
}

std::expected<void, std::error_code> UploadFile::sync() {
  if (::fsync(fd_) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

boost::asio::awaitable<UploadResult> receive_restore_upload(AdminRequestBodyStream& body,
                                                            std::uint64_t declared,
                                                            UploadFile& file) {
  // Writes go to the page cache as chunks arrive; only the final flush waits for the disk.
  std::array<char, kUploadChunk> chunk{};
  std::array<char, kSqliteHeaderBytes> header{};
  std::size_t header_held = 0;
  std::uint64_t total = 0;
  for (;;) {
    auto got = co_await body.read_some(chunk);
    if (!got) {
      co_return UploadResult::Invalid;
    }
    if (*got == 0) {
      break;
    }
    // `total` never exceeds `declared`, so the subtraction cannot wrap. With 12288 declared and
    // 12000 received, a chunk of 289 is refused before any of it is written.
    if (*got > declared - total) {
      co_return UploadResult::Invalid; // runs long
    }
    total += *got;
    if (header_held < kSqliteHeaderBytes) {
      // The header may arrive in pieces: after a first chunk of 60 bytes, the next one contributes
      // at most 40.
      const std::size_t take = std::min(*got, kSqliteHeaderBytes - header_held);
      std::memcpy(header.data() + header_held, chunk.data(), take);
      header_held += take;
      // Runs once, when the hundredth byte arrives, and before the chunk that brings it is
      // written, so a wrong file is refused early.
      if (header_held == kSqliteHeaderBytes && !sqlite_header_fits(header, declared)) {
        co_return UploadResult::Invalid;
      }
    }
    if (!file.write({chunk.data(), *got})) {
      co_return UploadResult::WriteFailed;
    }
  }
  // The header test matters for a `declared` below 100: such a body could match its length without
  // its header ever having been checked.
  if (total != declared || header_held < kSqliteHeaderBytes) {
    co_return UploadResult::Invalid;
  }
  // Complete says that the bytes were written, not that they are on stable storage.
  co_return UploadResult::Complete;
}

} // namespace kestrum
