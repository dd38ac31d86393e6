#include "protocol/frames/shared_bytes.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

// Bytes written in place share one allocation with their count: a slice taken from
// them must keep them alive after every other holder is gone, as a frozen string's do
// (the sanitizer build reports a read of freed bytes).
TEST(SharedBytesBuildTest, SlicesKeepBuiltBytesAliveAndEmptyOwnsNothing) {
  SharedBytes tail;
  {
    const SharedBytes built = SharedBytes::build(11, [](char* out) { std::memcpy(out, "hello world", 11); });
    ASSERT_EQ(built.view(), "hello world");
    tail = built.slice(6, 100);
  }
  EXPECT_EQ(tail.view(), "world");

  bool called = false;
  const SharedBytes empty = SharedBytes::build(0, [&called](char*) { called = true; });
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(called);
  EXPECT_EQ(SharedBytes::copy_of("abc").view(), "abc");
  EXPECT_TRUE(SharedBytes::copy_of("").empty());
}

} // namespace
} // namespace kestrum::protocol
