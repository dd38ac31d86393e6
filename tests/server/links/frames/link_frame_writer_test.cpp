#include "links/frames/link_frame_writer.hpp"

#include <optional>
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

TEST(LinkFrameWriter, WholeFramesInPlace) {
  struct Case {
    const char* name;
    bool big_endian;
    std::size_t limit;
    std::optional<std::string> frame; // none: nothing comes of it
  };
  const std::vector<Case> cases = {
      {"little-endian", false, 100, std::string("\x07\x00\x41\x1f", 4) + "\"\" 12 x"},
      {"big-endian", true, 100, std::string("\x00\x07\x1f\x41", 4) + "\"\" 12 x"},
      {"exactly the limit", false, 7, std::string("\x07\x00\x41\x1f", 4) + "\"\" 12 x"},
      {"over the limit", false, 6, std::nullopt},
      {"a limit of zero", true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkFrameWriter writer(8001, c.big_endian, true);
    writer.push_text("");   // the first field has no leading space
    writer.push_i64(12);
    writer.push_text("x");
    EXPECT_EQ(writer.payload(), "\"\" 12 x");
    const auto frame = std::move(writer).finish(c.limit, c.big_endian);
    ASSERT_EQ(frame.has_value(), c.frame.has_value());
    if (frame) {
      EXPECT_EQ(frame->view(), *c.frame);
    }
  }
  LinkFrameWriter failed(8013, false, true);
  failed.push_text("a");
  failed.push_text_bytes("\xC3"); // not UTF-8
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(std::move(failed).finish(100, false), std::nullopt);
  LinkFrameWriter no_header(true);
  no_header.push_text("a");
  EXPECT_EQ(std::move(no_header).finish(100, false), std::nullopt);
}

TEST(LinkFrameWriter, LongPayloadsAndFrames) {
  // Growing past the first buffer keeps every byte.
  LinkFrameWriter writer(8013, false, true);
  const std::string chunk(1000, 'c');
  for (int i = 0; i < 70; ++i) {
    writer.push_text(chunk);
  }
  EXPECT_EQ(writer.payload().size(), 70U * 1001U - 1U);
  EXPECT_EQ(std::move(writer).finish(65535, false), std::nullopt) << "over what a frame can hold";

  LinkPayloadWriter payload(true);
  payload.push_text("name");
  payload.push_text_bytes("a b");
  payload.push_u64(18446744073709551615U);
  const auto frame = std::move(payload).into_frame(8014);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload.view(), "name \"a b\" 18446744073709551615");
}

TEST(LinkFrameWriter, ExtensionFields) {
  UserExtensionFields fields;
  fields.kind = 1;
  fields.terminals.push_back({parse_ip_address("10.0.0.1"), 6699, "e2e client 1.0", 7});
  fields.arrival_time = 1700000000;
  fields.flag = true;
  LinkPayloadWriter writer(true);
  writer.push_extension_fields(fields);
  EXPECT_EQ(writer.payload(),
            "kestrum-ext1 2 - - 1 10.0.0.1 6699 \"e2e client 1.0\" 7 1700000000 1");
}

} // namespace
} // namespace kestrum
