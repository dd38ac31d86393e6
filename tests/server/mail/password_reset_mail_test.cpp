/*
 * Checks how random bytes become a temporary password and how the subject and body of the reset
 * mail are rendered, with and without an overridden text. The generator first gets scripted bytes,
 * which makes its result exact, and then draws from its default source. Text overrides are shared
 * by the whole process, so the test that installs them also removes them.
 */
#include "mail/password_reset_mail.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// A byte source that hands out `bytes` in order and fails once they are used up.
class ScriptedBytes {
public:
  explicit ScriptedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::uint8_t> operator()() {
    if (next_ == bytes_.size()) {
      return std::nullopt;
    }
    return bytes_[next_++];
  }

private:
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

TEST(TemporaryPassword, MapsBytesWithoutBiasAndNeverFallsBack) {
  // 223 is the last usable byte (the digit 9); 224 and 255 are skipped; 0 is 'a', 56 wraps
  // to 'a' again, 24 is the first upper-case letter.
  ScriptedBytes source({223, 224, 0, 255, 56, 24, 47, 48, 1, 2, 3, 4, 5, 6});
  // The 56 characters are 24 lower-case letters, 24 upper-case letters and 8 digits. 224 is 4 ×
  // 56, so taking bytes up to 223 gives each character four bytes. Of the 14 bytes two are
  // skipped, which leaves 12 characters.
  EXPECT_EQ(generate_temporary_password(std::ref(source)), "9aaAZ2bcdefg");

  ScriptedBytes short_source({0, 1, 2, 224});
  // Three usable bytes do not fill a password, and the failed source yields nullopt instead of a
  // shorter one.
  EXPECT_EQ(generate_temporary_password(std::ref(short_source)), std::nullopt);

  for (int round = 0; round < 50; ++round) {
    const std::optional<std::string> drawn = generate_temporary_password();
    ASSERT_TRUE(drawn);
    ASSERT_EQ(drawn->size(), kTemporaryPasswordLength);
    EXPECT_EQ(drawn->find_first_of("lIoO01"), std::string::npos) << *drawn;
  }
}

TEST(PasswordResetMail, ComposesTheBodyInParagraphs) {
  EXPECT_EQ(render_password_reset_subject(ProtocolLanguage::English), "Password reset notice");
  EXPECT_EQ(render_password_reset_body("Ab3dEf7hJk9m", 15, ProtocolLanguage::English),
            "Your password has been reset.\n"
            "\n"
            "Temporary password: Ab3dEf7hJk9m\n"
            "Valid for: 15 minutes from issue\n"
            "\n"
            "Logging in with this password makes it your new password.\n"
            "If it expires, your previous password keeps working.\n"
            "If you did not expect this, contact the server administrator.\n");

  auto table = std::make_shared<ProtocolTextOverrides>();
  table->set(ProtocolTextKey::REISSUE_BODY_2, "One-time: {temporary}");
  install_protocol_text_overrides(std::move(table));
  const std::string overridden = render_password_reset_body("pw", 15, ProtocolLanguage::English);
  // Takes the override out before the expectation, so later tests get the standard texts again.
  install_protocol_text_overrides(nullptr);
  EXPECT_NE(overridden.find("\nOne-time: pw\nValid for: 15"), std::string::npos) << overridden;
}

} // namespace
} // namespace kestrum
