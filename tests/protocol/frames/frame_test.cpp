#include "protocol/frames/frame.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// The wire bytes of one frame, with an explicit length field (which may lie).
std::string header(std::size_t length, std::uint16_t type) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(length & 0xFF);
  out[1] = static_cast<char>((length >> 8) & 0xFF);
  out[2] = static_cast<char>(type & 0xFF);
  out[3] = static_cast<char>(type >> 8);
  return out;
}

FrameDecoder make_decoder(std::size_t max_payload, std::size_t max_buffered) {
  auto decoder = FrameDecoder::create({max_payload, max_buffered});
  EXPECT_TRUE(decoder.has_value());
  return std::move(*decoder);
}

// Decodes one frame, failing the test on an error or when no frame is ready.
Frame decode_one(FrameDecoder& decoder) {
  auto result = decoder.decode();
  EXPECT_TRUE(result.has_value()) << error_debug(result.error());
  EXPECT_TRUE(result->has_value());
  return result->value_or(Frame{});
}

void expect_nothing_ready(FrameDecoder& decoder) {
  auto result = decoder.decode();
  ASSERT_TRUE(result.has_value()) << error_debug(result.error());
  EXPECT_FALSE(result->has_value());
}

void expect_sticky_failure(FrameDecoder& decoder) {
  EXPECT_TRUE(decoder.failed());
  EXPECT_EQ(decoder.buffered(), 0u);
  EXPECT_EQ(decoder.feed(""), std::unexpected(FrameCodecError::decoder_failed()));
  EXPECT_EQ(decoder.feed(frame_bytes(1, "x")), std::unexpected(FrameCodecError::decoder_failed()));
  EXPECT_EQ(decoder.decode(), std::unexpected(FrameCodecError::decoder_failed()));
  EXPECT_EQ(decoder.peek_message_type(), std::nullopt);
}

TEST(FrameDecoderCreate, ChecksLimits) {
  struct Case {
    std::size_t max_payload;
    std::size_t max_buffered;
    std::optional<FrameCodecError> error;
  };
  const std::vector<Case> cases = {
      {65535, 65539, std::nullopt},
      {0, 4, std::nullopt},
      {100, 104, std::nullopt},
      {100, std::numeric_limits<std::size_t>::max(), std::nullopt},
      {65536, 70000, FrameCodecError::max_payload_exceeds_wire_limit(65536)},
      {65536, 10, FrameCodecError::max_payload_exceeds_wire_limit(65536)},
      {100, 103, FrameCodecError::max_buffered_bytes_too_small(103, 104)},
      {65535, 65538, FrameCodecError::max_buffered_bytes_too_small(65538, 65539)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_payload << "/" << c.max_buffered);
    auto decoder = FrameDecoder::create({c.max_payload, c.max_buffered});
    if (c.error) {
      ASSERT_FALSE(decoder.has_value());
      EXPECT_EQ(decoder.error(), *c.error);
    } else {
      ASSERT_TRUE(decoder.has_value());
      EXPECT_EQ(decoder->buffered(), 0u);
      EXPECT_FALSE(decoder->failed());
    }
  }
}

TEST(FrameDecoder, ZeroLimitsAcceptOnlyEmptyPayloads) {
  auto decoder = make_decoder(0, 4);
  ASSERT_TRUE(decoder.feed(frame_bytes(7, "")).has_value());
  const Frame frame = decode_one(decoder);
  EXPECT_EQ(frame.message_type, 7);
  EXPECT_TRUE(frame.payload.empty());

  ASSERT_TRUE(decoder.feed(header(1, 7)).has_value());
  EXPECT_EQ(decoder.decode(), std::unexpected(FrameCodecError::payload_too_large(1, 0)));
  expect_sticky_failure(decoder);
}

