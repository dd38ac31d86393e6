/*
 * Checks the frames sent after a login, the framing of single message-of-the-day lines and the
 * default channel text. build_login_welcome_frames returns either the whole set of frames or one
 * error, so the tests open the result first and then pass its frames through payload_of, which
 * checks the header and hands back the payload. Names in the welcome are encoded lossily, while a
 * MOTD line that CP932 cannot hold is refused.
 */
#include "texts/login_welcome.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/cp932.hpp"
#include "protocol/frames/frame.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// The payload of one encoded frame (its 4-byte header checked and dropped).
std::string payload_of(const protocol::SharedBytes& frame, std::uint16_t type) {
  const std::string_view bytes = frame.view();
  EXPECT_GE(bytes.size(), 4U);
  // The step through unsigned char keeps bytes from 0x80 up from turning negative where char is
  // signed, which would spoil the header sums.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  // Length and type are 16-bit values with the low byte first, and the length leaves out the 4
  // header bytes.
  EXPECT_EQ(byte(0) | (byte(1) << 8), bytes.size() - 4);
  EXPECT_EQ(byte(2) | (byte(3) << 8), type);
  return std::string(bytes.substr(4));
}

TEST(LoginWelcome, BuildsTheAcknowledgementAndTheTwoLines) {
  // Equal names give a server line with the name once and no bracketed second name.
  const auto same = build_login_welcome_frames("nap.example", "nap.example", true, 65535);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(payload_of(same->acknowledgement, 3), "anon@nap.example");
  EXPECT_EQ(payload_of(same->version_line, 621), "\tversion: KESTRUM-SERVER 1.3.20 [2026/11/05]");
  EXPECT_EQ(payload_of(same->server_line, 621), "server: nap.example");
  EXPECT_TRUE(same->further.empty());

  // With two different names the acknowledgement carries the second, and the server line shows the
  // first with the second in brackets.
  const auto two = build_login_welcome_frames("nap.example", "alias", true, 65535);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(payload_of(two->acknowledgement, 3), "anon@alias");
  EXPECT_EQ(payload_of(two->server_line, 621), "server: nap.example [alias]");

  // CP932 sessions get CP932 bytes, "?" for what CP932 cannot carry.
  const auto cp932 = build_login_welcome_frames("招待\xF0\x9F\x98\x80", "招待\xF0\x9F\x98\x80", false, 65535);
  ASSERT_TRUE(cp932.has_value());
  EXPECT_EQ(payload_of(cp932->acknowledgement, 3), "anon@\x8F\xB5\x91\xD2?");
}

TEST(LoginWelcome, RefusesUnusableNamesAndOversizedFrames) {
  using Kind = protocol::NoticeEncodeError::Kind;
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    std::size_t max_payload;
    Kind kind;
  };
  // A limit of 5 refuses the 6 bytes of "anon@a". A limit of 65536 is refused although these
  // frames are tiny, because the 16-bit length field ends at 65535.
  const Case cases[] = {
      {"empty name", "", "x", 100, Kind::InvalidServerName},
      {"empty second name", "x", "", 100, Kind::InvalidServerName},
      {"NUL", std::string_view("a\0b", 3), "x", 100, Kind::InvalidServerName},
      {"CR", "a\rb", "a\rb", 100, Kind::InvalidServerName},
      {"LF in second name", "a", "a\n", 100, Kind::InvalidServerName},
      // The version line alone is 44 bytes.
      {"version line over the limit", "a", "a", 43, Kind::Frame},
      {"acknowledgement over the limit", "a", "a", 5, Kind::Frame},
      {"limit beyond the wire's", "a", "a", 65536, Kind::Frame},
  };
  for (const Case& c : cases) {
    const auto built = build_login_welcome_frames(c.a, c.b, true, c.max_payload);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().kind, c.kind) << c.name;
  }
  // The partner of the 43-byte case: the 44 bytes of the version line fit exactly.
  EXPECT_TRUE(build_login_welcome_frames("a", "a", true, 44).has_value());
}

