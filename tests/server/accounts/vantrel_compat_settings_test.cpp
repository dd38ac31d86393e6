#include "accounts/vantrel_compat_settings.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "encoding/base64.hpp"
#include "json/json_value.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/settings/side_section_store.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

std::string hex_bytes(std::string_view hex) {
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
    const Rc6Cipher cipher(hex_bytes(c.key));
    Rc6Cipher::Block plain{};
    const std::string plain_bytes = hex_bytes(c.plain);
    std::copy(plain_bytes.begin(), plain_bytes.end(), plain.begin());
    const auto encrypted = cipher.encrypt(plain);
    EXPECT_EQ(std::string(encrypted.begin(), encrypted.end()), hex_bytes(c.cipher)) << c.key;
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

TEST_F(TarnidVerifierTest, OnlyATextThatIsNoObjectIsInvalid) {
  struct Case {
    const char* name;
    const char* stored;
    VantrelCompatSettings flags;
    bool invalid;
  };
  const Case cases[] = {
      {"switch as a string", R"({"tarnidLoginEnabled":"true","tarnidKey":"abc"})", {false, true},
       false},
      {"key of another type", R"({"tarnidLoginEnabled":true,"tarnidKey":5})", {true, false}, false},
      {"empty key", R"({"tarnidLoginEnabled":true,"tarnidKey":""})", {true, false}, false},
      {"an array", R"([true,"abc"])", {false, false}, true},
      {"not JSON", "{", {false, false}, true},
  };
  store("tarnidLoginEnabled", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    ASSERT_TRUE(execute(db.connection(),
                        "UPDATE app_settings SET json_value = ?1 WHERE section = 'vantrel_compat'",
                        std::string_view(c.stored)));
    const auto loaded = load_vantrel_compat_settings(db.database());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, c.flags);
    EXPECT_EQ(lines.size(), c.invalid ? 1U : 0U);
    if (c.invalid) {
      EXPECT_EQ(lines[0], "KESTRUM_VANTREL_COMPAT_SETTINGS_DEGRADED error_id=invalid-document\n");
    }
  }
}

struct VantrelStoredSection {
  std::int64_t revision = 0;
  std::string json;
  std::string updated_by;
};

VantrelStoredSection stored_vantrel_section(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT revision, json_value, updated_by FROM app_settings WHERE section = 'vantrel_compat'");
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->step_row().has_value());
  return VantrelStoredSection{statement->read_int64(0).value(), statement->read_text(1).value(),
                       statement->read_text(2).value()};
}

TEST_F(TarnidVerifierTest, SaveSealsTheKeyAndKeepsWhatItDoesNotSet) {
  EXPECT_EQ(load_vantrel_compat_settings(db.database()), (VantrelCompatSettings{false, false}));
  EXPECT_TRUE(lines.empty()) << "a new database has no section and no complaint";

  const auto saved = save_vantrel_compat_settings(db.database(), true, "secret key", "admin");
  ASSERT_TRUE(saved.has_value()) << error_debug(saved.error());
  EXPECT_EQ(*saved, (VantrelCompatSettings{true, true}));
  VantrelStoredSection first = stored_vantrel_section(db.connection());
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.updated_by, "admin");
  EXPECT_EQ(first.json.find("secret key"), std::string::npos);
  auto document = JsonValue::from_json_text(first.json);
  ASSERT_TRUE(document.has_value());
  const std::string sealed = *document->if_object()->at("tarnidKey").if_string();
  EXPECT_EQ(encoding::decode_base64(sealed).value().size(), std::string_view("secret key").size() + 28);
  const std::string token = compute_tarnid_token("alice", "secret key").value();
  EXPECT_EQ(check("alice", token), true);

  // A foreign key survives; saving without a key (or with an empty one) keeps the stored one.
  db.exec("UPDATE app_settings SET json_value = json_set(json_value, '$.note', 'kept') "
          "WHERE section = 'vantrel_compat'");
  EXPECT_EQ(save_vantrel_compat_settings(db.database(), false, std::nullopt, "admin"),
            (VantrelCompatSettings{false, true}));
  EXPECT_EQ(check("alice", token), false) << "switched off: the key is not even read";
  EXPECT_EQ(save_vantrel_compat_settings(db.database(), true, "", "operator"),
            (VantrelCompatSettings{true, true}));
  const VantrelStoredSection third = stored_vantrel_section(db.connection());
  EXPECT_EQ(third.revision, 3);
  EXPECT_EQ(third.updated_by, "operator");
  document = JsonValue::from_json_text(third.json);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*document->if_object()->at("tarnidKey").if_string(), sealed);
  EXPECT_EQ(*document->if_object()->at("note").if_string(), "kept");
  EXPECT_EQ(check("alice", token), true);
  EXPECT_TRUE(lines.empty());
}

TEST_F(TarnidVerifierTest, SaveReplacesADocumentThatIsNoObject) {
  store("tarnidLoginEnabled", true);
  db.exec("UPDATE app_settings SET json_value = '[1]' WHERE section = 'vantrel_compat'");
  EXPECT_EQ(save_vantrel_compat_settings(db.database(), false, std::nullopt, "admin"),
            (VantrelCompatSettings{false, false}));
  EXPECT_EQ(stored_vantrel_section(db.connection()).json, R"({"tarnidLoginEnabled":false})");
  EXPECT_EQ(lines.size(), 1U);
}

} // namespace
} // namespace kestrum
