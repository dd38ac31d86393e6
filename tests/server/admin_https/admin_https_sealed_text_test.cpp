#include "admin_https/admin_https_sealed_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/base64.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;

TEST(AdminHttpsSealedText, RoundTripsInBothForms) {
  AccountDatabase db;
  for (const std::string text : {"", "-----BEGIN PRIVATE KEY-----\nMIIE...\n", "証明書"}) {
    SCOPED_TRACE(text);
    const auto sealed = seal_text_to_base64(db.database(), text);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), 4 * ((text.size() + 28 + 2) / 3));
    EXPECT_EQ(open_base64_sealed_text(db.database(), *sealed).value().view(), text);

    // The same cipher and layout as a sealed column value.
    const ApplicationCipher cipher = admin_https_cipher(db.database()).value();
    const auto decoded = encoding::decode_base64(*sealed);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(open_sealed_secret(cipher, *decoded).value().view(), text);
    const std::string column_value = seal_secret(cipher, text).value();
    EXPECT_EQ(open_base64_sealed_text(db.database(), encoding::encode_base64(column_value))
                  .value()
                  .view(),
              text);
  }
  EXPECT_EQ(seal_text_to_base64(db.database(), "").value().size(), 40u);
}

TEST(AdminHttpsSealedText, EveryFailureIsTheStorageError) {
  AccountDatabase db;
  const ApplicationCipher cipher = admin_https_cipher(db.database()).value();
  const std::string sealed = seal_text_to_base64(db.database(), "key").value();
  std::string tampered = encoding::decode_base64(sealed).value();
  tampered.back() = static_cast<char>(tampered.back() ^ 1);

  const std::vector<std::pair<std::string, std::string>> cases{
      {"twelve bytes", encoding::encode_base64(std::string(12, 'n'))},
      {"one byte short of a tag", encoding::encode_base64(std::string(27, 'n'))},
      {"padding missing", sealed.substr(0, sealed.size() - 1)},
      {"a line break", sealed.substr(0, 8) + "\n" + sealed.substr(8)},
      {"not Base64", "not base64!"},
      {"tampered", encoding::encode_base64(tampered)},
      {"not UTF-8", encoding::encode_base64(seal_secret(cipher, "\xff\xfe").value())},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto opened = open_base64_sealed_text(db.database(), text);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), AdminHttpsError::Storage);
    EXPECT_EQ(error_text(opened.error()), "Storage");
  }

  // Without a usable installation secret nothing can be sealed or opened.
  db.exec("UPDATE application_secrets SET secret = x'00'");
  EXPECT_EQ(admin_https_cipher(db.database()).error(), AdminHttpsError::Storage);
  EXPECT_EQ(seal_text_to_base64(db.database(), "key").error(), AdminHttpsError::Storage);
  EXPECT_EQ(open_base64_sealed_text(db.database(), sealed).error(), AdminHttpsError::Storage);
}

} // namespace
} // namespace kestrum
