#include "registry/seeded_hash.hpp"

#include <cstddef>
#include <cstdint>
#include <set>

#include <gtest/gtest.h>

#include "registry/session_handle.hpp"

namespace kestrum {
namespace {

SessionId sample_id() {
  SessionId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(0x5a + 37 * i);
  }
  return id;
}

TEST(SeededHashSessionId, EqualIdsHashEqualAcrossCopiesOfOneHasher) {
  const SeededHash hash;
  const SeededHash copy = hash;
  const SessionId id = sample_id();
  EXPECT_EQ(hash(id), hash(SessionId{id}));
  EXPECT_EQ(hash(id), copy(id));
}

TEST(SeededHashSessionId, TheKeyChangesTheHash) {
  const SeededHash first(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  const SeededHash second(0x0123456789abcdeeULL, 0xfedcba9876543210ULL);
  const SeededHash third(0x0123456789abcdefULL, 0xfedcba9876543211ULL);
  const SessionId id = sample_id();
  EXPECT_NE(first(id), second(id));
  EXPECT_NE(first(id), third(id));
}

// Ids that differ in a single byte must land in many buckets of a prime-sized table (the
// map takes the hash modulo a prime), whichever byte it is: a hash that dropped a byte or
// one half of the id would put them all in one bucket.
TEST(SeededHashSessionId, EachByteOfTheIdSpreadsOverBuckets) {
  constexpr std::size_t kBuckets = 1031;
  const SeededHash hash(0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL);
  for (std::size_t position = 0; position < 16; ++position) {
    SCOPED_TRACE(position);
    std::set<std::size_t> buckets;
    SessionId id = sample_id();
    for (unsigned value = 0; value < 256; ++value) {
      id.bytes[position] = static_cast<std::uint8_t>(value);
      buckets.insert(hash(id) % kBuckets);
    }
    EXPECT_GT(buckets.size(), 180U);
  }
}

} // namespace
} // namespace kestrum
