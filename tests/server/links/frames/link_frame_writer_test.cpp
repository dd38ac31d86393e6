#include "links/link_payload_writer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkPayloadWriter, QuotesTextsThatNeedIt) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool utf8;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"space inside is quoted, next field plain", {"a b", "c"}, true, "\"a b\" c"},
      {"empty text", {"x", ""}, true, "x \"\""},
      {"only spaces", {"  "}, true, "\"\""},
      {"only ASCII blanks", {" \t\r\n\f"}, true, "\"\""},
      {"vertical tab is not blank", {"\v"}, true, "\v"},
      {"quote inside without space stays as is", {"a\"b"}, true, "a\"b"},
      {"quote inside with a space is not escaped", {"say \"hi\""}, true, "\"say \"hi\"\""},
      {"CP932 link encodes", {"\xE6\x97\xA5 \xE6\x9C\xAC"}, false, "\"\x93\xFA \x96\x7B\""},
      {"UTF-8 link copies", {"\xE6\x97\xA5"}, true, "\xE6\x97\xA5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkPayloadWriter writer(c.utf8);
    for (const std::string& text : c.texts) {
      writer.push_text(text);
    }
    EXPECT_TRUE(writer.ok());
    EXPECT_EQ(writer.payload(), c.payload);
  }
}

TEST(LinkPayloadWriter, RawTextsAndNumbers) {
  LinkPayloadWriter writer(true);
  writer.push_text_raw("");
  EXPECT_EQ(writer.payload(), ""); // an empty first field leaves nothing to separate
  writer.push_text_raw("a b");
  writer.push_i64(-9000000000);
  writer.push_i32(-1);
  writer.push_text_raw("");
  EXPECT_EQ(writer.payload(), "a b -9000000000 -1 ");
  EXPECT_TRUE(writer.ok());
}

TEST(LinkPayloadWriter, UnencodableTextClearsOk) {
  for (const bool raw : {false, true}) {
    LinkPayloadWriter writer(false);
    writer.push_text("a");
    if (raw) {
      writer.push_text_raw("m\xC3\xBC");
    } else {
      writer.push_text("m\xC3\xBC");
    }
    EXPECT_FALSE(writer.ok());
    EXPECT_EQ(writer.payload(), "a ") << "the separating space stays, the text does not";
    writer.push_i32(1);
    EXPECT_FALSE(writer.ok()) << "a later field does not restore ok";
  }
  LinkPayloadWriter utf8(true);
  utf8.push_text("m\xC3\xBC");
  EXPECT_TRUE(utf8.ok());
}

TEST(LinkPayloadWriter, DialectTails) {
  struct Case {
    LinkDialect dialect;
    bool flag;
    std::string payload;
  };
  const Case cases[] = {
      {LinkDialect::Kestrum, true, "nick 5"},
      {LinkDialect::Vantrel, true, "nick 5 1 0 0 \"\" 0"},
      {LinkDialect::Vantrel, false, "nick 5 0 0 0 0 0"},
      {LinkDialect::RozuzUdo24, true, "nick"},
      {LinkDialect::RozuzUdo23, false, "nick"},
  };
  for (const Case& c : cases) {
    LinkPayloadWriter writer(false);
    writer.push_text("nick");
    writer.push_dialect_tail(c.dialect, 5, c.flag);
    EXPECT_EQ(writer.payload(), c.payload) << static_cast<int>(c.dialect) << c.flag;
  }
}

} // namespace
} // namespace kestrum
