#include "links/frames/link_frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {
namespace {

using protocol::FrameCodecError;
using protocol::SharedBytes;

LinkFrame link_frame_of(std::uint16_t type, std::string_view payload) {
  return LinkFrame{type, SharedBytes::copy_of(payload)};
}

TEST(LinkFrame, PayloadMustFitTheLengthWord) {
  const auto largest = make_link_frame(8011, SharedBytes::copy_of(std::string(65535, 'x')));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->message_type, 8011);
  EXPECT_EQ(largest->payload.size(), 65535U);
  EXPECT_EQ(make_link_frame(8011, SharedBytes::copy_of(std::string(65536, 'x'))), std::nullopt);

  const auto empty = make_link_frame(214, SharedBytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->payload.empty());
}

TEST(LinkFrame, HeaderWordsInEitherByteOrder) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::string payload;
    std::size_t limit;
    bool big_endian;
    std::optional<std::string> bytes; // none: PayloadTooLarge
  };
  const std::string at_limit(300, 'p');
  const std::vector<Case> cases = {
      {"920 \"00\" little-endian", 920, "00", 10, false, std::string("\x02\x00\x98\x03" "00", 6)},
      {"920 \"00\" big-endian", 920, "00", 10, true, std::string("\x00\x02\x03\x98" "00", 6)},
      {"at the limit, little-endian", 8013, at_limit, 300, false,
       std::string("\x2c\x01\x4d\x1f", 4) + at_limit},
      {"at the limit, big-endian", 8013, at_limit, 300, true,
       std::string("\x01\x2c\x1f\x4d", 4) + at_limit},
      {"one over, little-endian", 8013, at_limit + "p", 300, false, std::nullopt},
      {"one over, big-endian", 8013, at_limit + "p", 300, true, std::nullopt},
      {"empty payload, big-endian", 214, "", 0, true, std::string("\x00\x00\x00\xd6", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = encode_link_frame(link_frame_of(c.type, c.payload), c.limit, c.big_endian);
    if (!c.bytes) {
      ASSERT_FALSE(encoded.has_value());
      EXPECT_EQ(encoded.error(), FrameCodecError::payload_too_large(c.payload.size(), c.limit));
      continue;
    }
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->view(), *c.bytes);
  }
  EXPECT_EQ(encode_link_frame(link_frame_of(1, ""), 65536, true).error(),
            FrameCodecError::max_payload_exceeds_wire_limit(65536));
}

TEST(LinkFrame, TheSyncEnvelopesTheListedTypes) {
  const std::vector<std::uint16_t> wrapped = {214,  400,  8010, 8011, 8023, 8024,
                                              8025, 8026, 8027, 8029, 8031, 8032};
  for (std::uint32_t type = 0; type <= 65535; ++type) {
    const bool listed = std::find(wrapped.begin(), wrapped.end(), type) != wrapped.end();
    ASSERT_EQ(is_link_sync_envelope_type(static_cast<std::uint16_t>(type)), listed) << type;
  }
}

TEST(LinkFrame, TranscodingKeepsUtf8InsideTheServer) {
  const std::string ascii = "alice hello";
  const std::string kana_utf8 = "\xE3\x81\x82";   // HIRAGANA A
  const std::string kana_cp932 = "\x82\xA0";
  const std::string no_cp932 = "x \xF0\x9F\x98\x80"; // an emoji CP932 lacks
  struct Case {
    const char* name;
    std::string payload;
    bool utf8_link;
    std::string to_link;
  };
  const std::vector<Case> cases = {
      {"ASCII to a CP932 link", ascii, false, ascii},
      {"ASCII to a UTF-8 link", ascii, true, ascii},
      {"kana to a UTF-8 link", kana_utf8, true, kana_utf8},
      {"kana to a CP932 link", kana_utf8, false, kana_cp932},
      {"a character CP932 lacks", no_cp932, false, "x ?"},
      {"broken UTF-8", "\xFF", false, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkFrame frame = link_frame_of(8013, c.payload);
    const LinkFrame sent = transcode_frame_for_link(frame, c.utf8_link);
    EXPECT_EQ(sent.message_type, 8013);
    EXPECT_EQ(sent.payload.view(), c.to_link);
    if (c.to_link == c.payload) {
      EXPECT_EQ(sent.payload.data(), frame.payload.data()) << "an unchanged payload is shared";
    }
  }
  EXPECT_EQ(transcode_frame_from_link(link_frame_of(205, kana_cp932), false).payload.view(),
            kana_utf8);
  EXPECT_EQ(transcode_frame_from_link(link_frame_of(205, kana_cp932), true).payload.view(),
            kana_cp932);
  EXPECT_EQ(transcode_frame_from_link(link_frame_of(205, ascii), false).payload.view(), ascii);
}

TEST(LinkFrame, DiscardedFrameLine) {
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  log_link_frame_discarded(8013, "frame-over-max-payload");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_SERVER_LINK_FRAME_DISCARDED code=8013 error_id=frame-over-max-payload\n"}));
}

} // namespace
} // namespace kestrum
