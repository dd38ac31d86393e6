#include "links/frames/link_user_record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;

LinkFrame record_frame(std::uint16_t type, std::string_view payload) {
  return LinkFrame{type, SharedBytes::copy_of(payload)};
}

LinkCredentialText credential(std::string text, bool flag = false) {
  return LinkCredentialText{SecretBytes::take(text), flag};
}

LinkUserSyncRecord sample_record() {
  LinkUserSyncRecord record;
  record.name = "alice";
  record.client = "e2e client 1.0";
  record.level = 2;
  record.ipv4 = 0x0A000001;
  record.data_port = 6699;
  record.counter_a = 100000;
  record.counter_b = 7;
  record.counter_c = 18446744073709551615U;
  record.counter_d = 40000;
  record.counter_e = -40000;
  record.counter_f = -1;
  record.link_speed = 10;
  record.counter_g = 3;
  record.origin_handle = 12;
  record.second_mark = true;
  record.counter_h = 99;
  record.tail = -4;
  return record;
}

TEST(LinkUserRecord, WritesEachDialect) {
  const std::string head = "alice cred \"e2e client 1.0\" 2 167772161 6699 ";
  struct Case {
    LinkDialect dialect;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {LinkDialect::RozuzUdo24, head + "65535 7 32767 32767 -32768 -1 10 3 12 3 99"},
      {LinkDialect::RozuzUdo23, head + "65535 7 32767 32767 -32768 -1 10 3 12 3 99"},
      {LinkDialect::Vantrel,
       head + "100000 7 2147483647 40000 -40000 -1 10 3 12 3 99 -4 0 0 0 0 0"},
      {LinkDialect::Kestrum, head + "100000 7 2147483647 40000 -40000 -1 10 3 12 3 99 -4 "
                                    "kestrum-ext1 0 - - 0 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(link_dialect_name(c.dialect));
    const auto frame = encode_link_user_record(sample_record(), credential("cred", true), c.dialect);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->message_type, protocol::wire(protocol::MessageType::LinkUserRecord));
    EXPECT_EQ(frame->payload.view(), c.payload);
  }
  LinkUserSyncRecord console = sample_record();
  console.level = 5;
  console.ipv4.reset();
  console.tail.reset();
  const std::string vantrel(
      encode_link_user_record(console, credential(""), LinkDialect::Vantrel)->payload.view());
  EXPECT_EQ(vantrel.substr(0, 34), "alice \"\" \"e2e client 1.0\" 5 0 6699");
  EXPECT_TRUE(vantrel.ends_with(" 12 2 99 0 1 0 0 \"\" 0")) << vantrel;
  // A credential that is not UTF-8 makes the record unbuildable, and so does a text
  // whose quote and space would let its tail pass for further fields.
  EXPECT_EQ(encode_link_user_record(sample_record(), credential("\xFF"), LinkDialect::Kestrum),
            std::nullopt);
  LinkUserSyncRecord injecting = sample_record();
  injecting.client = "x\" 5 0";
  EXPECT_EQ(encode_link_user_record(injecting, credential("cred"), LinkDialect::Kestrum),
            std::nullopt);
}

TEST(LinkUserRecord, RoundTripsInEachDialect) {
  LinkUserSyncRecord record = sample_record();
  record.counter_c = 5;
  record.counter_d = 6;
  record.counter_e = -7;
  record.counter_a = 65535;
  UserExtensionFields extension;
  extension.kind = 0;
  extension.balance_time = 1700000000000;
  extension.arrival_time = 1700000000;
  record.extension = extension;
  for (const LinkDialect dialect : {LinkDialect::RozuzUdo24, LinkDialect::Kestrum,
                                    LinkDialect::RozuzUdo23, LinkDialect::Vantrel}) {
    SCOPED_TRACE(link_dialect_name(dialect));
    const auto frame = encode_link_user_record(record, credential("pw d", true), dialect);
    for (const bool utf8 : {false, true}) {
      const auto decoded = decode_link_user_record(*frame, utf8, dialect);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->name, "alice");
      EXPECT_EQ(decoded->credential.view(), "pw d");
      EXPECT_EQ(decoded->client, "e2e client 1.0");
      EXPECT_EQ(decoded->level, 2);
      EXPECT_EQ(decoded->ipv4, 0x0A000001U);
      EXPECT_EQ(decoded->data_port, 6699);
      EXPECT_EQ(decoded->counter_a, 65535U);
      EXPECT_EQ(decoded->counter_b, 7U);
      EXPECT_EQ(decoded->counter_c, 5);
      EXPECT_EQ(decoded->counter_d, 6);
      EXPECT_EQ(decoded->counter_e, -7);
      EXPECT_EQ(decoded->counter_f, -1);
      EXPECT_EQ(decoded->link_speed, 10);
      EXPECT_EQ(decoded->counter_g, 3U);
      EXPECT_EQ(decoded->origin_handle, 12);
      EXPECT_EQ(decoded->flags, 3);
      EXPECT_EQ(decoded->counter_h, 99U);
      const bool tail = dialect == LinkDialect::Kestrum || dialect == LinkDialect::Vantrel;
      EXPECT_EQ(decoded->tail, tail ? std::optional<std::int32_t>(-4) : std::nullopt);
      EXPECT_EQ(decoded->from_kestrum, dialect == LinkDialect::Kestrum);
      EXPECT_EQ(decoded->extension,
                dialect == LinkDialect::Kestrum ? std::optional(extension) : std::nullopt);
    }
  }
}

