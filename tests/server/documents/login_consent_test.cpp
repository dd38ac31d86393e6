#include "documents/login_consent.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/support/json_test_support.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum::testing {
namespace {

const std::string kAllDefaults =
    R"(ok {"enabled":false,"chatBlock":true,"transferBlock":false,"mistypeBanEnabled":true,)"
    R"("mistypeBanAttempts":9,"mistypeBanHours":24,"retentionDays":7})";

std::string with_defaults(std::string_view head) {
  return "ok {" + std::string(head) +
         R"("chatBlock":true,"transferBlock":false,"mistypeBanEnabled":true,)"
         R"("mistypeBanAttempts":9,"mistypeBanHours":24,"retentionDays":7})";
}

class ConsentDocumentTable : public ::testing::TestWithParam<BothPathsCase> {};

TEST_P(ConsentDocumentTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<ConsentDocument>(GetParam().text), GetParam().from_text);
  EXPECT_EQ(read_from_tree<ConsentDocument>(GetParam().text), GetParam().tree_outcome());
}

INSTANTIATE_TEST_SUITE_P(
    ObjectForm, ConsentDocumentTable,
    ::testing::Values(
        BothPathsCase{"Empty", "{}", kAllDefaults},
        BothPathsCase{"NullBodyIsAbsent", R"({"enabled":true,"body":null})",
                      with_defaults(R"("enabled":true,)")},
        BothPathsCase{"TextsWrittenWhilePresent", R"({"acceptPhrase":" ok ","body":""})",
                      with_defaults(R"("enabled":false,"body":"","acceptPhrase":" ok ",)")},
        BothPathsCase{"OlderPhrasesNeverWritten", R"({"acceptPhrases":["yes","ok"]})",
                      kAllDefaults},
        BothPathsCase{"OlderPhrasesMustBeStrings", R"({"acceptPhrases":["yes",1]})",
                      "invalid type: integer `1`, expected a string at line 1 column 25"},
        BothPathsCase{"UnknownKeyDropped", R"({"enabled":true,"extra":[1,2]})",
                      with_defaults(R"("enabled":true,)")},
        BothPathsCase{"UnknownKeyMustBeWellFormed", R"({"extra":[1,}],"enabled":true})",
                      "expected value at line 1 column 13", "expected value at line 1 column 13"},
        BothPathsCase{"RepeatedKey", R"({"enabled":true,"enabled":false})",
                      "duplicate field `enabled` at line 1 column 25", kAllDefaults},
        BothPathsCase{"EnabledNumber", R"({"enabled":1})",
                      "invalid type: integer `1`, expected a boolean at line 1 column 12"},
        BothPathsCase{"BooleanNull", R"({"chatBlock":null})",
                      "invalid type: null, expected a boolean at line 1 column 17"},
        BothPathsCase{"AttemptsTooLarge", R"({"mistypeBanAttempts":70000})",
                      "invalid value: integer `70000`, expected u16 at line 1 column 27"},
        BothPathsCase{"AttemptsNegative", R"({"mistypeBanAttempts":-1})",
                      "invalid value: integer `-1`, expected u16 at line 1 column 24"},
        BothPathsCase{"AttemptsFraction", R"({"mistypeBanAttempts":9.0})",
                      "invalid type: floating point `9.0`, expected u16 at line 1 column 25"},
        BothPathsCase{"ZeroReadsChecksComeLater",
                      R"({"mistypeBanAttempts":0,"mistypeBanHours":65535,"retentionDays":0})",
                      R"(ok {"enabled":false,"chatBlock":true,"transferBlock":false,)"
                      R"("mistypeBanEnabled":true,"mistypeBanAttempts":0,"mistypeBanHours":65535,)"
                      R"("retentionDays":0})"}),
    [](const auto& row_info) { return row_info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    SequenceForm, ConsentDocumentTable,
    ::testing::Values(
        BothPathsCase{"Empty", "[]", kAllDefaults},
        BothPathsCase{"ShortWithNulls", R"([true,null,"ok"])",
                      with_defaults(R"("enabled":true,"acceptPhrase":"ok",)")},
        BothPathsCase{"Full", R"([true,"b","p",["x"],false,true,false,1,2,3])",
                      R"(ok {"enabled":true,"body":"b","acceptPhrase":"p","chatBlock":false,)"
                      R"("transferBlock":true,"mistypeBanEnabled":false,"mistypeBanAttempts":1,)"
                      R"("mistypeBanHours":2,"retentionDays":3})"},
        BothPathsCase{"NullWhereNotOptional", R"([true,null,null,null,null])",
                      "invalid type: null, expected a boolean at line 1 column 25"},
        BothPathsCase{"Eleven", R"([true,"b","p",["x"],false,true,false,1,2,3,0])",
                      "trailing characters at line 1 column 44",
                      "invalid length 11, expected fewer elements in array"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(ConsentDocumentTest, WrittenDocumentReadsBackTheSame) {
  ConsentDocument document;
  document.enabled = true;
  document.body = "Terms: reply {phrase}\n";
  document.accept_phrase = "はい";
  document.mistype_ban_hours = 1;
  const std::string text = json_to_text(document);
  EXPECT_EQ(text, R"({"enabled":true,"body":"Terms: reply {phrase}\n","acceptPhrase":"はい",)"
                  R"("chatBlock":true,"transferBlock":false,"mistypeBanEnabled":true,)"
                  R"("mistypeBanAttempts":9,"mistypeBanHours":1,"retentionDays":7})");
  EXPECT_EQ(json_from_text<ConsentDocument>(text), document);
  EXPECT_EQ(json_from_value<ConsentDocument>(json_to_value(document)), document);
}

// --- Live settings.

class ConsentCapturedLines {
public:
  std::vector<std::string> lines;

private:
  ScopedDiagnosticSink sink_{[this](std::string_view line) { lines.emplace_back(line); }};
};

struct LiveCase {
  std::string name;
  std::string document; // JSON text
  std::string phrase;   // the live accept phrase
  bool degraded = false;
};

class ConsentFromDocumentTable : public ::testing::TestWithParam<LiveCase> {};

TEST_P(ConsentFromDocumentTable, FillsTextsAndValidates) {
  const LiveCase& c = GetParam();
  auto document = json_from_text<ConsentDocument>(c.document);
  ASSERT_TRUE(document.has_value()) << error_text(document.error());
  ConsentCapturedLines captured;
  const ConsentSettings live = consent_settings_from_document(*document, ProtocolLanguage::English);
  EXPECT_EQ(live.accept_phrase, c.phrase);
  if (c.degraded) {
    EXPECT_EQ(live, default_consent_settings(ProtocolLanguage::English));
    EXPECT_EQ(captured.lines, std::vector<std::string>{
                                  "OPENNAP_CONSENT_DEGRADED error_id=invalid-stored-settings\n"});
  } else {
    EXPECT_TRUE(captured.lines.empty());
    EXPECT_EQ(live.enabled, document->enabled);
    EXPECT_EQ(live.mistype_ban_attempts, document->mistype_ban_attempts);
    EXPECT_EQ(live.retention_days, document->retention_days);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ConsentFromDocumentTable,
    ::testing::Values(
        LiveCase{"Defaults", "{}", "I agree"},
        LiveCase{"OlderPhrasesFirstElement", R"({"acceptPhrases":["yes","ok"]})", "yes"},
        LiveCase{"PhraseBeatsOlderPhrases", R"({"acceptPhrase":"agree","acceptPhrases":["yes"]})",
                 "agree"},
        LiveCase{"EmptyOlderPhrases", R"({"acceptPhrases":[]})", "I agree"},
        LiveCase{"PhraseTrimmed", R"({"enabled":true,"acceptPhrase":"\u3000 yes \n"})", "yes"},
        LiveCase{"BlankPhraseWhileOff", R"({"acceptPhrase":"   "})", ""},
        LiveCase{"BlankPhraseWhileOn", R"({"enabled":true,"acceptPhrase":"   "})", "I agree", true},
        LiveCase{"BlankBodyWhileOn", R"({"enabled":true,"body":" \n "})", "I agree", true},
        LiveCase{"ZeroAttemptsWithBan", R"({"mistypeBanAttempts":0})", "I agree", true},
        LiveCase{"ZeroAttemptsWithoutBan", R"({"mistypeBanAttempts":0,"mistypeBanEnabled":false})",
                 "I agree"},
        LiveCase{"ZeroRetentionEvenWhileOff", R"({"retentionDays":0})", "I agree", true},
        LiveCase{"Enabled", R"({"enabled":true,"retentionDays":1})", "I agree"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(ConsentSettingsTest, MissingTextsComeFromTheCatalogueOfTheLanguage) {
  const ConsentDocument empty;
  const ConsentSettings japanese =
      consent_settings_from_document(empty, ProtocolLanguage::Japanese);
  EXPECT_EQ(japanese.accept_phrase, "承諾します");
  EXPECT_EQ(japanese.body, builtin_protocol_text(ProtocolTextKey::CONSENT_DEFAULT_BODY,
                                                 ProtocolLanguage::Japanese));
  const ConsentSettings english = default_consent_settings(ProtocolLanguage::English);
  EXPECT_EQ(english.body, builtin_protocol_text(ProtocolTextKey::CONSENT_DEFAULT_BODY,
                                                ProtocolLanguage::English));
  EXPECT_NE(english.body.find("{phrase}"), std::string::npos);
  EXPECT_FALSE(english.enabled);
  EXPECT_TRUE(english.chat_block);
  EXPECT_FALSE(english.transfer_block);
  EXPECT_TRUE(english.mistype_ban_enabled);
  EXPECT_EQ(english.mistype_ban_attempts, 9);
  EXPECT_EQ(english.mistype_ban_hours, 24);
  EXPECT_EQ(english.retention_days, 7);
}

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

struct ValidationCase {
  std::string name;
  ConsentSettings settings;
  std::string outcome; // "ok <phrase>" or the debug form of the error
};

ConsentSettings on(std::string phrase, std::string body = "Terms") {
  ConsentSettings settings;
  settings.enabled = true;
  settings.accept_phrase = std::move(phrase);
  settings.body = std::move(body);
  return settings;
}

ConsentSettings off(std::string phrase) {
  ConsentSettings settings = on(std::move(phrase), "");
  settings.enabled = false;
  return settings;
}

ConsentSettings with_ban(ConsentSettings settings, bool enabled, std::uint16_t attempts,
                         std::uint16_t hours) {
  settings.mistype_ban_enabled = enabled;
  settings.mistype_ban_attempts = attempts;
  settings.mistype_ban_hours = hours;
  return settings;
}

ConsentSettings with_retention(ConsentSettings settings, std::uint16_t days) {
  settings.retention_days = days;
  return settings;
}

class ConsentValidationTable : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ConsentValidationTable, TrimsThenChecks) {
  const auto validated = validate_consent_settings(GetParam().settings);
  EXPECT_EQ(validated ? "ok " + validated->accept_phrase
                      : std::string(error_debug(validated.error())),
            GetParam().outcome);
  if (validated) {
    EXPECT_EQ(validated->body, GetParam().settings.body); // kept untrimmed
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConsentValidationTable,
    ::testing::Values(
        ValidationCase{"SixtyFourCharacters", on(repeat("あ", 64)), "ok " + repeat("あ", 64)},
        ValidationCase{"SixtyFiveCharacters", on(repeat("a", 65)), "AcceptPhraseTooLong"},
        ValidationCase{"CountedAfterTrimming", on("  " + repeat("a", 64) + "\u3000"),
                       "ok " + repeat("a", 64)},
        ValidationCase{"Tab", on("a\tb"), "AcceptPhraseControlCharacter"},
        ValidationCase{"Delete",
                       on("a\x7f"
                          "b"),
                       "AcceptPhraseControlCharacter"},
        ValidationCase{"C1Control", on("a\u0085b"), "AcceptPhraseControlCharacter"},
        ValidationCase{"LastC1Control", on("a\u009fb"), "AcceptPhraseControlCharacter"},
        ValidationCase{"NoBreakSpaceInside", on("a\u00a0b"), "ok a\u00a0b"},
        ValidationCase{"ControlCheckedWhileOff", off("a\nb"), "AcceptPhraseControlCharacter"},
        ValidationCase{"BlankPhraseWhileOn", on(" \t "), "AcceptPhraseEmpty"},
        ValidationCase{"BlankPhraseWhileOff", off(" \t "), "ok "},
        ValidationCase{"BlankBodyWhileOn", on("yes", "\u3000\n"), "BodyEmpty"},
        ValidationCase{"BodyKeptUntrimmed", on("yes", "  Terms {phrase}  \n"), "ok yes"},
        ValidationCase{"NoAttempts", with_ban(on("yes"), true, 0, 24), "MistypeBanAttemptsZero"},
        ValidationCase{"NoHours", with_ban(on("yes"), true, 9, 0), "MistypeBanHoursZero"},
        ValidationCase{"ZerosWithoutBan", with_ban(on("yes"), false, 0, 0), "ok yes"},
        ValidationCase{"NoRetentionWhileOff", with_retention(off("yes"), 0), "RetentionDaysZero"},
        ValidationCase{"OneDayRetention", with_retention(on("yes"), 1), "ok yes"}),
    [](const auto& row_info) { return row_info.param.name; });

} // namespace
} // namespace kestrum::testing
