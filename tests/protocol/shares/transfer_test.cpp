/*
 * Follows transfer messages through decoding, relaying and conversion between text encodings.
 * Requests come from a client directly or over a link with an origin in front; both give the same
 * record, whose rest field is the part to send on under another nick. Builders turn offers, errors
 * and requests into frames that are compared by type and exact payload. The last test converts
 * payloads between CP932 and UTF-8.
 */
#include "protocol/shares/transfer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// "ファイル 名.mp3" in CP932 and in UTF-8.
const std::string kJapaneseCp932 = "\x83t\x83@\x83"
                                   "C\x83\x8b \x96\xbc.mp3";
// The escaped form above is split before its C because a hex escape would swallow that digit. This
// literal holds its characters directly, so the source has to be read as UTF-8.
const std::string kJapaneseUtf8 = "ファイル 名.mp3";

// Each expected record lists the kind, nick, filename, whole payload and rest. The rest is what
// follows the nick: when a quoted filename ends the payload its quotes are dropped, giving a
// b.mp3, but with a 3 after it they stay. An unquoted filename stops at the next space, so "f x y"
// names f.
TEST(Transfer, DecodesRequests) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<TransferRequest> expected; // none: Malformed
  };
  const std::vector<Case> cases = {
      {203, "joe \"a b.mp3\"",
       TransferRequest{TransferKind::Download, "joe", "a b.mp3", "joe \"a b.mp3\"", "a b.mp3"}},
      {500, "joe plain.mp3",
       TransferRequest{TransferKind::DownloadFirewall, "joe", "plain.mp3", "joe plain.mp3",
                       "plain.mp3"}},
      // More after the quoted filename: the rest keeps the quotes.
      {608, "joe \"a b.mp3\" 3",
       TransferRequest{TransferKind::UploadAccepted, "joe", "a b.mp3", "joe \"a b.mp3\" 3",
                       "\"a b.mp3\" 3"}},
      {609, "joe f x y",
       TransferRequest{TransferKind::UploadFailed, "joe", "f", "joe f x y", "f x y"}},
      {203, "joe", std::nullopt},
      {203, "joe ", std::nullopt},
      {203, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Frame frame = frame_of(c.type, c.payload);
    const auto outcome = decode_transfer_request(frame);
    if (!c.expected) {
      EXPECT_TRUE(outcome.is_malformed());
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed());
    EXPECT_EQ(outcome.value(), *c.expected);
  }
  // The payload would decode under a request type, so these are turned away by number, and as
  // another type rather than as malformed.
  for (const std::uint16_t other : {204, 205, 501, 607, 642}) {
    EXPECT_TRUE(decode_transfer_request(frame_of(other, "joe f")).is_not_this_type()) << other;
  }
}

// The origin is read as a token, so its quotes go and "s v" may hold a space. The message then
// starts at joe, and its payload field leaves the origin out.
TEST(Transfer, DecodesTheLinkForm) {
  const Frame frame = frame_of(608, "\"s v\" joe \"a b\" 3");
  const auto linked = decode_linked_transfer_request(frame);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->origin, "s v");
  EXPECT_EQ(linked->message, (TransferRequest{TransferKind::UploadAccepted, "joe", "a b",
                                              "joe \"a b\" 3", "\"a b\" 3"}));

  // A missing filename and a foreign type both come back empty here; the link form has no separate
  // malformed result.
  for (const std::string payload : {"srv joe", "srv", "", "srv "}) {
    EXPECT_FALSE(decode_linked_transfer_request(frame_of(203, payload))) << payload;
  }
  EXPECT_FALSE(decode_linked_transfer_request(frame_of(204, "srv joe f")));
}

