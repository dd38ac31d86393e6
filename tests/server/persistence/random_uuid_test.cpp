/*
 * Checks that two generated UUIDs differ and that each is 16 raw bytes, not text, with the version
 * and variant bits of a version 4 UUID.
 */
#include "persistence/random_uuid.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(RandomUuid, VersionFourLayoutAndFresh) {
  const auto first = random_uuid_v4();
  const auto second = random_uuid_v4();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  for (const std::string& id : {*first, *second}) {
    ASSERT_EQ(id.size(), 16u);
    // The high half of byte 6 holds the version, so the byte lies between 0x40 and 0x4f.
    EXPECT_EQ(static_cast<unsigned char>(id[6]) >> 4, 4u);
    // The two top bits of byte 8 are binary 10, so the byte lies between 0x80 and 0xbf.
    EXPECT_EQ(static_cast<unsigned char>(id[8]) >> 6, 2u);
  }
}

} // namespace
} // namespace kestrum