// A payload of exactly max_payload decodes; one byte more fails on the header alone,
// before any payload byte has arrived.
TEST(FrameDecoder, PayloadLimitIsCheckedOnTheHeader) {
  for (const std::size_t max_payload : {std::size_t{1}, std::size_t{100}, std::size_t{65534}}) {
    SCOPED_TRACE(max_payload);
    auto accepting = make_decoder(max_payload, max_payload + 4);
    const std::string payload(max_payload, 'p');
    ASSERT_TRUE(accepting.feed(header(max_payload, 9)).has_value());
    expect_nothing_ready(accepting);
    ASSERT_TRUE(accepting.feed(payload).has_value());
    EXPECT_EQ(decode_one(accepting).payload, payload);

    auto refusing = make_decoder(max_payload, max_payload + 4);
    ASSERT_TRUE(refusing.feed(header(max_payload + 1, 9)).has_value());
    EXPECT_EQ(refusing.decode(),
              std::unexpected(FrameCodecError::payload_too_large(max_payload + 1, max_payload)));
    expect_sticky_failure(refusing);
  }
  // The wire's largest length under the wire limit.
  auto decoder = make_decoder(65535, 65539);
  const std::string payload(65535, 'w');
  ASSERT_TRUE(decoder.feed(frame_bytes(2, payload)).has_value());
  EXPECT_EQ(decode_one(decoder).payload, payload);
}

TEST(FrameDecoder, BufferLimitCountsUnconsumedBytesOnly) {
  auto decoder = make_decoder(10, 14);
  // Exactly max_buffered_bytes is allowed.
  ASSERT_TRUE(decoder.feed(frame_bytes(1, "0123456789")).has_value());
  EXPECT_EQ(decoder.buffered(), 14u);
  // Taking the frame off frees the room again.
  EXPECT_EQ(decode_one(decoder).payload, "0123456789");
  EXPECT_EQ(decoder.buffered(), 0u);
  ASSERT_TRUE(decoder.feed(std::string(10, 'a')).has_value());
  ASSERT_TRUE(decoder.feed("bcd").has_value());
  ASSERT_TRUE(decoder.feed("e").has_value());
  EXPECT_EQ(decoder.buffered(), 14u);

  // One byte more fails with the bytes held before the call and the chunk's length.
  EXPECT_EQ(decoder.feed("z"),
            std::unexpected(FrameCodecError::buffer_capacity_exceeded(14, 1, 14)));
  expect_sticky_failure(decoder);
}

TEST(FrameDecoder, OverfullChunkIsNotKept) {
  auto decoder = make_decoder(10, 14);
  ASSERT_TRUE(decoder.feed("abc").has_value());
  EXPECT_EQ(decoder.feed(std::string(12, 'x')),
            std::unexpected(FrameCodecError::buffer_capacity_exceeded(3, 12, 14)));
  expect_sticky_failure(decoder);
}

TEST(FrameDecoder, SplitHeadersAndPayloads) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunk_sizes; // cut points through the stream, cycled
  };
  const std::string stream = frame_bytes(403, "") + frame_bytes(205, "joe hello there") +
                             frame_bytes(2, std::string(300, 'q')) + frame_bytes(9, "x");
  const std::vector<Case> cases = {
      {"two-then-two header", {2, 2}},  {"byte by byte", {1}},
      {"three at a time", {3}},         {"odd chunks", {5, 1, 7, 250}},
      {"all at once", {stream.size()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = make_decoder(1000, 1004);
    std::vector<Frame> frames;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < stream.size(); ++i) {
      const std::size_t n = std::min(c.chunk_sizes[i % c.chunk_sizes.size()], stream.size() - pos);
      ASSERT_TRUE(decoder.feed(std::string_view(stream).substr(pos, n)).has_value());
      pos += n;
      while (true) {
        auto result = decoder.decode();
        ASSERT_TRUE(result.has_value());
        if (!result->has_value()) {
          break;
        }
        frames.push_back(**result);
      }
    }
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].message_type, 403);
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_EQ(frames[1].message_type, 205);
    EXPECT_EQ(frames[1].payload, "joe hello there");
    EXPECT_EQ(frames[2].payload, std::string(300, 'q'));
    EXPECT_EQ(frames[3].message_type, 9);
    EXPECT_EQ(frames[3].payload, "x");
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameDecoder, SeveralFramesInOneFeed) {
  auto decoder = make_decoder(100, 1000);
  ASSERT_TRUE(decoder.feed(frame_bytes(1, "one") + frame_bytes(2, "") + frame_bytes(3, "three"))
                  .has_value());
  EXPECT_EQ(decoder.peek_message_type(), 1);
  const Frame a = decode_one(decoder);
  EXPECT_EQ(decoder.peek_message_type(), 2);
  const Frame b = decode_one(decoder);
  const Frame c = decode_one(decoder);
  expect_nothing_ready(decoder);
  EXPECT_EQ(a.message_type, 1);
  EXPECT_EQ(a.payload, "one");
  EXPECT_EQ(b.message_type, 2);
  EXPECT_TRUE(b.payload.empty());
  EXPECT_EQ(c.message_type, 3);
  EXPECT_EQ(c.payload, "three");
}

