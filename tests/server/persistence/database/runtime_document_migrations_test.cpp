/*
 * Checks the functions that turn one stored runtime document into its next form, as text in and
 * text out with no database involved. A document that a function does not accept gives an empty
 * optional. The full-form tests take a complete document from runtime_document_text, alter single
 * keys, and compare with what deserialize_runtime_document and to_json_text write, so key order
 * counts as well as values.
 */
#include "persistence/database/runtime_document_migrations.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "documents/open_nap_settings.hpp"
#include "json/json_value.hpp"
#include "server/support/runtime_document_test_support.hpp"

namespace kestrum {
namespace {

using testing::runtime_document_text;

TEST(RuntimeDocumentMigrations, Locale) {
  // The input has its keys out of order; the result has them in the fixed order, and the given
  // locale "en" is kept.
  EXPECT_EQ(
      migrate_runtime_locale(
          R"({"maxPayload":6,"serverFqdn":"a","maxSessions":5,"loginTimeoutMillis":7,"protocolLocale":"en"})"),
      R"({"serverFqdn":"a","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7,"protocolLocale":"en"})");
  // A missing locale is the one gap that gets filled, with ja-JP. The next check shows that a
  // document lacking other keys is refused instead.
  EXPECT_EQ(
      migrate_runtime_locale(
          R"({"serverFqdn":"a","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7})"),
      R"({"serverFqdn":"a","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7,"protocolLocale":"ja-JP"})");
  EXPECT_EQ(migrate_runtime_locale(R"({"serverFqdn":"a","maxSessions":5})"), std::nullopt);
  EXPECT_EQ(migrate_runtime_locale("not json"), std::nullopt);
}

TEST(RuntimeDocumentMigrations, FullDocument) {
  // Five keys are enough here: the rest are filled with defaults, two of which are checked below.
  const auto expanded = migrate_runtime_full_document(
      R"({"serverFqdn":"a","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7,"protocolLocale":"en"})");
  ASSERT_TRUE(expanded.has_value());
  const auto document = deserialize_runtime_document(*expanded);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->max_sessions, 5U);
  EXPECT_EQ(document->unregistered_level, 1);
  EXPECT_EQ(document->role_reserved_keys,
            (std::vector<std::string>{"leech", "user", "moderator", "admin", "elite", "console"}));
  // A complete document is written again in the writer's form.
  EXPECT_EQ(migrate_runtime_full_document(runtime_document_text(5)),
            deserialize_runtime_document(runtime_document_text(5))->to_json_text());

  // Starts from a complete document and overwrites one key, so that a refusal can be traced to
  // that key and not to a missing one.
  const auto level = [](int value) {
    return runtime_document_text(5, [value](JsonValue::Object& d) {
      d.insert_or_assign("unregisteredLevel", JsonValue(value));
    });
  };
  const auto common_password = [](const std::string& hash) {
    return runtime_document_text(5, [hash](JsonValue::Object& d) {
      d.insert_or_assign("commonPassword",
                         JsonValue(JsonValue::Object{{"mode", JsonValue("required")},
                                                     {"password_hash", JsonValue(hash)}}));
    });
  };
  struct Case {
    const char* name;
    std::string text;
    bool passes;
  };
  const std::string hash32 = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g"; // 32 bytes
  // Level 0 passes and 2 does not, so the accepted range ends below 2; the default is 1. The two
  // hash cases share salt and digest and differ in the m and t parameters alone, so it is the
  // parameters that decide.
  const Case cases[] = {
      {"unregistered level 0", level(0), true},
      {"unregistered level 2", level(2), false},
      {"current hash", common_password("$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$" + hash32), true},
      {"older hash parameters", common_password("$argon2id$v=19$m=4096,t=3,p=1$c2FsdA$" + hash32),
       false},
      {"not a hash", common_password("plain"), false},
      {"an array", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migrate_runtime_full_document(c.text).has_value(), c.passes) << c.name;
  }
}

TEST(RuntimeDocumentMigrations, ObsoleteKeysAndCeiling) {
  const std::string plain = runtime_document_text(10);
  const std::string written = deserialize_runtime_document(plain)->to_json_text();
  // The two obsolete keys hold a boolean and a number, so they are dropped whatever the type of
  // their value.
  const std::string with_winmx = runtime_document_text(10, [](JsonValue::Object& d) {
    d.insert_or_assign("winmxBlock", JsonValue(true));
    d.insert_or_assign("winmxDetect", JsonValue(1));
  });
  EXPECT_EQ(migrate_runtime_document(with_winmx), written);
  EXPECT_EQ(migrate_runtime_document(plain), written);
  // Dropping the obsolete key leaves an empty object, which is not a complete document, so there
  // is no result.
  EXPECT_EQ(migrate_runtime_document(R"({"winmxBlock":true})"), std::nullopt);
  EXPECT_EQ(migrate_runtime_document("1"), std::nullopt);

  // 100000 is lowered to 65535, and previous still reports the stored 100000.
  const auto clamped = migrate_runtime_max_sessions(runtime_document_text(100000));
  ASSERT_TRUE(clamped.has_value());
  EXPECT_TRUE(clamped->clamped);
  EXPECT_EQ(clamped->previous, 100000U);
  EXPECT_EQ(deserialize_runtime_document(clamped->text)->max_sessions, 65535U);
  // 65535 is the highest value that is kept, so clamped must be false on the limit itself.
  const auto kept = migrate_runtime_max_sessions(runtime_document_text(65535));
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->clamped);
  EXPECT_EQ(kept->previous, 65535U);
  // A value above the limit does not rescue an incomplete document: it is refused, not clamped.
  EXPECT_EQ(migrate_runtime_max_sessions(R"({"maxSessions":70000})"), std::nullopt);
}

} // namespace
} // namespace kestrum
