/*
 * Checks how secrets are masked in JSON values and in free text. A member whose normalized name is
 * on the secret list loses its whole value, while strings under other names are scanned for a
 * secret name followed by `=` or `:`. The two paths match names differently: a JSON name must
 * match as a whole, whereas in text the end of a longer word is enough.
 */
#include "observability/redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Reports unparsable test input as a failure and carries on with a default value, so the
// comparison that follows does not read an empty result.
JsonValue redaction_parse(std::string_view text) {
  auto parsed = JsonValue::from_json_text(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : JsonValue();
}

TEST(Redaction, SecretMemberNamesLoseTheirWholeValueWhateverItsType) {
  // Case and the separators `-`, `_` and `.` do not matter, but the whole name must match:
  // `Api-Key` is masked, `x-api-key` and `userPassword` are not. Arrays are searched for nested
  // objects.
  const JsonValue input = redaction_parse(
      R"({"Password":"hunter2","API_KEY":5,"Api-Key":false,"apiKey":null,"link.secret":[1,2],)"
      R"("Search":{"q":"x"},"PATH":"/home/a","token":"t",)"
      R"("userPassword":"plain","x-api-key":"k","accessToken":"a","secrets":"s","file_path":"f",)"
      R"("list":[{"cookie":"c","keep":1},"plain"]})");
  const JsonValue expected = redaction_parse(
      R"({"Password":"[REDACTED]","API_KEY":"[REDACTED]","Api-Key":"[REDACTED]",)"
      R"("apiKey":"[REDACTED]","link.secret":"[REDACTED]","Search":"[REDACTED]",)"
      R"("PATH":"[REDACTED]","token":"[REDACTED]",)"
      R"("userPassword":"plain","x-api-key":"k","accessToken":"a","secrets":"s","file_path":"f",)"
      R"("list":[{"cookie":"[REDACTED]","keep":1},"plain"]})");
  EXPECT_EQ(redact_json_value(input), expected);
  // Member order is kept (byte order of the names).
  EXPECT_EQ(redact_json_value(input).to_json_text().substr(0, 24), R"({"API_KEY":"[REDACTED]",)");
}

TEST(Redaction, TextsOfOtherMembersHaveTheValueAfterASecretNameReplaced) {
  struct Case {
    std::string_view text;
    std::string_view redacted;
  };
  // A value ends at a space, comma or semicolon, but not at a tab; after `Authorization` and
  // `Cookie` it runs to the end of the text. An empty value still gets the marker, and a name
  // without a separator is left alone.
  const std::vector<Case> cases = {
      {"open path=C:\\Users\\me\\song.mp3 now", "open path=[REDACTED] now"},
      {"search : beatles, more words", "search : [REDACTED], more words"},
      {"xpath=/etc", "xpath=[REDACTED]"},
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
      {"Cookie=a=1; b=2; c=3", "Cookie=[REDACTED]"},
      {"ends with token=", "ends with token=[REDACTED]"},
      {"token=,next", "token=[REDACTED],next"},
      {"passwords are required", "passwords are required"},
      {"token secret path search cookie", "token secret path search cookie"},
      {"password=a\tb c", "password=[REDACTED] c"},
      {"link_secret=abc;x", "link_secret=[REDACTED];x"},
      {"PassWord = s3cret;rest", "PassWord = [REDACTED];rest"},
      {"名前 token=秘密 後", "名前 token=[REDACTED] 後"},
      {"apikey:k1 api-key=k2 api_key=k3", "apikey:[REDACTED] api-key=[REDACTED] api_key=[REDACTED]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_text(c.text), c.redacted) << c.text;
    // The same text under a harmless member name must come out the same way, which ties the JSON
    // path to the text path.
    const JsonValue fields(JsonValue::Object{{"note", JsonValue(c.text)}});
    EXPECT_EQ(redact_json_value(fields),
              JsonValue(JsonValue::Object{{"note", JsonValue(c.redacted)}}))
        << c.text;
  }
}

TEST(Redaction, EventFieldsMustBeAnObjectOrAnArray) {
  EXPECT_FALSE(redact_event_fields(JsonValue("password=x")).has_value());
  EXPECT_FALSE(redact_event_fields(JsonValue(5)).has_value());
  EXPECT_EQ(redact_event_fields(redaction_parse(R"([{"secret":1}])")),
            redaction_parse(R"([{"secret":"[REDACTED]"}])"));
  EXPECT_EQ(normalize_redaction_key("Link-Secret_2.x"), "linksecret2x");
}

} // namespace
} // namespace kestrum
