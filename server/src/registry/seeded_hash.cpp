#include "registry/seeded_hash.hpp"

#include <bit>
#include <random>

#include "encoding/word_loads.hpp"

namespace kestrum {
namespace {

struct SipState {
  std::uint64_t v0;
  std::uint64_t v1;
  std::uint64_t v2;
  std::uint64_t v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word) noexcept {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// Little-endian load of `count` (below 8) bytes. Without a loop: most keys are nicknames
// shorter than a word, so this is the whole load of most hashes. Four to seven bytes are
// two four-byte loads that overlap, one to three bytes the first, middle and last byte;
// a byte loaded twice lands on the same bits both times.
std::uint64_t load_tail(const unsigned char* p, std::size_t count) noexcept {
  if (count >= 4) {
    const std::uint64_t first = encoding::load_le<std::uint32_t>(p);
    const std::uint64_t last = encoding::load_le<std::uint32_t>(p + count - 4);
    return first | last << (8 * (count - 4));
  }
  if (count == 0) {
    return 0;
  }
  const std::size_t middle = count / 2;
  return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[middle]) << (8 * middle) |
         static_cast<std::uint64_t>(p[count - 1]) << (8 * (count - 1));
}

} // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  const std::size_t whole = size & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    s.absorb(encoding::load_le<std::uint64_t>(p + i));
  }
  const std::uint64_t last =
      (static_cast<std::uint64_t>(size & 0xff) << 56) | load_tail(p + whole, size - whole);
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SeededHash::SeededHash() {
  std::random_device source;
  const auto draw = [&source] {
    return static_cast<std::uint64_t>(source()) << 32 | static_cast<std::uint64_t>(source());
  };
  k0_ = draw();
  k1_ = draw();
}

} // namespace kestrum