// Payloads are slices of the receive storage: two frames from one chunk lie back to
// back with the second frame's header between them.
TEST(FrameDecoder, PayloadsAreSlicesOfTheReceivedBytes) {
  auto decoder = make_decoder(100, 1000);
  ASSERT_TRUE(decoder.feed(frame_bytes(0x0102, "alpha") + frame_bytes(0x0304, "beta")).has_value());
  const Frame first = decode_one(decoder);
  const Frame second = decode_one(decoder);
  ASSERT_EQ(second.payload.data(), first.payload.data() + first.payload.size() + 4);
  // The header of the second frame sits in the same storage, just before its payload.
  EXPECT_EQ(std::string_view(first.payload.data(), 13), "alpha" + header(4, 0x0304) + "beta");
}

// Frames stay valid however much is fed after them: a block that frames still use is
// never moved or overwritten.
TEST(FrameDecoder, HeldFramesSurviveLaterFeeds) {
  auto decoder = make_decoder(5000, 20000);
  std::vector<Frame> held;
  std::vector<std::string> expected;
  for (int round = 0; round < 40; ++round) {
    const std::string payload(static_cast<std::size_t>(round * 97 % 5000),
                              static_cast<char>('a' + round % 26));
    // Split every frame so that blocks are replaced while a frame is half received.
    const std::string bytes = frame_bytes(static_cast<std::uint16_t>(round), payload);
    ASSERT_TRUE(decoder.feed(std::string_view(bytes).substr(0, bytes.size() / 2)).has_value());
    ASSERT_TRUE(decoder.feed(std::string_view(bytes).substr(bytes.size() / 2)).has_value());
    held.push_back(decode_one(decoder));
    expected.push_back(payload);
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].message_type, i);
    EXPECT_EQ(held[i].payload, expected[i]);
  }
}

