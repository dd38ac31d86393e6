#include "registry/seeded_hash.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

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

// SipHash-1-3 under the key 00 01 .. 0f of the inputs 00, 00 01, .. (the reference
// vectors' layout): every tail length from none to seven bytes, behind zero, one and two
// whole words.
TEST(SipHash13, GivesTheReferenceHashAtEveryLength) {
  const std::uint64_t expected[] = {
      0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL, 0x8bf80ab8e7ddf7fbULL,
      0xcf75576088d38328ULL, 0xdef9d52f49533b67ULL, 0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL,
      0x369095118d299a8eULL, 0x25a48eb36c063de4ULL, 0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL,
      0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL, 0xd320d86d2a519956ULL,
      0xcc4fdd1a7d908b66ULL, 0x9cf2689063dbd80cULL,
  };
  std::string input;
  for (const std::uint64_t hash : expected) {
    SCOPED_TRACE(input.size());
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, input), hash);
    input.push_back(static_cast<char>(input.size()));
  }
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
