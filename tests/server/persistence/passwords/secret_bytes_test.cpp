#include "persistence/passwords/secret_bytes.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(SecretBytes, TakingLeavesNoCopyInTheSource) {
  // Long enough to live on the heap, and short enough to live inside the string.
  for (const std::string& text : {std::string(100, 's'), std::string("pw")}) {
    std::string source = text;
    const char* const inside = source.data();
    SecretBytes secret = SecretBytes::take(source);
    EXPECT_EQ(secret.view(), text);
    EXPECT_TRUE(source.empty());
    // The source's own buffer was overwritten before it was emptied.
    EXPECT_EQ(std::string(inside, text.size()), std::string(text.size(), '\0'));
  }
  std::string one = "x";
  SecretBytes moved = SecretBytes::take(one);
  SecretBytes target;
  target = std::move(moved);
  EXPECT_EQ(target.view(), "x");
}

} // namespace
} // namespace kestrum