TEST(LinkUserRecord, FieldDefaultsAndRefusals) {
  const std::string base = "bob pw client ";
  struct Case {
    const char* name;
    std::string payload;
    LinkDialect dialect;
    bool decodes;
    std::uint8_t level = 1;
    std::uint16_t data_port = 0;
    std::uint32_t counter_a = 0;
    std::int32_t counter_e = 0;
  };
  const std::vector<Case> cases = {
      {"level 9 reads as 1, unreadable signed counters as -1",
       base + "9 0 0 0 0 0 0 x x 0 0 5 0 0", LinkDialect::Kestrum, true, 1, 0, 0, -1},
      {"level -1 reads as 1", base + "-1 0 0 0 0 0 0 0 0 0 0 5 0 0", LinkDialect::Kestrum, true, 1},
      {"a hexadecimal port", base + "3 0 0x1F90 0 0 0 0 0 0 0 0 5 0 0", LinkDialect::RozuzUdo24,
       true, 3, 8080},
      {"narrow counters keep their low 16 bits", base + "3 0 0 70000 0 0 0 -70000 0 0 0 5 0 0",
       LinkDialect::RozuzUdo23, true, 3, 0, 70000 & 0xFFFF, static_cast<std::int16_t>(-70000 & 0xFFFF)},
      {"16 fields", base + "3 0 0 0 0 0 0 0 0 0 0 5 0", LinkDialect::Kestrum, false},
      {"origin handle 0", base + "3 0 0 0 0 0 0 0 0 0 0 0 0 0", LinkDialect::Kestrum, false},
      {"origin handle 05", base + "3 0 0 0 0 0 0 0 0 0 0 05 0 0", LinkDialect::Kestrum, false},
      {"an undecodable field", base + "3 0 0 0 0 0 0 0 0 0 0 5 0 \xFF", LinkDialect::Kestrum, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_link_user_record(record_frame(8012, c.payload), true, c.dialect);
    ASSERT_EQ(decoded.has_value(), c.decodes);
    if (decoded) {
      EXPECT_EQ(decoded->level, c.level);
      EXPECT_EQ(decoded->data_port, c.data_port);
      EXPECT_EQ(decoded->counter_a, c.counter_a);
      EXPECT_EQ(decoded->counter_e, c.counter_e);
    }
  }
  EXPECT_EQ(decode_link_user_record(record_frame(8017, base + "3 0 0 0 0 0 0 0 0 0 0 5 0 0"), true,
                                    LinkDialect::Kestrum),
            std::nullopt);
}

TEST(LinkUserRecord, KestrumCountersComeFromTheExtensionFigures) {
  const std::string fields = "bob pw client 1 0 0 0 0 1 2 0 0 0 3 5 0 0 7";
  const auto without = decode_link_user_record(record_frame(8013, fields), true, LinkDialect::Kestrum);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->extension, std::nullopt);
  EXPECT_EQ((std::vector<std::int64_t>{without->counter_c, without->counter_d,
                                       static_cast<std::int64_t>(without->counter_g)}),
            (std::vector<std::int64_t>{1, 2, 3}));
  const auto with = decode_link_user_record(
      record_frame(8013, fields + " kestrum-ext1 9 - - 0 0 1 18446744073709551615 200 300 4"),
      true, LinkDialect::Kestrum);
  ASSERT_TRUE(with.has_value());
  ASSERT_TRUE(with->extension.has_value());
  EXPECT_EQ(with->extension->kind, kUnknownExtensionKind);
  EXPECT_TRUE(with->extension->flag);
  EXPECT_EQ(with->counter_c, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(with->counter_d, 200);
  EXPECT_EQ(with->counter_g, 300U);
  EXPECT_EQ(with->tail, 7);
  // The same block from a Vantrel link is filler.
  const auto vantrel = decode_link_user_record(
      record_frame(8013, fields + " kestrum-ext1 9 - - 0 0 1 1 2 3 4"), true, LinkDialect::Vantrel);
  EXPECT_EQ(vantrel->extension, std::nullopt);
  EXPECT_EQ(vantrel->counter_c, 1);
}

TEST(LinkUserRecord, TokenI32At) {
  const std::vector<std::string> fields = {"1", "-2147483648", "2147483648", "+7", "x"};
  EXPECT_EQ(token_i32_at(fields, 0), 1);
  EXPECT_EQ(token_i32_at(fields, 1), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(token_i32_at(fields, 2), std::nullopt);
  EXPECT_EQ(token_i32_at(fields, 3), 7);
  EXPECT_EQ(token_i32_at(fields, 4), std::nullopt);
  EXPECT_EQ(token_i32_at(fields, 5), std::nullopt);
}

} // namespace
} // namespace kestrum
