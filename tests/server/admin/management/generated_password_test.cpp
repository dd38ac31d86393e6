// The generated password: pinned by known answers, so that a change of the label, the
// alphabet or the walk (which would change every generated password) is seen.

#include "admin/management/generated_password.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(GeneratedPassword, IsDerivedFromTheSecretAndTheLowerCasedName) {
  std::string counting;
  for (int i = 0; i < 32; ++i) {
    counting.push_back(static_cast<char>(i));
  }
  const std::string zeros(32, '\0');
  struct Case {
    const std::string& secret;
    const char* name;
    const char* password;
  };
  for (const Case& c : {Case{counting, "Alice", "mbHLctnqevfY"}, Case{counting, "aLICE", "mbHLctnqevfY"},
                        Case{counting, "\xC3\x84LICE", "ivPkRpV2DHBd"}, Case{counting, "\xC3\xA4lice", "ivPkRpV2DHBd"},
                        Case{zeros, "bob", "FD7CLZ4DsWSS"}}) {
    const std::optional<std::string> made = derive_generated_password(c.secret, c.name);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, c.password) << c.name;
    EXPECT_EQ(made->find_first_not_of(kGeneratedPasswordAlphabet), std::string::npos);
  }
}

} // namespace
} // namespace kestrum