// Offers, errors and upload requests quote the filename even when it is empty, and quotes inside a
// name are not escaped. The field after the filename in an offer is written bare, so an empty one
// leaves two spaces in a row. A refusal without a nick sends its second argument as it stands.
// build_transfer_request adds no quotes either, so a name with a space must arrive quoted.
TEST(Transfer, BuildsReplies) {
  const TransferOffer offer{"joe", 16777343, 6699, "a b.mp3", "0123abcd", 3};
  struct Case {
    Frame frame;
    std::uint16_t type;
    std::string payload;
  };
  const Case cases[] = {
      {build_download_ack(offer), 204, "joe 16777343 6699 \"a b.mp3\" 0123abcd 3"},
      {build_alternate_download_ack(offer), 501, "joe 16777343 6699 \"a b.mp3\" 0123abcd 3"},
      {build_transfer_offer(204, TransferOffer{"j", 4294967295u, 65535, "", "", 255}), 204,
       "j 4294967295 65535 \"\"  255"},
      {build_transfer_error("joe", "a \"b\".mp3"), 206, "joe \"a \"b\".mp3\""},
      {build_upload_request("joe", "a b.mp3", 10), 607, "joe \"a b.mp3\" 10"},
      {encode_upload_refused("joe", "a b.mp3"), 609, "joe \"a b.mp3\""},
      {encode_upload_refused(std::nullopt, "joe \"a b.mp3\""), 609, "joe \"a b.mp3\""},
      {build_transfer_request(TransferKind::Download, "ann", "\"a b.mp3\""), 203,
       "ann \"a b.mp3\""},
      {build_transfer_request(TransferKind::DownloadFirewall, "ann", "f"), 500, "ann f"},
      {build_transfer_request(TransferKind::UploadAccepted, "ann", "f 3"), 608, "ann f 3"},
      {build_transfer_request(TransferKind::UploadFailed, "ann", ""), 609, "ann "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(c.frame.message_type, c.type);
    EXPECT_EQ(c.frame.payload, c.payload);
  }
}

// The nick ends at the first space; the remainder must open and close with a quote, and everything
// between is the filename. Taking the last character as the closing quote is what brings back
// names with quotes inside, as in a "b".mp3. A lone quote cannot serve as both ends.
TEST(Transfer, ReadsTheFailureAUserIsToldOf) {
  using Failure = std::optional<TransferFailure>;
  const std::pair<std::string_view, Failure> cases[] = {
      {"joe \"a b.mp3\"", TransferFailure{"joe", "a b.mp3"}},
      {"joe \"a \"b\".mp3\"", TransferFailure{"joe", "a \"b\".mp3"}}, // as the 206 builder writes it
      {"\xe5\xb1\xb1\xe7\x94\xb0 \"\xe6\x9b\xb2.mp3\"", TransferFailure{"\xe5\xb1\xb1\xe7\x94\xb0", "\xe6\x9b\xb2.mp3"}},
      {"joe \"\"", TransferFailure{"joe", ""}},
      {"joe a.mp3", std::nullopt},       // not quoted
      {"joe \"a.mp3", std::nullopt},     // no closing quote
      {"joe", std::nullopt},
      {" \"a.mp3\"", std::nullopt},      // no nick
      {"joe  \"a.mp3\"", std::nullopt},  // two spaces
      {"joe \"", std::nullopt},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(parse_transfer_failure_payload(payload), expected) << payload;
  }
}

// Relaying replaces the nick and passes rest on. Since rest still has its quotes here, the second
// decode finds a b.mp3 whole instead of stopping at a.
TEST(Transfer, RelayedRequestDecodesBackToTheSameFields) {
  const Frame incoming = frame_of(608, "joe \"a b.mp3\" 3");
  const auto decoded = decode_transfer_request(incoming);
  ASSERT_TRUE(decoded.is_parsed());
  const Frame relayed = build_transfer_request(decoded.value().kind, "ann", decoded.value().rest);
  const auto again = decode_transfer_request(relayed);
  ASSERT_TRUE(again.is_parsed());
  EXPECT_EQ(again.value().nick, "ann");
  EXPECT_EQ(again.value().filename, "a b.mp3");
  EXPECT_EQ(again.value().rest, "\"a b.mp3\" 3");
}

// Text that is invalid in the source encoding, or has no form in the target, stops the whole
// frame; no substitute character is sent. With equal flags the payload is neither converted nor
// checked, so a broken CP932 byte passes through.
TEST(Transfer, TranscodesBetweenSessionEncodings) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::string payload;
    bool source_utf8;
    bool target_utf8;
    std::optional<std::string> expected; // none: not relayed
  };
  const std::vector<Case> cases = {
      {"CP932 to UTF-8", 206, "joe \"" + kJapaneseCp932 + "\"", false, true,
       "joe \"" + kJapaneseUtf8 + "\""},
      {"UTF-8 to CP932", 607, "joe \"" + kJapaneseUtf8 + "\" 3", true, false,
       "joe \"" + kJapaneseCp932 + "\" 3"},
      {"every handled type", 642, "joe \"" + kJapaneseUtf8 + "\"", true, false,
       "joe \"" + kJapaneseCp932 + "\""},
      {"invalid CP932", 204, "joe 1 2 \"\x81\" x 3", false, true, std::nullopt},
      {"invalid UTF-8", 501, "joe 1 2 \"\xC3\" x 3", true, false, std::nullopt},
      {"no CP932 form", 609, "joe \"\xF0\x9F\x98\x80\"", true, false, std::nullopt},
      {"type not handled", 205, "joe hi", false, true, std::nullopt},
      {"request types are not handled", 203, "joe f", true, false, std::nullopt},
      {"equal flags keep even invalid bytes", 204, "joe \"\x81\"", false, false, "joe \"\x81\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = frame_of(c.type, c.payload);
    const auto converted = transcode_transfer_frame(frame, c.source_utf8, c.target_utf8);
    // Has to be fatal, because the block below dereferences the expected text as soon as a frame
    // came back.
    ASSERT_EQ(converted.has_value(), c.expected.has_value());
    if (converted) {
      EXPECT_EQ(converted->message_type, c.type);
      EXPECT_EQ(converted->payload, *c.expected);
    }
  }

  // Equal flags hand back the same bytes, not a copy.
  const Frame frame = frame_of(206, "joe \"x\"");
  // Addresses are compared because a copy would hold equal text too.
  EXPECT_EQ(transcode_transfer_frame(frame, true, true)->payload.data(), frame.payload.data());
}

} // namespace
} // namespace kestrum::protocol