// Bytes handed over whole are decoded as fed ones are, whatever the decoder held: a
// decoder holding nothing keeps the string itself (its frames lie in the string's own
// bytes), and what comes after it, fed or handed over, joins it in order.
TEST(FrameDecoder, OwnedBytesDecodeAsFedOnes) {
  constexpr std::size_t kMaxPayload = 2000;
  const std::string largest = frame_bytes(7, std::string(kMaxPayload, 'L'));
  const std::string small = frame_bytes(8, "abc");
  struct Case {
    const char* name;
    std::string held_before; // fed before the owned bytes
    std::string owned;
    std::string fed_after;
    bool in_place; // the first frame lies in the owned string's bytes
  };
  const std::vector<Case> cases{
      {"a frame at the payload limit and half of the next", "", largest + small.substr(0, 5),
       small.substr(5), true},
      {"a frame that ends inside the owned bytes, fed after a header",
       largest.substr(0, 4), largest.substr(4) + small, "", false},
      {"one byte", "", small.substr(0, 1), small.substr(1), false},
      {"nothing", "", "", small, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = make_decoder(kMaxPayload, 2 * (kMaxPayload + 4));
    ASSERT_TRUE(decoder.feed(c.held_before).has_value());
    std::string owned = c.owned;
    const char* owned_bytes = owned.data();
    ASSERT_TRUE(decoder.feed_owned(std::move(owned)).has_value());
    std::vector<Frame> frames;
    for (int step = 0; step < 2; ++step) {
      for (auto next = decoder.decode(); next && next->has_value(); next = decoder.decode()) {
        frames.push_back(std::move(**next));
      }
      ASSERT_TRUE(decoder.feed(step == 0 ? c.fed_after : "").has_value());
    }
    const std::string all = c.held_before + c.owned + c.fed_after;
    ASSERT_EQ(frames.size(), all.size() > small.size() ? 2u : 1u);
    if (frames.size() == 2) {
      EXPECT_EQ(frames[0].message_type, 7);
      EXPECT_EQ(frames[0].payload, std::string(kMaxPayload, 'L'));
      EXPECT_EQ(frames[0].payload.data() == owned_bytes + 4, c.in_place);
    }
    EXPECT_EQ(frames.back().message_type, 8);
    EXPECT_EQ(frames.back().payload, "abc");
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameDecoder, OwnedBytesKeepTheLimits) {
  auto decoder = make_decoder(10, 14);
  EXPECT_EQ(decoder.feed_owned(std::string(15, 'x')),
            std::unexpected(FrameCodecError::buffer_capacity_exceeded(0, 15, 14)));
  expect_sticky_failure(decoder);
  EXPECT_EQ(decoder.feed_owned(frame_bytes(1, "x")),
            std::unexpected(FrameCodecError::decoder_failed()));

  // Exactly max_buffered_bytes is allowed, and the room is counted from what is held.
  auto full = make_decoder(10, 14);
  ASSERT_TRUE(full.feed_owned(frame_bytes(1, "0123456789")).has_value());
  EXPECT_EQ(full.buffered(), 14u);
  EXPECT_EQ(full.feed_owned("z"),
            std::unexpected(FrameCodecError::buffer_capacity_exceeded(14, 1, 14)));
}

// Once no frame refers to the storage any more, it is reused in place rather than
// replaced: the frames of a long stream, each dropped before the next feed, all lie in
// the first block, and the block wraps around to its start.
TEST(FrameDecoder, ReusesStorageNoFrameHolds) {
  auto decoder = make_decoder(96, 10000);
  const std::string chunk = frame_bytes(2, std::string(96, 'f'));
  ASSERT_TRUE(decoder.feed(chunk).has_value());
  const char* block_start = decode_one(decoder).payload.data() - 4;
  bool wrapped = false;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(decoder.feed(chunk).has_value());
    const char* data = decode_one(decoder).payload.data();
    ASSERT_GE(data, block_start + 4);
    ASSERT_LT(data, block_start + 10000); // no block is larger than max_buffered_bytes
    wrapped = wrapped || data == block_start + 4;
  }
  EXPECT_TRUE(wrapped);
}

// A decoder that goes idle gives its smallest block to a stock of its thread, which the
// next decoder there that needs one takes. Fed one byte at a time with a pause after every
// byte, and a second decoder going through a block of the stock at each pause, every frame
// still decodes whole, and the frames held to the end keep their bytes (every other frame
// is dropped at once, so blocks do pass through the stock).
TEST(FrameDecoder, IdlePausesBetweenAnyTwoBytesLoseNothing) {
  auto first = make_decoder(2000, 4000);
  auto second = make_decoder(2000, 4000);
  std::string stream;
  std::vector<std::string> expected;
  const std::size_t sizes[] = {0, 3, 100, 1019, 1020, 1021, 2000, 7, 60};
  for (const std::size_t size : sizes) {
    expected.emplace_back(size, static_cast<char>('a' + expected.size()));
    stream += frame_bytes(static_cast<std::uint16_t>(expected.size()), expected.back());
  }
  std::vector<Frame> held;
  std::size_t decoded = 0;
  for (std::size_t at = 0; at < stream.size(); ++at) {
    ASSERT_TRUE(first.feed(std::string_view(stream).substr(at, 1)).has_value());
    for (auto frame = first.decode(); frame && *frame; frame = first.decode()) {
      EXPECT_EQ((*frame)->payload, expected[decoded]);
      if (decoded++ % 2 == 0) {
        held.push_back(std::move(**frame));
      }
    }
    first.release_if_empty();
    ASSERT_TRUE(second.feed(frame_bytes(99, "xy")).has_value());
    EXPECT_EQ(decode_one(second).payload, "xy");
    second.release_if_empty();
  }
  EXPECT_EQ(decoded, expected.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].payload, expected[2 * i]);
  }
}

