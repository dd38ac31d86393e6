#include "persistence/random_uuid.hpp"

#include <openssl/rand.h>

namespace kestrum {

std::optional<std::string> random_uuid_v4() {
  std::string id(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size())) != 1) {
    return std::nullopt;
  }
  id[6] = static_cast<char>((static_cast<unsigned char>(id[6]) & 0x0Fu) | 0x40u);
  id[8] = static_cast<char>((static_cast<unsigned char>(id[8]) & 0x3Fu) | 0x80u);
  return id;
}

} // namespace kestrum