TEST(LoginWelcome, FramesUpToThePayloadLimitInBothEncodings) {
  // Twenty kanji: 60 bytes in UTF-8, 40 in CP932. The server line is the longest frame:
  // "server: " (8 bytes) and the name.
  std::string name;
  for (int i = 0; i < 10; ++i) {
    name += "招待";
  }
  struct Case {
    const char* name;
    bool utf8;
    std::size_t longest;
  };
  // The name must be long enough for the server line to outgrow the 44-byte version line, or the
  // limits below would test the wrong frame; 48 bytes in CP932 still does.
  const Case cases[] = {{"UTF-8", true, 8 + 60}, {"CP932", false, 8 + 40}};
  for (const Case& c : cases) {
    const auto at_limit = build_login_welcome_frames(name, name, c.utf8, c.longest);
    ASSERT_TRUE(at_limit.has_value()) << c.name;
    EXPECT_EQ(payload_of(at_limit->server_line, 621).size(), c.longest) << c.name;
    // "anon@" is 5 bytes against 8 for "server: ", hence 3 fewer with the same name.
    EXPECT_EQ(payload_of(at_limit->acknowledgement, 3).size(), c.longest - 3) << c.name;

    // One byte less still admits the acknowledgement, so the error names the server line's length:
    // 68 against 67 in UTF-8.
    const auto over = build_login_welcome_frames(name, name, c.utf8, c.longest - 1);
    ASSERT_FALSE(over.has_value()) << c.name;
    EXPECT_EQ(over.error().kind, protocol::NoticeEncodeError::Kind::Frame) << c.name;
    EXPECT_EQ(over.error().frame,
              protocol::FrameCodecError::payload_too_large(c.longest, c.longest - 1))
        << c.name;

    // The acknowledgement is checked first: at its own length minus one it is the
    // refused frame.
    const auto ack_over = build_login_welcome_frames(name, name, c.utf8, c.longest - 4);
    ASSERT_FALSE(ack_over.has_value()) << c.name;
    EXPECT_EQ(ack_over.error().frame,
              protocol::FrameCodecError::payload_too_large(c.longest - 3, c.longest - 4))
        << c.name;
  }
}

TEST(MotdLine, FramesOneLineOrReportsWhy) {
  // "あ" takes 2 bytes in CP932 and 3 in UTF-8, so both limits here are exact fits.
  const auto ok = encode_motd_line("あ", false, 2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(payload_of(*ok, 621), "\x82\xA0");
  const auto utf8 = encode_motd_line("あ", true, 3);
  ASSERT_TRUE(utf8.has_value());
  EXPECT_EQ(payload_of(*utf8, 621), "あ");

  const auto too_long = encode_motd_line("あ", true, 2);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(),
            protocol::NoticeEncodeError::from(protocol::FrameCodecError::payload_too_large(3, 2)));

  // A MOTD line is encoded strictly: no "?" stands in for a lost character.
  const auto unencodable = encode_motd_line("x\xF0\x9F\x98\x80", false, 100);
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_EQ(unencodable.error(),
            protocol::NoticeEncodeError::from(encoding::Cp932Error::UnrepresentableCp932));
}

TEST(ChannelMotd, SevenLinesWithTheChannelNameFilledIn) {
  for (const ProtocolLanguage language : {ProtocolLanguage::English, ProtocolLanguage::Japanese}) {
    const std::string motd = render_default_channel_motd(language, "#lobby");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Cuts at each line feed; the rest after the last one is added below the loop, so a text
    // ending in a line feed would count an eighth, empty line.
    for (std::size_t lf = motd.find('\n'); lf != std::string::npos; lf = motd.find('\n', start)) {
      lines.emplace_back(motd.substr(start, lf - start));
      start = lf + 1;
    }
    lines.emplace_back(motd.substr(start));
    ASSERT_EQ(lines.size(), 7U);
    // The first five lines are comments and the last two are shown to users.
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_TRUE(lines[i].starts_with(";")) << i;
    }
    EXPECT_FALSE(lines[5].starts_with(";"));
    EXPECT_FALSE(lines[6].starts_with(";"));
    EXPECT_NE(lines[1].find("#lobby"), std::string::npos);
    EXPECT_NE(lines[5].find("#lobby"), std::string::npos);
  }
  const std::string english = render_default_channel_motd(ProtocolLanguage::English, "#lobby");
  EXPECT_TRUE(english.starts_with("; \n; this is motd for channel #lobby\n"));
  EXPECT_NE(english.find("\nWelcome to the #lobby channel.\n"), std::string::npos);
}

} // namespace
} // namespace kestrum
