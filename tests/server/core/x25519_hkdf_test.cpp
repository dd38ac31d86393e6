/*
 * Checks X25519 key agreement and HKDF-SHA256 against published vectors, and that a refused
 * agreement leaves no old bytes in the output. Two helpers turn the hexadecimal text of the
 * vectors into bytes and keys.
 */
#include "core/x25519_hkdf.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> bytes;
  // Digits are taken in pairs; comparing i + 1 keeps an empty text from underflowing and skips an
  // unpaired last digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

X25519Key key_from_hex(std::string_view hex) {
  X25519Key key{};
  const auto bytes = from_hex(hex);
  // The copy has no bounds check, so the text must not hold more bytes than the key; a shorter one
  // leaves zeros at the end.
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// RFC 7748, section 6.1.
TEST(X25519Hkdf, AgreesAsTheRfcVectorsSay) {
  const X25519Key alice = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const X25519Key bob = key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(x25519_public_key(alice),
            key_from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  const X25519Key bob_public = x25519_public_key(bob);
  EXPECT_EQ(bob_public, key_from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  X25519Key shared{};
  ASSERT_TRUE(x25519_agree(alice, bob_public, shared));
  EXPECT_EQ(shared, key_from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));

  const X25519Key zero{};
  // Filled with ones first, the buffer can equal zero afterwards only if the refused call
  // overwrote it.
  shared.fill(1);
  EXPECT_FALSE(x25519_agree(alice, zero, shared));
  EXPECT_EQ(shared, zero);
}

// RFC 5869, test case 3: no salt and no info.
TEST(X25519Hkdf, DerivesWithoutSaltAsTheRfcVectorSays) {
  const std::vector<unsigned char> key(22, 0x0b);
  // The 42 bytes wanted exceed one 32-byte SHA-256 block, so the expansion needs a second, partly
  // used block.
  std::vector<unsigned char> out(42);
  ASSERT_TRUE(hkdf_sha256({}, key, {}, out));
  EXPECT_EQ(out, from_hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

} // namespace
} // namespace kestrum