TEST(FrameDecoder, PeekChangesNothing) {
  auto decoder = make_decoder(10, 100);
  EXPECT_EQ(decoder.peek_message_type(), std::nullopt);
  ASSERT_TRUE(decoder.feed(header(3, 200) + "ab").has_value());
  EXPECT_EQ(decoder.peek_message_type(), std::nullopt); // not wholly buffered
  ASSERT_TRUE(decoder.feed("c").has_value());
  EXPECT_EQ(decoder.peek_message_type(), 200);
  EXPECT_EQ(decoder.peek_message_type(), 200);
  EXPECT_EQ(decoder.buffered(), 7u);
  EXPECT_EQ(decode_one(decoder).payload, "abc");

  // An oversized header is not reported by peek, and peek does not fail the decoder.
  ASSERT_TRUE(decoder.feed(header(11, 200) + std::string(11, 'x')).has_value());
  EXPECT_EQ(decoder.peek_message_type(), std::nullopt);
  EXPECT_FALSE(decoder.failed());
  EXPECT_EQ(decoder.decode(), std::unexpected(FrameCodecError::payload_too_large(11, 10)));
  expect_sticky_failure(decoder);
}

TEST(FrameDecoder, MoveTakesTheBufferedBytes) {
  auto source = make_decoder(10, 100);
  ASSERT_TRUE(source.feed(header(3, 5) + "ab").has_value());
  FrameDecoder target = std::move(source);
  ASSERT_TRUE(target.feed("c").has_value());
  EXPECT_EQ(decode_one(target).payload, "abc");
  // The moved-from decoder is empty and still works on its own.
  EXPECT_EQ(source.buffered(), 0u); // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(source.feed(frame_bytes(6, "z")).has_value());
  EXPECT_EQ(decode_one(source).payload, "z");
}

TEST(EncodeFrame, WritesGoldenBytes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {403, "hello", std::string("\x05\x00\x93\x01hello", 9)},
      {0x1234, "", std::string("\x00\x00\x34\x12", 4)},
      {0xFFFF, "a b",
       std::string("\x03\x00\xFF\xFF"
                   "a b",
                   7)},
      {2, std::string(300, 'z'), std::string("\x2C\x01\x02\x00", 4) + std::string(300, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto encoded = encode_frame(Frame{c.type, SharedBytes::copy_of(c.payload)}, 65535);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->view(), c.wire);
    EXPECT_EQ(encode_frame(c.type, c.payload, 65535)->view(), c.wire);
    // The same payload given in parts, split anywhere (empty parts included).
    const std::string_view whole = c.payload;
    const std::size_t cut = whole.size() / 2;
    EXPECT_EQ(encode_frame_of_parts(c.type, {whole.substr(0, cut), "", whole.substr(cut)}, 65535)
                  ->view(),
              c.wire);
  }
  EXPECT_EQ(encode_empty_frame(217).view(), std::string("\x00\x00\xD9\x00", 4));
}

TEST(EncodeFrame, RefusesPayloadsOverTheLimit) {
  const std::string big(65535, 'b');
  EXPECT_EQ(encode_frame(1, big, 65535)->size(), 65539u);
  EXPECT_EQ(encode_frame(1, "12345", 5)->size(), 9u);
  EXPECT_EQ(encode_frame(1, "123456", 5),
            std::unexpected(FrameCodecError::payload_too_large(6, 5)));
  EXPECT_EQ(encode_frame(1, big + "x", 65535),
            std::unexpected(FrameCodecError::payload_too_large(65536, 65535)));
  // The limit itself is checked first.
  EXPECT_EQ(encode_frame(1, "", 65536),
            std::unexpected(FrameCodecError::max_payload_exceeds_wire_limit(65536)));
  // Parts count by their joined length.
  EXPECT_EQ(encode_frame_of_parts(1, {"123", " ", "4"}, 5)->view(),
            std::string("\x05\x00\x01\x00" "123 4", 9));
  EXPECT_EQ(encode_frame_of_parts(1, {"123", " ", "45"}, 5),
            std::unexpected(FrameCodecError::payload_too_large(6, 5)));
  EXPECT_EQ(encode_frame_of_parts(1, {}, 65536),
            std::unexpected(FrameCodecError::max_payload_exceeds_wire_limit(65536)));
}

