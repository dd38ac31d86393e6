#include "links/frames/link_credential_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "persistence/passwords/password_hash.hpp"

namespace kestrum {
namespace {

ApplicationCipher test_cipher(char fill) {
  return *ApplicationCipher::from_key(std::string(kApplicationSecretBytes, fill));
}

TEST(LinkCredentialText, FromASealedRowOrThePlainCredential) {
  const ApplicationCipher cipher = test_cipher('k');
  const LinkSyncCredentialRow raw{*seal_secret(cipher, "s3cret"), false, true};
  const LinkSyncCredentialRow encoded{*seal_secret(cipher, "ABCDEF"), true, false};

  const auto from_raw = build_link_credential_text(std::nullopt, false, &raw, &cipher);
  ASSERT_TRUE(from_raw.has_value());
  EXPECT_EQ(from_raw->bytes.view(), encode_link_credential_text("s3cret", false));
  EXPECT_NE(from_raw->bytes.view(), "s3cret") << "a raw password travels in its legacy form";
  EXPECT_TRUE(from_raw->flag);

  const auto from_encoded = build_link_credential_text("ignored", false, &encoded, &cipher);
  ASSERT_TRUE(from_encoded.has_value());
  EXPECT_EQ(from_encoded->bytes.view(), "ABCDEF") << "stored already encoded: sent as it is";
  EXPECT_FALSE(from_encoded->flag);

  const auto console = build_link_credential_text("console pw", true, nullptr, nullptr);
  EXPECT_EQ(console->bytes.view(), "console pw");
  const auto user = build_link_credential_text("pw", false, nullptr, nullptr);
  EXPECT_EQ(user->bytes.view(), encode_link_credential_text("pw", false));
  EXPECT_FALSE(user->flag);
}

TEST(LinkCredentialText, NothingWithoutAUsableSource) {
  const ApplicationCipher cipher = test_cipher('k');
  const ApplicationCipher other = test_cipher('o');
  const LinkSyncCredentialRow row{*seal_secret(cipher, "s3cret"), false, false};
  const LinkSyncCredentialRow short_row{"0123456789a", false, false};
  EXPECT_EQ(build_link_credential_text(std::nullopt, false, nullptr, &cipher), std::nullopt);
  EXPECT_EQ(build_link_credential_text("pw", false, &row, nullptr), std::nullopt)
      << "a sealed row needs the cipher, and the plain credential does not stand in";
  EXPECT_EQ(build_link_credential_text(std::nullopt, false, &row, &other), std::nullopt);
  EXPECT_EQ(build_link_credential_text(std::nullopt, false, &short_row, &cipher), std::nullopt);
}

} // namespace
} // namespace kestrum
