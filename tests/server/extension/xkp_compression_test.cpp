#include "extension/xkp_compression.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "server/support/zlib_test_support.hpp"
#include "support/wire_frames.hpp"

namespace kestrum {
namespace {

using testing::inflate_all;

// A frame of `type` whose whole size (header included) is `size` bytes of repetitive
// text, so it compresses well.
std::string frame_of_size(std::uint16_t type, std::size_t size) {
  std::string payload;
  for (std::size_t i = 0; i + 4 < size; ++i) {
    payload.push_back(static_cast<char>('a' + i % 7));
  }
  return test_frames::frame_bytes(type, payload);
}

// A frame of `type` whose payload is `size - 4` random bytes (does not compress).
std::string noise_frame(std::uint16_t type, std::size_t size, std::uint32_t seed) {
  std::string out = frame_of_size(type, size);
  std::mt19937 rng(seed);
  for (std::size_t i = 4; i < out.size(); ++i) {
    out[i] = static_cast<char>(rng() & 0xff);
  }
  return out;
}

std::string zlib_of(std::string_view bytes) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                      reinterpret_cast<const Bytef*>(bytes.data()),
                      static_cast<uLong>(bytes.size()), 6),
            Z_OK);
  out.resize(length);
  return out;
}

// One piece of a packed block: a container (with the frames it must inflate to) or a
// frame copied through unchanged.
struct Piece {
  bool container = false;
  std::string bytes; // the unchanged frame, or the expected inflated run
};

// Walks `block` and checks it consists of exactly `expected`, in order.
void expect_pieces(std::string_view block, const std::vector<Piece>& expected) {
  std::string_view cursor = block;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const char* begin = cursor.data();
    const auto frame = protocol::next_packed_frame(cursor);
    ASSERT_TRUE(frame.has_value());
    if (expected[i].container) {
      ASSERT_EQ(frame->message_type, 9230);
      EXPECT_EQ(inflate_all(frame->payload), expected[i].bytes);
    } else {
      EXPECT_EQ(std::string_view(begin, frame->payload.size() + 4), expected[i].bytes);
    }
  }
  EXPECT_TRUE(cursor.empty()) << cursor.size() << " bytes left";
}

