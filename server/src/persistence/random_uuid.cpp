#include "persistence/random_uuid.hpp"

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
  std::string id(reinterpret_cast<const char*>(reserve.bytes.data() + reserve.used), kIdBytes);
  OPENSSL_cleanse(reserve.bytes.data() + reserve.used, kIdBytes);
  reserve.used += kIdBytes;
  id[6] = static_cast<char>((static_cast<unsigned char>(id[6]) & 0x0Fu) | 0x40u);
  id[8] = static_cast<char>((static_cast<unsigned char>(id[8]) & 0x3Fu) | 0x80u);
  return id;
}

} // namespace kestrum