TEST(EncodeFrame, RoundTripsThroughTheDecoder) {
  auto decoder = make_decoder(65535, 65539);
  for (const std::string& payload : {std::string(), std::string("x"), std::string(65535, '\xFF')}) {
    auto encoded = encode_frame(321, payload, 65535);
    ASSERT_TRUE(encoded.has_value());
    ASSERT_TRUE(decoder.feed(encoded->view()).has_value());
    const Frame frame = decode_one(decoder);
    EXPECT_EQ(frame.message_type, 321);
    EXPECT_EQ(frame.payload, payload);
  }
}

TEST(PackedFrames, NextFrameLeavesATruncatedTail) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"three bytes", std::string("\x01\x00\x02", 3)},
      {"header announcing more", header(5, 3) + "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view cursor = c.bytes;
    EXPECT_EQ(next_packed_frame(cursor), std::nullopt);
    EXPECT_EQ(cursor.data(), c.bytes.data());
    EXPECT_EQ(cursor.size(), c.bytes.size());
  }
}

TEST(PackedFrames, WalksFramesInOrder) {
  const std::string packed =
      frame_bytes(10, "ab") + frame_bytes(11, "") + frame_bytes(12, "xyz") + "\x01";
  std::string_view cursor = packed;
  EXPECT_EQ(next_packed_frame(cursor), (PackedFrame{10, "ab"}));
  EXPECT_EQ(next_packed_frame(cursor), (PackedFrame{11, ""}));
  const auto third = next_packed_frame(cursor);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, (PackedFrame{12, "xyz"}));
  // The payload is a view into the slice itself.
  EXPECT_EQ(third->payload.data(), packed.data() + 6 + 4 + 4);
  EXPECT_EQ(next_packed_frame(cursor), std::nullopt);
  EXPECT_EQ(cursor, "\x01");
}

TEST(PackedFrames, LastFrameTypeNeedsAnExactRun) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint16_t> type;
  };
  const std::string two = frame_bytes(10, "ab") + frame_bytes(404, "c");
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"short", std::string("\x00\x00\x01", 3), std::nullopt},
      {"one frame", frame_bytes(7, "x"), 7},
      {"one empty frame", frame_bytes(8, ""), 8},
      {"two frames", two, 404},
      {"two frames and 2 stray bytes", two + "zz", std::nullopt},
      {"two frames and 3 stray bytes", two + "zzz", std::nullopt},
      {"frame running past the end", frame_bytes(7, "x") + header(9, 8) + "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_packed_frame_type(c.bytes), c.type);
  }
}

TEST(FrameCodecError, Texts) {
  struct Case {
    FrameCodecError error;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {FrameCodecError::max_payload_exceeds_wire_limit(65536),
       "max payload 65536 exceeds the u16 wire limit",
       "MaxPayloadExceedsWireLimit { max_payload: 65536 }"},
      {FrameCodecError::max_buffered_bytes_too_small(103, 104),
       "max buffered bytes 103 is smaller than required minimum 104",
       "MaxBufferedBytesTooSmall { max_buffered_bytes: 103, required: 104 }"},
      {FrameCodecError::buffer_capacity_exceeded(14, 1, 15),
       "buffer capacity 15 exceeded by 14 buffered and 1 incoming bytes",
       "BufferCapacityExceeded { buffered: 14, incoming: 1, max_buffered_bytes: 15 }"},
      {FrameCodecError::payload_too_large(70000, 65535),
       "payload length 70000 exceeds configured maximum 65535",
       "PayloadTooLarge { payload_length: 70000, max_payload: 65535 }"},
      {FrameCodecError::decoder_failed(), "decoder is in a terminal failed state", "DecoderFailed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.error), c.text);
    EXPECT_EQ(error_debug(c.error), c.debug);
  }
}

} // namespace
} // namespace kestrum::protocol