TEST(PackContainers, FormsAndSplitsRuns) {
  const std::string r300 = frame_of_size(201, 300);
  const std::string end202 = frame_of_size(202, 4);
  const std::string chat = frame_of_size(205, 300);
  const std::string big201 = frame_of_size(201, 1200);
  struct Case {
    const char* what;
    std::string block;
    std::size_t limit;
    std::size_t threshold;
    std::optional<std::vector<Piece>> expected; // none: nothing compressed
    std::string tail = {};                      // stray bytes expected after the pieces
  };
  const Case cases[] = {
      {"five results and an end split at the limit", r300 + r300 + r300 + r300 + r300 + end202,
       1000, 600, std::vector<Piece>{{true, r300 + r300 + r300}, {true, r300 + r300 + end202}}},
      {"a foreign frame splits the run and goes out unchanged", r300 + r300 + chat + r300 + r300,
       1000, 600, std::vector<Piece>{{true, r300 + r300}, {false, chat}, {true, r300 + r300}}},
      {"a run below the threshold stays unchanged beside a packed one",
       r300 + chat + r300 + r300 + r300, 1000, 600,
       std::vector<Piece>{{false, r300}, {false, chat}, {true, r300 + r300 + r300}}},
      {"a result frame larger than the limit is copied and ends the run",
       r300 + r300 + big201 + r300 + r300, 1000, 600,
       std::vector<Piece>{{true, r300 + r300}, {false, big201}, {true, r300 + r300}}},
      {"each packable type joins a run",
       frame_of_size(212, 200) + frame_of_size(213, 200) + frame_of_size(9275, 200) +
           frame_of_size(202, 200),
       1000, 600,
       std::vector<Piece>{{true, frame_of_size(212, 200) + frame_of_size(213, 200) +
                                     frame_of_size(9275, 200) + frame_of_size(202, 200)}}},
      {"a tail is kept at the end", r300 + r300 + r300 + std::string("\x05\x00\xc9", 3), 1000, 600,
       std::vector<Piece>{{true, r300 + r300 + r300}}, std::string("\x05\x00\xc9", 3)},
      {"no packable frames", chat + chat + chat, 1000, 100, std::nullopt},
      {"every run below the threshold", r300 + chat + r300, 1000, 600, std::nullopt},
      {"incompressible results are sent unchanged",
       noise_frame(201, 400, 1) + noise_frame(201, 400, 2), 1000, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> packed = pack_containers(c.block, c.limit, c.threshold);
    ASSERT_EQ(packed.has_value(), c.expected.has_value());
    if (packed) {
      ASSERT_GE(packed->size(), c.tail.size());
      const std::size_t body = packed->size() - c.tail.size();
      EXPECT_EQ(packed->substr(body), c.tail);
      expect_pieces(std::string_view(*packed).substr(0, body), *c.expected);
    }
  }
}

TEST(CompressRun, KeepsTheRunUnlessTheContainerIsStrictlySmaller) {
  const std::string run = frame_of_size(201, 700);
  const std::size_t stream_size = zlib_of(run).size();
  struct Case {
    const char* what;
    std::size_t limit;
    std::size_t threshold;
    bool compresses;
  };
  const Case cases[] = {
      {"compressible, at the threshold", 1000, 700, true},
      {"one byte below the threshold", 1000, 701, false},
      {"stream exactly at the limit", stream_size, 700, true},
      {"stream one byte over the limit", stream_size - 1, 700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "x";
    EXPECT_EQ(compress_run(run, c.limit, c.threshold, out), c.compresses);
    if (c.compresses) {
      EXPECT_EQ(out.size(), 1 + 4 + stream_size);
      EXPECT_EQ(inflate_all(std::string_view(out).substr(5)), run);
    } else {
      EXPECT_EQ(out, "x" + run);
    }
  }
  std::string out;
  EXPECT_FALSE(compress_run("", 1000, 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(UnpackContainer, AcceptsWholeFramesWithinTheLimit) {
  const std::string inner = frame_of_size(201, 300) + frame_of_size(202, 4);
  const auto frames = unpack_container(zlib_of(inner), inner.size());
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].message_type, 201);
  EXPECT_EQ((*frames)[0].payload.view(), std::string_view(inner).substr(4, 296));
  EXPECT_EQ((*frames)[1].message_type, 202);
  EXPECT_TRUE((*frames)[1].payload.empty());

  const auto empty = unpack_container(zlib_of(""), 100);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(UnpackContainer, Rejections) {
  const std::string inner = frame_of_size(201, 300);
  const std::string good = zlib_of(inner);
  struct Case {
    const char* what;
    std::string payload;
    std::size_t max_output;
    ContainerRejection rejection;
  };
  const Case cases[] = {
      {"one byte over the limit", good, inner.size() - 1, ContainerRejection::TooLarge},
      {"a huge expansion stops at the limit", zlib_of(std::string(1 << 20, 'z')), 65535,
       ContainerRejection::TooLarge},
      {"not zlib", "hello world", 1000, ContainerRejection::Corrupt},
      {"truncated stream", good.substr(0, good.size() - 3), 1000, ContainerRejection::Corrupt},
      {"bytes after the stream", good + "!", 1000, ContainerRejection::Corrupt},
      {"empty payload", "", 1000, ContainerRejection::Corrupt},
      {"an inner frame cut short", zlib_of(inner.substr(0, 200)), 1000,
       ContainerRejection::Partial},
      {"stray header bytes", zlib_of(inner + "\x01\x00"), 1000, ContainerRejection::Partial},
      {"a container inside", zlib_of(inner + frame_of_size(9230, 10)), 1000,
       ContainerRejection::Nested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = unpack_container(c.payload, c.max_output);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.rejection);
  }
}

TEST(UnpackContainer, ReadsWhatPackingWrote) {
  std::string block;
  for (int i = 0; i < 6; ++i) {
    block += frame_of_size(201, 250 + i);
  }
  const auto packed = pack_containers(block, 1000, 100);
  ASSERT_TRUE(packed.has_value());
  std::string rebuilt;
  std::string_view cursor = *packed;
  while (const auto container = protocol::next_packed_frame(cursor)) {
    ASSERT_EQ(container->message_type, 9230);
    const auto frames = unpack_container(container->payload, 1000);
    ASSERT_TRUE(frames.has_value());
    for (const protocol::Frame& f : *frames) {
      rebuilt += frame_of_size(f.message_type, f.payload.size() + 4);
    }
  }
  EXPECT_TRUE(cursor.empty());
  EXPECT_EQ(rebuilt, block);
}

TEST(ContainerRejection, ReasonWords) {
  EXPECT_EQ(error_text(ContainerRejection::Corrupt), "corrupt");
  EXPECT_EQ(error_text(ContainerRejection::TooLarge), "too-large");
  EXPECT_EQ(error_text(ContainerRejection::Partial), "partial");
  EXPECT_EQ(error_text(ContainerRejection::Nested), "nested");
  EXPECT_EQ(error_text(ContainerRejection::Worker), "worker");
}

} // namespace
} // namespace kestrum
