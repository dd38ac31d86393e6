/*
 * Streams a file through OpenSSL's SHA-256 in fixed-size chunks, so memory use does not grow with
 * the file, and returns the digest as hex text.
 */
#include "platform/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "encoding/hex_digits.hpp"

namespace kestrum {

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // Closes the descriptor on every return below, the error returns included; errno is read into
  // the result before this runs.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::vector<unsigned char> chunk(65536);
  for (;;) {
    const auto got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      // An interrupted read has consumed nothing, so repeating it neither skips nor doubles bytes
      // in the digest.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) {
      break;
    }
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  // Only the `length` bytes that were written are encoded, 32 for SHA-256; the array has room for
  // the largest digest.
  return encoding::lower_hex(std::span(digest.data(), length));
}

} // namespace kestrum
