/*
 * Tests the link frames that carry another frame inside their payload, in both directions. The
 * decoders cut type, numbers or word off the front and hand out the remainder as a slice of the
 * outer frame's bytes; the encoders put the same fields in front of an inner payload. Table tests
 * fix the grammar and the failures, later ones check the order of the checks and the exact length
 * limits, and the round-trip test joins encoders and decoders. room_in_routed_frame is tied to the
 * encoder, and probe_8003_route reads lines that the routed decoder refuses.
 */
#include "protocol/links/link_envelope.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// A limit far above the payloads used here, so that the tables exercise the grammar and the length
// check stays out of the way.
constexpr std::size_t kRoomy = 4096;

// Tells whether a decoded part points into the frame's own payload, that is, whether it was sliced
// and not copied. An empty part passes without a look at its pointer, since it need not point at
// anything.
bool inside(std::string_view part, const Frame& frame) {
  const std::string_view whole = frame.payload.view();
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The expected reading of one envelope: the failure, or the inner frame and numbers.
struct Expected {
  // Without a value the row expects a parsed envelope; with one, the numbers and texts below are
  // not looked at.
  std::optional<LinkDecodeFailure> failure{};
  std::uint16_t inner_type = 0;
  std::string inner_payload{};
  std::int32_t first = 0;  // route for 8003
  std::int32_t second = 0; // 8007 only
  std::string word{};      // 8100 only
};

Expected fails(LinkDecodeFailure failure) {
  return Expected{.failure = failure};
}

TEST(LinkEnvelope, RoutedFrameCases) {
  struct Case {
    std::string payload;
    Expected expected;
  };
  const auto malformed = fails(LinkDecodeFailure::Malformed);
  // The line is type, space, route, space and the inner payload. Just one space ends the route, so
  // "403 7  x" leaves " x", and "403 7 " is valid with an empty payload while "403 7" is not. The
  // type runs from 0 to 65535 and the route from 1 to 2147483647, both as plain digits without
  // sign or leading zero.
  const std::vector<Case> cases = {
      {"403 7 #c hi", {.inner_type = 403, .inner_payload = "#c hi", .first = 7}},
      {"403 7 ", {.inner_type = 403, .inner_payload = "", .first = 7}},
      {"403 7  x", {.inner_type = 403, .inner_payload = " x", .first = 7}},
      {"0 1 x", {.inner_type = 0, .inner_payload = "x", .first = 1}},
      {"65535 2147483647 x", {.inner_type = 65535, .inner_payload = "x", .first = 2147483647}},
      {"403 7", malformed}, // no space after the route
      {"403 ", malformed},  // nothing after the type
      {"403", malformed},   // no space at all
      {"", malformed},
      {" 7 x", malformed},     // empty type
      {"0403 7 x", malformed}, // leading zero in the type
      {"+403 7 x", malformed},
      {"65536 7 x", malformed},
      {"403 07 x", malformed}, // leading zero in the route
      {"403 0 x", malformed},  // a route is at least 1
      {"403 -1 x", malformed},
      {"403 2147483648 x", malformed},
      {"403  7 x", malformed}, // two spaces: the route field is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.payload + "]");
    const Frame frame = frame_of(MessageType::LinkRoutedFrame, c.payload);
    const auto outcome = decode_routed_frame(frame, kRoomy);
    // A refused envelope has no value to inspect, so the row ends here once its failure matches.
    if (c.expected.failure) {
      ASSERT_TRUE(outcome.is_malformed());
      EXPECT_EQ(outcome.failure(), *c.expected.failure);
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed());
    const RoutedFrame& routed = outcome.value();
    EXPECT_EQ(routed.inner.message_type, c.expected.inner_type);
    EXPECT_EQ(routed.inner.payload, c.expected.inner_payload);
    EXPECT_EQ(routed.route, c.expected.first);
    EXPECT_TRUE(inside(routed.inner.payload.view(), frame)) << "inner payload is a slice";
    // The result also keeps the outer frame. Equal data pointers show that it shares the original
    // bytes and that no copy of the payload was made.
    EXPECT_EQ(routed.envelope.message_type, wire(MessageType::LinkRoutedFrame));
    EXPECT_EQ(routed.envelope.payload.data(), frame.payload.data());
  }
}

TEST(LinkEnvelope, RelayedFrameCases) {
  struct Case {
    std::string payload;
    Expected expected;
  };
  const auto malformed = fails(LinkDecodeFailure::Malformed);
  // Two numbers come first here and the type third. The type may have leading zeros, so 0403 reads
  // as 403, whereas the numbers keep the strict form and 02 is refused. A type of 65536 no longer
  // fits 16 bits.
  const std::vector<Case> cases = {
      {"1 2 403 x", {.inner_type = 403, .inner_payload = "x", .first = 1, .second = 2}},
      {"1 2 0403 x", {.inner_type = 403, .inner_payload = "x", .first = 1, .second = 2}},
      {"5 9 205 ", {.inner_type = 205, .inner_payload = "", .first = 5, .second = 9}},
      {"5 9 205 a  b", {.inner_type = 205, .inner_payload = "a  b", .first = 5, .second = 9}},
      {"1 2 403", malformed}, // no space after the type
      {"1 2 ", malformed},    // nothing after the second number
      {"1 ", malformed},
      {"1", malformed},
      {"0 2 403 x", malformed},
      {"1 02 403 x", malformed},
      {"1 2 65536 x", malformed},
      {"1 2 +403 x", malformed},
      {"1 2  x", malformed}, // empty type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.payload + "]");
    const Frame frame = frame_of(MessageType::LinkRelayedFrame, c.payload);
    const auto outcome = decode_relayed_frame(frame, kRoomy);
    if (c.expected.failure) {
      ASSERT_TRUE(outcome.is_malformed());
      EXPECT_EQ(outcome.failure(), *c.expected.failure);
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed());
    const RelayedFrame& relayed = outcome.value();
    EXPECT_EQ(relayed.inner.message_type, c.expected.inner_type);
    EXPECT_EQ(relayed.inner.payload, c.expected.inner_payload);
    EXPECT_EQ(relayed.first, c.expected.first);
    EXPECT_EQ(relayed.second, c.expected.second);
    EXPECT_TRUE(inside(relayed.inner.payload.view(), frame));
  }
}

TEST(LinkEnvelope, WordFrameCases) {
  struct Case {
    std::string payload;
    Expected expected;
  };
  const auto malformed = fails(LinkDecodeFailure::Malformed);
  // The type leads again but takes leading zeros, as in 00205, unlike the routed frame's. The word
  // ends at the first space and may not be empty; what follows that space is the payload, possibly
  // empty.
  const std::vector<Case> cases = {
      {"205 bob hello there", {.inner_type = 205, .inner_payload = "hello there", .word = "bob"}},
      {"00205 bob x", {.inner_type = 205, .inner_payload = "x", .word = "bob"}},
      {"205 bob ", {.inner_type = 205, .inner_payload = "", .word = "bob"}},
      {"205  x", malformed},  // empty word
      {"205 bob", malformed}, // no space after the word
      {"205 ", malformed},
      {"205", malformed},
      {"x205 bob hi", malformed},
      {"65536 bob hi", malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.payload + "]");
    const Frame frame = frame_of(MessageType::LinkWordFrame, c.payload);
    const auto outcome = decode_word_frame(frame, kRoomy);
    if (c.expected.failure) {
      ASSERT_TRUE(outcome.is_malformed());
      EXPECT_EQ(outcome.failure(), *c.expected.failure);
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed());
    const WordFrame& word = outcome.value();
    EXPECT_EQ(word.word, c.expected.word);
    EXPECT_EQ(word.inner.message_type, c.expected.inner_type);
    EXPECT_EQ(word.inner.payload, c.expected.inner_payload);
    // The word is a view into the frame's payload and not a text of its own, so it must not be
    // used after those bytes are gone.
    EXPECT_TRUE(inside(word.word, frame));
  }
}

TEST(LinkEnvelope, RoutedNoticeCases) {
  struct Case {
    std::uint16_t inner_type;
    std::string inner_payload;
    std::optional<LinkDecodeFailure> failure{};
    std::uint8_t code = 0;
    std::string text{};
  };
  const auto malformed = LinkDecodeFailure::Malformed;
  // The inner payload is 404, a code from 0 to 22 and a text. Codes follow the strict number form,
  // so 03 is refused, and 23 is the first one out of range. "404 3 " is well formed up to its
  // missing text and gets its own failure, EmptyText.
  const std::vector<Case> cases = {
      {8015, "404 3 no such user", std::nullopt, 3, "no such user"},
      {8015, "404 0 x", std::nullopt, 0, "x"},
      {8015, "404 22 x", std::nullopt, 22, "x"},
      {8015, "404 3  x", std::nullopt, 3, " x"},
      {8015, "404 23 x", malformed},
      {8015, "404 03 x", malformed},
      {8015, "404 100 x", malformed},
      {8015, "404 3x y", malformed},
      {8015, "404  x", malformed}, // empty code
      {8015, "404 3", malformed},  // no space after the code
      {8015, "404 ", malformed},
      {8015, "404", malformed},
      {8015, "405 3 x", malformed},
      {8015, "4043 x", malformed},
      {8015, "404 3 ", LinkDecodeFailure::EmptyText},
      {404, "404 3 x", malformed}, // the inner frame must be a link notice
  };
  for (const auto& c : cases) {
    // Each row is wrapped in an envelope with route 12; the first one becomes "8015 12 404 3 no
    // such user".
    const std::string payload = std::to_string(c.inner_type) + " 12 " + c.inner_payload;
    SCOPED_TRACE("[" + payload + "]");
    const Frame frame = frame_of(MessageType::LinkRoutedFrame, payload);
    const auto outcome = decode_routed_link_notice(frame, kRoomy);
    if (c.failure) {
      ASSERT_TRUE(outcome.is_malformed());
      EXPECT_EQ(outcome.failure(), *c.failure);
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed());
    const RoutedLinkNotice& notice = outcome.value();
    EXPECT_EQ(notice.code, c.code);
    EXPECT_EQ(notice.text, c.text);
    EXPECT_EQ(notice.routed.route, 12);
    EXPECT_EQ(notice.routed.inner.message_type, 8015);
    EXPECT_TRUE(inside(notice.text, frame));
  }
}

// Reduces an outcome to its failure, so that decoders with different value types can be compared
// in the same way. nullopt covers a parsed frame and a frame of another type alike; is_parsed and
// is_not_this_type tell these two apart.
template <typename T>
std::optional<LinkDecodeFailure> failure_of(const LinkDecodeOutcome<T>& outcome) {
  return outcome.is_malformed() ? std::optional(outcome.failure()) : std::nullopt;
}

TEST(LinkEnvelope, NoticePassesOnEnvelopeFailures) {
  // The notice inside is in good form; only the route of 0 breaks the line.
  const Frame bad_envelope = frame_of(MessageType::LinkRoutedFrame, "8015 0 404 3 x");
  EXPECT_EQ(failure_of(decode_routed_link_notice(bad_envelope, kRoomy)),
            LinkDecodeFailure::Malformed);
  const Frame notice = frame_of(MessageType::LinkRoutedFrame, "8015 1 404 3 x");
  // The payload "8015 1 404 3 x" is 14 bytes long, and the limit given to the notice decoder
  // covers the whole outer payload, not just the notice.
  EXPECT_EQ(failure_of(decode_routed_link_notice(notice, 13)), LinkDecodeFailure::TooLarge);
  EXPECT_TRUE(decode_routed_link_notice(notice, 14).is_parsed());
}

// Every decoder answers NotThisType for another type and tests the length before it
// reads a field: a payload of exactly max_len decodes, one byte more is TooLarge even
// when its fields are garbage.
TEST(LinkEnvelope, TypeAndLengthComeFirst) {
  using Decode = std::function<std::optional<LinkDecodeFailure>(const Frame&, std::size_t)>;
  struct Case {
    const char* name;
    MessageType type;
    std::string good_payload;
    Decode decode;
    std::function<bool(const Frame&)> not_this_type;
  };
  // The decoders return different outcome types, so each row wraps its own in lambdas with one
  // shared signature.
  const std::vector<Case> cases = {
      {"8003", MessageType::LinkRoutedFrame, "403 7 #c hi",
       [](const Frame& f, std::size_t n) { return failure_of(decode_routed_frame(f, n)); },
       [](const Frame& f) { return decode_routed_frame(f, kRoomy).is_not_this_type(); }},
      {"8007", MessageType::LinkRelayedFrame, "1 2 403 x",
       [](const Frame& f, std::size_t n) { return failure_of(decode_relayed_frame(f, n)); },
       [](const Frame& f) { return decode_relayed_frame(f, kRoomy).is_not_this_type(); }},
      {"8100", MessageType::LinkWordFrame, "205 bob hi",
       [](const Frame& f, std::size_t n) { return failure_of(decode_word_frame(f, n)); },
       [](const Frame& f) { return decode_word_frame(f, kRoomy).is_not_this_type(); }},
      {"8003 notice", MessageType::LinkRoutedFrame, "8015 4 404 1 hi",
       [](const Frame& f, std::size_t n) { return failure_of(decode_routed_link_notice(f, n)); },
       [](const Frame& f) { return decode_routed_link_notice(f, kRoomy).is_not_this_type(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame good = frame_of(c.type, c.good_payload);
    // The limit and the length of the garbage both derive from the good payload; for "403 7 #c hi"
    // n is 11.
    const std::size_t n = c.good_payload.size();
    EXPECT_EQ(c.decode(good, n), std::nullopt);
    EXPECT_EQ(c.decode(good, n - 1), LinkDecodeFailure::TooLarge);
    const Frame garbage = frame_of(c.type, std::string(n, 'x'));
    EXPECT_EQ(c.decode(garbage, n), LinkDecodeFailure::Malformed);
    EXPECT_EQ(c.decode(garbage, n - 1), LinkDecodeFailure::TooLarge);
    // LinkNotice is the type of none of the rows, and the payload is one the decoder would accept,
    // so the type alone decides.
    EXPECT_TRUE(c.not_this_type(frame_of(MessageType::LinkNotice, c.good_payload)));
  }
}

TEST(LinkEnvelope, EncodersWriteTheGrammar) {
  const Frame inner = frame_of(MessageType::PrivateMessage, "a b");
  const Frame empty_inner{wire(MessageType::PrivateMessage), {}};

  // The encoder writes a negative route as it is given, although decode_routed_frame reads routes
  // from 1 up, so not every line written here can be read back by that decoder.
  const auto routed = encode_link_message_8003(-1, inner, kRoomy);
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->message_type, wire(MessageType::LinkRoutedFrame));
  EXPECT_EQ(routed->payload, "205 -1 a b");
  // Even with nothing inside, the space after the route is written; the decoder refuses a line
  // without it.
  EXPECT_EQ(encode_link_message_8003(7, empty_inner, kRoomy)->payload, "205 7 ");

  const auto relayed = encode_relayed_frame(3, -4, inner, kRoomy);
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->message_type, wire(MessageType::LinkRelayedFrame));
  EXPECT_EQ(relayed->payload, "3 -4 205 a b");

  const auto word = encode_word_frame("bob", inner, kRoomy);
  ASSERT_TRUE(word.has_value());
  EXPECT_EQ(word->message_type, wire(MessageType::LinkWordFrame));
  EXPECT_EQ(word->payload, "205 bob a b");

  // This encoder makes only the inner frame; the route is added by passing the result to
  // encode_link_message_8003, as the round-trip test does.
  const auto notice = encode_link_notice(3, "no such user", kRoomy);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->message_type, wire(MessageType::LinkNotice));
  EXPECT_EQ(notice->payload, "404 3 no such user");
}

TEST(LinkEnvelope, EncodersRefuseWhatDoesNotFit) {
  const Frame inner = frame_of(MessageType::PrivateMessage, "a b");
  using Encode = std::function<std::expected<Frame, LinkEncodeError>(std::size_t)>;
  struct Case {
    const char* name;
    std::size_t size; // the payload length the encoder builds
    Encode encode;
  };
  // The sizes are counted from the lines of the previous test: "205 -1 a b" is 3 + 1 + 2 + 1 + 3 =
  // 10 bytes and "404 3 no such user" is 18. The lambdas hold inner by reference, so they may be
  // called only while it is in scope.
  const std::vector<Case> cases = {
      {"8003", 10, [&](std::size_t n) { return encode_link_message_8003(-1, inner, n); }},
      {"8007", 12, [&](std::size_t n) { return encode_relayed_frame(3, -4, inner, n); }},
      {"8100", 11, [&](std::size_t n) { return encode_word_frame("bob", inner, n); }},
      {"8015", 18, [&](std::size_t n) { return encode_link_notice(3, "no such user", n); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.encode(c.size).has_value());
    EXPECT_EQ(c.encode(c.size - 1), std::unexpected(LinkEncodeError::TooLarge));
    // A limit of 0 is smaller than even the fixed fields and must give the same refusal, not wrap
    // around in an unsigned subtraction.
    EXPECT_EQ(c.encode(0), std::unexpected(LinkEncodeError::TooLarge));
  }
}

TEST(LinkEnvelope, WordIsCheckedBeforeTheLength) {
  const Frame inner = frame_of(MessageType::PrivateMessage, "hi");
  // A space inside the word would move the border between the fields: "a b" would be read back as
  // word "a" with a payload starting with "b".
  for (const std::string_view word : {"", "a b", " ", "ab "}) {
    // With a limit of 0 the length would fail too, so InvalidWord proves which check runs first.
    EXPECT_EQ(encode_word_frame(word, inner, 0), std::unexpected(LinkEncodeError::InvalidWord));
    EXPECT_EQ(encode_word_frame(word, inner, kRoomy),
              std::unexpected(LinkEncodeError::InvalidWord));
  }
}

TEST(LinkEnvelope, EncodedEnvelopesDecodeBack) {
  // The trailing space must survive, as the payload is the untouched remainder of the line.
  const Frame inner = frame_of(MessageType::PrivateMessage, "joe hello there ");
  const auto routed = decode_routed_frame(*encode_link_message_8003(42, inner, kRoomy), kRoomy);
  ASSERT_TRUE(routed.is_parsed());
  EXPECT_EQ(routed.value().route, 42);
  EXPECT_EQ(routed.value().inner.message_type, inner.message_type);
  EXPECT_EQ(routed.value().inner.payload, inner.payload);

  const auto relayed =
      decode_relayed_frame(*encode_relayed_frame(1, 2147483647, inner, kRoomy), kRoomy);
  ASSERT_TRUE(relayed.is_parsed());
  EXPECT_EQ(relayed.value().second, 2147483647);
  EXPECT_EQ(relayed.value().inner.payload, inner.payload);

  const auto word = decode_word_frame(*encode_word_frame("w", inner, kRoomy), kRoomy);
  ASSERT_TRUE(word.is_parsed());
  EXPECT_EQ(word.value().word, "w");
  EXPECT_EQ(word.value().inner.payload, inner.payload);

  // The full path of a notice: encode_link_notice builds the inner frame, encode_link_message_8003
  // puts "8015 9 " in front, and the notice decoder takes both layers off. Code 22 is the highest
  // it accepts.
  const auto notice_frame = *encode_link_notice(22, "link to hub lost", kRoomy);
  const auto notice =
      decode_routed_link_notice(*encode_link_message_8003(9, notice_frame, kRoomy), kRoomy);
  ASSERT_TRUE(notice.is_parsed());
  EXPECT_EQ(notice.value().code, 22);
  EXPECT_EQ(notice.value().text, "link to hub lost");
}

TEST(LinkEnvelope, RoomInRoutedFrame) {
  // The prefix "205 12 " takes 7 bytes, so a limit of 10 leaves 3 and a limit of 7 leaves none.
  // Below 7 the answer stays 0 and does not wrap to a huge unsigned number.
  EXPECT_EQ(room_in_routed_frame(205, 12, 10), 3U);
  EXPECT_EQ(room_in_routed_frame(205, 12, 7), 0U);
  EXPECT_EQ(room_in_routed_frame(205, 12, 6), 0U);
  EXPECT_EQ(room_in_routed_frame(205, 12, 0), 0U);
  // "0 -2147483648 " is 1 + 1 + 11 + 1 = 14 bytes. The lowest 32-bit value is written as a
  // subtraction because 2147483648 does not fit a 32-bit int before the minus is applied.
  EXPECT_EQ(room_in_routed_frame(0, -2147483647 - 1, 100), 100U - 14U);
  // The room is exactly what the encoder accepts.
  for (const std::int32_t route : {1, -1, 65536, 2147483647}) {
    for (const std::uint16_t type : {std::uint16_t{0}, std::uint16_t{205}, std::uint16_t{65535}}) {
      // For type 65535 and route 2147483647 the prefix is 5 + 1 + 10 + 1 = 17 bytes, so the room
      // is 64 - 17 = 47: a payload of 47 must encode and one of 48 must not.
      const std::size_t room = room_in_routed_frame(type, route, 64);
      EXPECT_TRUE(encode_link_message_8003(route, frame_of(type, std::string(room, 'x')), 64));
      EXPECT_FALSE(encode_link_message_8003(route, frame_of(type, std::string(room + 1, 'x')), 64));
    }
  }
}

TEST(LinkEnvelope, ProbeRoute) {
  struct Case {
    std::string payload;
    std::optional<std::int32_t> route;
  };
  // A probe has a type number from 65536 to 2147483647, more than a real message type can hold,
  // and its route follows the strict rules of the routed frame. Unlike there, nothing needs to
  // follow the route, so "70000 5" is enough. Larger numbers are refused and not wrapped to a
  // smaller one.
  const std::vector<Case> cases = {
      {"70000 5 x", 5},
      {"70000 5", 5},
      {"2147483647 2147483647 x", 2147483647},
      {"65536 1 x", 1},
      {"65535 5 x", std::nullopt}, // a real message type: not a probe
      {"70000 05", std::nullopt},
      {"70000 0 x", std::nullopt},
      {"70000  5", std::nullopt},
      {"070000 5 x", std::nullopt},
      {"2147483648 5 x", std::nullopt},
      {"99999999999999999999999 5 x", std::nullopt},
      {"7000a 5 x", std::nullopt},
      {"70000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.payload + "]");
    EXPECT_EQ(probe_8003_route(frame_of(MessageType::LinkRoutedFrame, c.payload), kRoomy), c.route);
  }
  const Frame frame = frame_of(MessageType::LinkRoutedFrame, "70000 5 x");
  EXPECT_EQ(probe_8003_route(frame, 9), 5);
  // The payload has 9 bytes; a limit of 8 makes the probe give no route, with the same nullopt as
  // for a malformed line.
  EXPECT_EQ(probe_8003_route(frame, 8), std::nullopt);
  EXPECT_EQ(probe_8003_route(frame_of(MessageType::LinkRelayedFrame, "70000 5 x"), kRoomy),
            std::nullopt);
}

} // namespace
} // namespace kestrum::protocol
