#include "persistence/sqlite/random_uuid.hpp"

#include <array>
#include <cstddef>

#include <openssl/rand.h>

namespace kestrum {

namespace {

// Each call of OpenSSL's generator costs thousands of instructions before its first
// byte (its context lookup and locks), and a login draws two identifiers, so each thread
// draws sixteen identifiers' worth at a time and hands them out in turn. Bytes are used
// once and only by the thread that drew them.
constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kDrawBytes = kIdBytes * 16;

struct RandomReserve {
  std::array<unsigned char, kDrawBytes> bytes{};
  std::size_t used = kDrawBytes;
};

thread_local RandomReserve reserve;

} // namespace

std::optional<std::string> random_uuid_v4() {
  if (reserve.used == kDrawBytes) {
    if (RAND_bytes(reserve.bytes.data(), static_cast<int>(reserve.bytes.size())) != 1) {
      return std::nullopt;
    }
    reserve.used = 0;
  }
  const std::span<unsigned char, kIdBytes> drawn(reserve.bytes.data() + reserve.used, kIdBytes);
  mark_uuid_v4(drawn);
  std::string id(reinterpret_cast<const char*>(drawn.data()), kIdBytes);
  OPENSSL_cleanse(drawn.data(), kIdBytes);
  reserve.used += kIdBytes;
  return id;
}

void mark_uuid_v4(std::span<unsigned char, 16> bytes) noexcept {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u);
}

} // namespace kestrum
