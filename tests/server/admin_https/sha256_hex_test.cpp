#include "admin_https/sha256_hex.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// The published digests of "" and "abc", and bytes that a text reading would cut short
// (a NUL) or sign-extend (above 0x7F): a certificate's DER has both.
TEST(Sha256Hex, WritesTheWholeDigestInLowerCase) {
  struct Case {
    std::string_view bytes;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string_view("\x00\xff\x80", 3),
       "f742b965f156c10374bc23aea96e3a8aff8facd6fc079defeaa30219ad86f211"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.bytes), c.hex) << c.hex;
  }
}

} // namespace
} // namespace kestrum
