#include "protocol/shares/share.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "protocol/frame_test_support.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum::protocol {
namespace {

ShareEntry mp3(std::string_view path, std::int64_t size, std::uint32_t bitrate,
               std::uint32_t frequency, std::uint32_t duration) {
  ShareEntry entry;
  entry.path = path;
  entry.size = size;
  entry.kind = ShareFileKind::Mp3;
  entry.bitrate = bitrate;
  entry.frequency = frequency;
  entry.duration = duration;
  return entry;
}

ShareEntry generic(std::string_view path, std::int64_t size, MediaType media) {
  ShareEntry entry;
  entry.path = path;
  entry.size = size;
  entry.kind = ShareFileKind::Generic;
  entry.media = media;
  return entry;
}

ShareMessage batch(std::vector<ShareEntry> entries) {
  return {ShareMessage::ShareBatch{std::move(entries)}};
}

// --- Tokenizer ---------------------------------------------------------------------

struct TokenCase {
  std::string_view name;
  std::string_view payload;
  std::vector<std::string_view> tokens;
  bool malformed;
};

TEST(ShareTokenizerTest, Table) {
  const TokenCase cases[] = {
      {"spaces around and between", "  a   b  ", {"a", "b"}, false},
      {"empty", "", {}, false},
      {"spaces only", "   ", {}, false},
      {"quoted token with spaces", R"(x "My File.mp3" y)", {"x", "My File.mp3", "y"}, false},
      {"quoted token at the end", R"(x "a b")", {"x", "a b"}, false},
      {"only the space separates", "a\tb c", {"a\tb", "c"}, false},
      {"empty quoted token", R"(a "" b)", {"a"}, true},
      {"closing quote followed by a letter", R"(a "b"c d)", {"a"}, true},
      {"quote inside a plain token", R"(a b"c d)", {"a"}, true},
      {"quote ending a plain token", R"(a b" d)", {"a"}, true},
      {"unterminated quote", R"(a b "c d)", {"a", "b"}, true},
      {"lone quote as the last byte", R"(a ")", {"a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShareTokens result = tokenize_share_text(c.payload);
    EXPECT_EQ(result.tokens, c.tokens);
    EXPECT_EQ(result.malformed, c.malformed);
  }
}

TEST(ShareTokenizerTest, TokensAreViewsIntoThePayload) {
  const std::string payload = R"(abc "d e")";
  const ShareTokens result = tokenize_share_text(payload);
  ASSERT_EQ(result.tokens.size(), 2u);
  EXPECT_EQ(result.tokens[0].data(), payload.data());
  EXPECT_EQ(result.tokens[1].data(), payload.data() + 5);
}

// --- Numbers -------------------------------------------------------------------------

TEST(ShareNumberTest, ParseDecimalU64) {
  const struct {
    std::string_view token;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"00042", 42},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+42", std::nullopt},
      {"-1", std::nullopt},
      {"4.2", std::nullopt},
      {"42k", std::nullopt},
      {" 42", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto parsed = parse_decimal_u64(c.token);
    if (c.value) {
      EXPECT_EQ(parsed, *c.value);
    } else {
      EXPECT_EQ(parsed, std::unexpected(ShareDecodeError::InvalidNumber));
    }
  }
}

TEST(ShareEntryTest, JoinedPathIsCheckedAsAWhole) {
  // Each half of a split character is invalid alone; joined they are one valid character.
  const std::string_view tokens[6] = {"\x81\x82.mp3", "ck", "1", "2", "3", "4"};
  EXPECT_EQ(parse_share_entry(tokens, "\xE3"), mp3("\xE3\x81\x82.mp3", 1, 2, 3, 4));
  EXPECT_EQ(parse_share_entry(tokens), std::unexpected(ShareDecodeError::InvalidText));
  // Text is checked before numbers.
  const std::string_view both_bad[6] = {"\xFF", "ck", "x", "2", "3", "4"};
  EXPECT_EQ(parse_share_entry(both_bad), std::unexpected(ShareDecodeError::InvalidText));
}

// --- Whole messages ------------------------------------------------------------------

using ExpectedMessage = std::variant<ShareMessage, ShareDecodeError>;

struct MessageCase {
  std::string_view name;
  std::uint16_t type;
  std::string_view payload;
  ExpectedMessage expected;
  ShareBatchRejections rejections{};
};

constexpr std::uint16_t t100 = wire(MessageType::Share);
constexpr std::uint16_t t102 = wire(MessageType::Unshare);
constexpr std::uint16_t t110 = wire(MessageType::UnshareAll);
constexpr std::uint16_t t200 = wire(MessageType::Search);
constexpr std::uint16_t t211 = wire(MessageType::Browse);
constexpr std::uint16_t t870 = wire(MessageType::ShareBatch);
constexpr std::uint16_t t10300 = wire(MessageType::ShareGeneric);

ShareMessage share(ShareEntry entry) {
  return {ShareMessage::Share{std::move(entry)}};
}
ShareMessage share_generic(ShareEntry entry) {
  return {ShareMessage::ShareGeneric{std::move(entry)}};
}
ShareMessage unshare(std::string_view path) {
  return {ShareMessage::Unshare{std::string(path)}};
}
ShareMessage unshare_all() {
  return {ShareMessage::UnshareAll{}};
}
ShareMessage browse(std::string_view nick) {
  return {ShareMessage::Browse{std::string(nick)}};
}

SearchClause filename_contains(std::string_view text) {
  SearchClause clause;
  clause.text = text;
  return clause;
}

const MessageCase message_cases[] = {
    // 100: one MP3 entry.
    {"100 plain", t100, "song.mp3 0123abcd 00042 128 44100 300",
     share(mp3("song.mp3", 42, 128, 44100, 300))},
    {"100 quoted path", t100, R"("My File.mp3" ck 1 2 3 4)", share(mp3("My File.mp3", 1, 2, 3, 4))},
    {"100 seventh token ignored", t100, "a ck 1 2 3 4 extra", share(mp3("a", 1, 2, 3, 4))},
    {"100 largest numbers", t100, "a ck 9223372036854775807 2147483647 2147483647 2147483647",
     share(mp3("a", 9223372036854775807LL, 2147483647, 2147483647, 2147483647))},
    {"100 five tokens", t100, "a ck 1 2 3", ShareDecodeError::Malformed},
    {"100 size with sign", t100, "a ck +42 2 3 4", ShareDecodeError::InvalidNumber},
    {"100 negative size", t100, "a ck -1 2 3 4", ShareDecodeError::InvalidNumber},
    {"100 size with a point", t100, "a ck 4.2 2 3 4", ShareDecodeError::InvalidNumber},
    {"100 size with a suffix", t100, "a ck 42k 2 3 4", ShareDecodeError::InvalidNumber},
    {"100 size past the signed range", t100, "a ck 9223372036854775808 2 3 4",
     ShareDecodeError::InvalidNumber},
    {"100 bitrate 2^31", t100, "a ck 1 2147483648 3 4", ShareDecodeError::InvalidNumber},
    {"100 frequency 2^31", t100, "a ck 1 2 2147483648 4", ShareDecodeError::InvalidNumber},
    {"100 duration 2^31", t100, "a ck 1 2 3 2147483648", ShareDecodeError::InvalidNumber},
    {"100 tab inside quotes", t100, "\"a\tb\" ck 1 2 3 4", ShareDecodeError::Malformed},
    {"100 DEL byte", t100, "a\x7F ck 1 2 3 4", ShareDecodeError::Malformed},
    {"100 U+FFFD in the path", t100, "a\xEF\xBF\xBD ck 1 2 3 4", ShareDecodeError::InvalidText},
    {"100 U+FFFD in the unread checksum", t100, "a \xEF\xBF\xBD 1 2 3 4",
     ShareDecodeError::InvalidText},
    {"100 invalid UTF-8", t100, "a\xFF ck 1 2 3 4", ShareDecodeError::InvalidText},
    {"100 control byte outranks invalid UTF-8", t100, "a\xFF\x01 ck 1 2 3 4",
     ShareDecodeError::Malformed},
    {"100 empty quoted token", t100, R"("" ck 1 2 3 4)", ShareDecodeError::Malformed},
    {"100 letter after closing quote", t100, R"("a"b ck 1 2 3 4)", ShareDecodeError::Malformed},
    {"100 quote inside a plain token", t100, R"(a"b ck 1 2 3 4)", ShareDecodeError::Malformed},

    // 10300: one generic entry; media words by precedence.
    {"10300 pdf", t10300, R"("C:\docs\a b.pdf" 1000 ck application/pdf)",
     share_generic(generic(R"(C:\docs\a b.pdf)", 1000, MediaType::App))},
    {"10300 audio/mp3", t10300, "a 1 ck Audio/MP3",
     share_generic(generic("a", 1, MediaType::Audio))},
    {"10300 cd outranks image", t10300, "a 1 ck image/x-cd",
     share_generic(generic("a", 1, MediaType::Cd))},
    {"10300 cd outranks app", t10300, "a 1 ck application/x-cd-image",
     share_generic(generic("a", 1, MediaType::Cd))},
    {"10300 app outranks image and text", t10300, "a 1 ck application/image+text",
     share_generic(generic("a", 1, MediaType::App))},
    {"10300 image", t10300, "a 1 ck IMAGE/png", share_generic(generic("a", 1, MediaType::Image))},
    {"10300 text", t10300, "a 1 ck text/plain", share_generic(generic("a", 1, MediaType::Text))},
    {"10300 video", t10300, "a 1 ck video/mp4", share_generic(generic("a", 1, MediaType::Video))},
    {"10300 fifth token ignored", t10300, "a 1 ck audio more",
     share_generic(generic("a", 1, MediaType::Audio))},
    {"10300 mp3 alone", t10300, "a 1 ck mp3", ShareDecodeError::Mp3MediaType},
    {"10300 unknown", t10300, "a 1 ck other", ShareDecodeError::UnrecognizedMediaType},
    {"10300 three tokens", t10300, "a 1 ck", ShareDecodeError::Malformed},
    {"10300 bad size", t10300, "a -1 ck audio", ShareDecodeError::InvalidNumber},
    {"10300 size checked before media", t10300, "a x ck other", ShareDecodeError::InvalidNumber},
    {"10300 size past the signed range", t10300, "a 9223372036854775808 ck audio",
     ShareDecodeError::InvalidNumber},
    {"10300 U+FFFD in the type", t10300, "a 1 ck aud\xEF\xBF\xBDio", ShareDecodeError::InvalidText},

    // 870: a directory and groups of six.
    {"870 two entries", t870, R"(C:\music\ a.mp3 ck 1 128 44100 60 b.mp3 ck 2 192 48000 61)",
     batch({mp3(R"(C:\music\a.mp3)", 1, 128, 44100, 60),
            mp3(R"(C:\music\b.mp3)", 2, 192, 48000, 61)})},
    {"870 no separator is added", t870, "dir a.mp3 ck 1 2 3 4",
     batch({mp3("dira.mp3", 1, 2, 3, 4)})},
    {"870 quoted directory and names", t870, R"("C:\my music\" "a b.mp3" ck 1 2 3 4)",
     batch({mp3(R"(C:\my music\a b.mp3)", 1, 2, 3, 4)})},
    {"870 partial last group is ignored uncounted", t870, "d a ck 1 2 3 4 b ck 1 2 3 4 c",
     batch({mp3("da", 1, 2, 3, 4), mp3("db", 1, 2, 3, 4)})},
    {"870 bad number refuses one group",
     t870,
     "d a ck 1 abc 3 4 b ck 1 2 3 4",
     batch({mp3("db", 1, 2, 3, 4)}),
     {.invalid_text = 0, .invalid_number = 1, .malformed = 0}},
    {"870 U+FFFD refuses one group",
     t870,
     "d a\xEF\xBF\xBD ck 1 2 3 4 b ck 1 2 3 4",
     batch({mp3("db", 1, 2, 3, 4)}),
     {.invalid_text = 1, .invalid_number = 0, .malformed = 0}},
    {"870 control byte refuses one group",
     t870,
     "d a ck\t 1 2 3 4 b ck 1 2 3 4",
     batch({mp3("db", 1, 2, 3, 4)}),
     {.invalid_text = 0, .invalid_number = 0, .malformed = 1}},
    {"870 control byte outranks bad text in a group",
     t870,
     "d \xFF ck\x7F 1 2 3 4",
     batch({}),
     {.invalid_text = 0, .invalid_number = 0, .malformed = 1}},
    {"870 every group refused is still a success",
     t870,
     "d a ck x 2 3 4 \xFF ck 1 2 3 4",
     batch({}),
     {.invalid_text = 1, .invalid_number = 1, .malformed = 0}},
    {"870 bad quoting after seven tokens",
     t870,
     R"(d a ck 1 2 3 4 "b ck)",
     batch({mp3("da", 1, 2, 3, 4)}),
     {.invalid_text = 0, .invalid_number = 0, .malformed = 1}},
    {"870 bad quoting cuts a group short",
     t870,
     R"(d a ck 1 2 3 4 b ck 1 2 3 "4)",
     batch({mp3("da", 1, 2, 3, 4)}),
     {.invalid_text = 0, .invalid_number = 0, .malformed = 1}},
    {"870 six tokens", t870, "d a ck 1 2 3", ShareDecodeError::Malformed},
    {"870 bad quoting before seven tokens", t870, R"(d a ck 1 2 "3)", ShareDecodeError::Malformed},
    {"870 control byte in the directory", t870, "d\x01 a ck 1 2 3 4", ShareDecodeError::Malformed},
    {"870 U+FFFD in the directory", t870, "d\xEF\xBF\xBD a ck 1 2 3 4",
     ShareDecodeError::InvalidText},
    {"870 half a character ending the directory", t870, "d\xE3 \x81\x82 ck 1 2 3 4",
     ShareDecodeError::InvalidText},

    // 102: untokenized path, quote stripping.
    {"102 empty unshares all", t102, "", unshare_all()},
    {"102 quoted path", t102, R"("C:\a b.mp3")", unshare(R"(C:\a b.mp3)")},
    {"102 unquoted path with spaces", t102, R"(C:\a b.mp3)", unshare(R"(C:\a b.mp3)")},
    {"102 no closing quote: last byte dropped anyway", t102, R"("abc)", unshare("ab")},
    {"102 dropped last byte need not be text", t102, "\"abc\xFF", unshare("abc")},
    {"102 two quotes stay whole", t102, R"("")", unshare(R"("")")},
    {"102 one quote and a letter stay whole", t102, R"("a)", unshare(R"("a)")},
    {"102 control byte", t102, "a\tb", ShareDecodeError::Malformed},
    {"102 U+FFFD", t102, "\"\xEF\xBF\xBD\"", ShareDecodeError::InvalidText},
    {"102 invalid UTF-8", t102, "a\xC3", ShareDecodeError::InvalidText},

    // 110: payload not read.
    {"110 anything", t110, "junk\t\xFF\"", unshare_all()},

    // 200: the search parser.
    {"200 search", t200, "FILENAME CONTAINS abc",
     ShareMessage{ShareMessage::Search{{filename_contains("abc")}}}},
    {"200 parser error", t200, "FILENAME CONTAINS", ShareDecodeError::TooFewSearchTokens},

    // 211: exactly one nick.
    {"211 nick", t211, "alice", browse("alice")},
    {"211 quoted nick with spaces", t211, R"( "a nick" )", browse("a nick")},
    {"211 two nicks", t211, "alice bob", ShareDecodeError::Malformed},
    {"211 empty", t211, "", ShareDecodeError::Malformed},
    {"211 U+FFFD", t211, "al\xEF\xBF\xBDice", ShareDecodeError::InvalidText},

    // Not the share family.
    {"205", wire(MessageType::PrivateMessage), "alice hi", ShareDecodeError::NotThisType},
    {"201", wire(MessageType::SearchResult), "", ShareDecodeError::NotThisType},
    {"0", 0, "", ShareDecodeError::NotThisType},
    {"65535", 65535, "", ShareDecodeError::NotThisType},
};

