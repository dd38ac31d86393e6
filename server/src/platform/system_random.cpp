/*
 * Both number functions fill a byte array through fill_system_random and assemble it by shifts, so
 * the result does not depend on the host's byte order. They turn its false into an exception.
 */
#include "platform/system_random.hpp"

#include <array>
#include <cerrno>
#include <stdexcept>

#include <sys/random.h>

namespace kestrum {

namespace {

template <std::size_t N> void fill_random(std::array<unsigned char, N>& bytes) {
  if (!fill_system_random(std::span<std::uint8_t>(bytes.data(), bytes.size()))) {
    throw std::runtime_error("system random source failed");
  }
}

} // namespace

bool fill_system_random(std::span<std::uint8_t> bytes) noexcept {
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues after the bytes already filled. An empty span succeeds at once.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::uint16_t random_u16() {
  std::array<unsigned char, 2> bytes{};
  fill_random(bytes);
  const auto value = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  return value == 0xFFFF ? 0 : value;
}

std::uint64_t random_u64() {
  std::array<unsigned char, 8> bytes{};
  fill_random(bytes);
  std::uint64_t value = 0;
  // Goes from the last byte down, leaving bytes[0] lowest: 01 02 followed by zeros gives 0x0201.
  for (std::size_t i = bytes.size(); i-- > 0;) {
    value = value << 8 | bytes[i];
  }
  return value;
}

} // namespace kestrum
