#include "accounts/vantrel_compat_settings.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "encoding/base64.hpp"
#include "persistence/app_secret.hpp"
#include "persistence/side_section_store.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The published RC6-32/20 vectors for 128-, 192- and 256-bit keys.
TEST(Rc6Cipher, PublishedVectors) {
  struct Case {
    std::string_view key;
    std::string_view plain;
    std::string_view cipher;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "8fc3a53656b1f778c129df4e9848a41e"},
      {"0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1",
       "524e192f4715c6231f51f6367ea43f18"},
      {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "6cd61bcb190b30384e8a3f168690ae82"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "00000000000000000000000000000000", "8f5fbd0510d15fa893fa3fda6e857ec2"},
  };
  for (const auto& c : cases) {
    const Rc6Cipher cipher(from_hex(c.key));
    Rc6Cipher::Block plain{};
    const std::string plain_bytes = from_hex(c.plain);
    std::copy(plain_bytes.begin(), plain_bytes.end(), plain.begin());
    const auto encrypted = cipher.encrypt(plain);
    EXPECT_EQ(std::string(encrypted.begin(), encrypted.end()), from_hex(c.cipher)) << c.key;
  }
}

TEST(TarnidToken, LengthFollowsTheCp932Bytes) {
  struct Case {
    std::string_view name;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 4}, {"ab", 4}, {"abc", 4}, {"abcd", 8}, {"alice_01", 12},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 8}, // two characters, four CP932 bytes
  };
  for (const auto& c : cases) {
    const auto token = compute_tarnid_token(c.name, "server key");
    ASSERT_TRUE(token.has_value()) << c.name;
    EXPECT_EQ(token->size(), c.length) << c.name;
    EXPECT_TRUE(encoding::decode_base64(*token).has_value()) << c.name;
  }
}

TEST(TarnidToken, NoTokenWithoutACp932Form) {
  EXPECT_FALSE(compute_tarnid_token("user\xF0\x9F\x98\x80", "key").has_value());
  EXPECT_FALSE(compute_tarnid_token("user", "key\xF0\x9F\x98\x80").has_value());
}

TEST(TarnidToken, DependsOnCaseAndKey) {
  const auto lower = compute_tarnid_token("alice", "key one");
  const auto upper = compute_tarnid_token("Alice", "key one");
  const auto other_key = compute_tarnid_token("alice", "key two");
  ASSERT_TRUE(lower && upper && other_key);
  EXPECT_NE(*lower, *upper);
  EXPECT_NE(*lower, *other_key);
  EXPECT_EQ(compute_tarnid_token("alice", "key one"), lower);
}

// In cipher feedback mode each output byte depends only on the bytes before it, and a
// change of one name byte changes that output byte and (through the register) the next.
TEST(TarnidToken, CipherFeedbackChainsTheBytes) {
  const auto decoded = [](std::string_view name) {
    return encoding::decode_base64(compute_tarnid_token(name, "k").value()).value();
  };
  const std::string abc = decoded("abcdef");
  const std::string abx = decoded("abxdef");
  EXPECT_EQ(decoded("abc"), abc.substr(0, 3));
  EXPECT_EQ(abc.substr(0, 2), abx.substr(0, 2));
  EXPECT_EQ(static_cast<unsigned char>(abc[2] ^ abx[2]),
            static_cast<unsigned char>('c' ^ 'x'));
  EXPECT_NE(abc.substr(3), abx.substr(3));
}

class TarnidVerifierTest : public ::testing::Test {
protected:
  void store(std::string_view key, JsonValue value) {
    auto written = write_side_section_key(db.connection(), kVantrelCompatSection, key,
                                          std::move(value), "test");
    ASSERT_TRUE(written.has_value());
  }
  std::string sealed_key(std::string_view key) {
    auto cipher = get_or_create_application_secret(db.database());
    EXPECT_TRUE(cipher.has_value());
    return encoding::encode_base64(seal_secret(*cipher, key).value());
  }
  std::expected<bool, AccountStoreError> check(std::string_view name, std::string_view password) {
    return SettingsTarnidVerifier(db.database()).check(name, password);
  }

  testing::AccountDatabase db;
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(TarnidVerifierTest, AcceptsTheTokenOnlyWhileSwitchedOn) {
  const std::string token = compute_tarnid_token("alice", "secret key").value();
  EXPECT_EQ(check("alice", token), false); // nothing stored
  store("tarnidKey", sealed_key("secret key"));
  EXPECT_EQ(check("alice", token), false); // switch off
  store("tarnidLoginEnabled", true);
  EXPECT_EQ(check("alice", token), true);
  EXPECT_EQ(check("Alice", token), false);
  EXPECT_EQ(check("alice", token + "x"), false);
  EXPECT_EQ(check("alice\xF0\x9F\x98\x80", token), false);
  store("tarnidLoginEnabled", false);
  store("tarnidLoginEnabled", true);
  EXPECT_EQ(check("alice", token), true); // the key survived the switch
  EXPECT_TRUE(lines.empty());
}

TEST_F(TarnidVerifierTest, EmptyOrUnopenableKeys) {
  store("tarnidLoginEnabled", true);
  store("tarnidKey", "");
  EXPECT_EQ(check("alice", "x"), false);

  const std::string_view bad_keys[] = {"not base64!", "AAAA", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="};
  for (const auto key : bad_keys) {
    store("tarnidKey", key);
    const auto checked = check("alice", "x");
    ASSERT_FALSE(checked.has_value()) << key;
    EXPECT_EQ(checked.error().kind, AccountStoreError::Kind::InvalidCiphertext) << key;
  }
}

TEST_F(TarnidVerifierTest, InvalidDocumentReadsAsDefaults) {
  store("tarnidLoginEnabled", true);
  db.exec("UPDATE app_settings SET json_value = '{\"tarnidLoginEnabled\":\"yes\"}' "
          "WHERE section = 'vantrel_compat'");
  const auto document = read_vantrel_compat_document(db.connection());
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*document, VantrelCompatDocument{});
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "KESTRUM_VANTREL_COMPAT_SETTINGS_DEGRADED error_id=invalid-document\n");
}

} // namespace
} // namespace kestrum