TEST(ShareMessageTest, DecodeTable) {
  for (const auto& c : message_cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = frame_of(c.type, c.payload);
    const auto decoded = decode_share_message(frame);
    const auto request = decode_share_request(frame);
    if (const auto* message = std::get_if<ShareMessage>(&c.expected)) {
      ASSERT_TRUE(decoded.has_value()) << error_debug(decoded.error());
      EXPECT_EQ(decoded->message, *message);
      EXPECT_EQ(decoded->rejections, c.rejections);
      ASSERT_TRUE(request.has_value());
      EXPECT_EQ(*request, *message);
    } else {
      const ShareDecodeError error = std::get<ShareDecodeError>(c.expected);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(error_debug(decoded.error()), error_debug(error));
      EXPECT_EQ(request, std::unexpected(error));
    }
  }
}

TEST(ShareMessageTest, DecodedTextIsOwned) {
  std::string payload = "song.mp3 ck 1 2 3 4";
  auto decoded = decode_share_message(frame_of(MessageType::Share, payload));
  ASSERT_TRUE(decoded.has_value());
  payload.assign(payload.size(), 'x');
  EXPECT_EQ(std::get<ShareMessage::Share>(decoded->message.value).entry.path, "song.mp3");
}

} // namespace
} // namespace kestrum::protocol
