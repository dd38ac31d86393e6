/*
 * Draws random 16-byte ids on two threads and checks their length, marker bits and uniqueness,
 * then runs the marking step alone on uniformly filled arrays, where each output byte can be
 * predicted.
 */
#include "persistence/sqlite/random_uuid.hpp"

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(RandomUuid, VersionFourLayoutAndFresh) {
  // Enough draws to cross several refills of the thread's reserve, on two threads.
  std::vector<std::string> ids;
  const auto draw = [](std::vector<std::string>& into) {
    for (int i = 0; i < 100; ++i) {
      const auto id = random_uuid_v4();
      ASSERT_TRUE(id.has_value());
      into.push_back(*id);
    }
  };
  std::vector<std::string> other_thread;
  // The worker fills its own vector, so the threads share no container. The join must come before
  // the merge, which reads what the worker wrote.
  std::thread worker([&] { draw(other_thread); });
  draw(ids);
  worker.join();
  ids.insert(ids.end(), other_thread.begin(), other_thread.end());
  for (const std::string& id : ids) {
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(id[6]) >> 4, 4u);
    EXPECT_EQ(static_cast<unsigned char>(id[8]) >> 6, 2u);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(RandomUuid, MarkingSetsOnlyTheVersionAndVariantBits) {
  // Every bit of the input shows through except the six the layout fixes.
  struct Case {
    unsigned char fill;
    unsigned char byte6;
    unsigned char byte8;
  };
  // With fill 0xA5, byte 6 keeps its low nibble under the version and becomes 0x45. Byte 8 keeps
  // its low six bits, 0x25, under the bits 10 and comes out as 0xA5 again.
  for (const Case& c : {Case{0x00, 0x40, 0x80}, Case{0xFF, 0x4F, 0xBF}, Case{0xA5, 0x45, 0xA5}}) {
    std::array<unsigned char, 16> bytes{};
    bytes.fill(c.fill);
    mark_uuid_v4(bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char expected = i == 6 ? c.byte6 : i == 8 ? c.byte8 : c.fill;
      EXPECT_EQ(bytes[i], expected) << "fill " << int{c.fill} << ", byte " << i;
    }
  }
}

} // namespace
} // namespace kestrum
