#include "links/frames/compressed_bundle.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/diagnostic_line.hpp"
#include "support/wire_frames.hpp"

namespace kestrum {
namespace {

// `content` as a zlib stream, or as raw deflate data without the zlib header.
std::string deflated(std::string_view content, bool zlib_header = true) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, zlib_header ? 15 : -15, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// One inner frame: big-endian length and type, then the payload.
std::string inner(std::uint16_t type, std::string_view payload) {
  return test_frames::link_frame_bytes(type, payload);
}

struct Unpacked {
  std::optional<std::vector<std::pair<std::uint16_t, std::string>>> frames;
  std::vector<std::string> lines;
};

Unpacked unpack(std::string_view compressed, std::size_t limit = 4096) {
  Unpacked result;
  const ScopedDiagnosticSink sink([&](std::string_view line) { result.lines.emplace_back(line); });
  const auto frames = decode_compressed_bundle(compressed, limit);
  if (frames) {
    result.frames.emplace();
    for (const LinkFrame& frame : *frames) {
      result.frames->emplace_back(frame.message_type, std::string(frame.payload.view()));
    }
  }
  return result;
}

using FramePairs = std::vector<std::pair<std::uint16_t, std::string>>;
const std::string kInnerLengthLine = "KESTRUM_LINK_COMPRESSED_DEGRADED invalid-inner-length\n";

TEST(CompressedBundle, UnpacksInnerFramesInOrder) {
  const std::string two = inner(8013, "alice x") + inner(205, "bob hello");
  struct Case {
    const char* name;
    std::string content;
    std::size_t limit;
    FramePairs frames;
    bool line;
  };
  const std::vector<Case> cases = {
      {"two frames", two, 4096, {{8013, "alice x"}, {205, "bob hello"}}, false},
      {"three stray bytes after them", two + "abc", 4096, {{8013, "alice x"}, {205, "bob hello"}},
       false},
      {"a length past the end keeps the frames before it",
       two + std::string("\x00\x09\x00\xcd" "short", 9), 4096,
       {{8013, "alice x"}, {205, "bob hello"}}, true},
      {"a frame over the limit stops the walk though it is all there",
       inner(214, "1 2 3 4") + inner(205, "bob hello") + inner(214, "x"), 8, {{214, "1 2 3 4"}}, true},
      {"an empty frame", inner(8001, ""), 4096, {{8001, ""}}, false},
      {"empty content", "", 4096, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Unpacked got = unpack(deflated(c.content), c.limit);
    ASSERT_TRUE(got.frames.has_value());
    EXPECT_EQ(*got.frames, c.frames);
    EXPECT_EQ(got.lines, c.line ? std::vector<std::string>{kInnerLengthLine}
                                : std::vector<std::string>{});
  }
}

TEST(CompressedBundle, RefusesWhatDoesNotInflateWithinTheLimit) {
  // 4092 bytes of content: one frame whose payload takes all but its header.
  const std::string largest = inner(8013, std::string(4088, 'a'));
  ASSERT_EQ(largest.size(), 4092U);
  const Unpacked fits = unpack(deflated(largest), 4096);
  ASSERT_TRUE(fits.frames.has_value());
  EXPECT_EQ(fits.frames->size(), 1U);
  EXPECT_EQ(unpack(deflated(largest + "a"), 4096).frames, std::nullopt) << "4093 bytes";
  // A stream that would inflate far beyond the limit stops at it.
  EXPECT_EQ(unpack(deflated(std::string(1 << 20, 'z'))).frames, std::nullopt);

  const std::string stream = deflated(inner(205, "bob hello"));
  std::string bad_check = stream;
  bad_check.back() = static_cast<char>(bad_check.back() ^ 1);
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"raw deflate without the zlib header", deflated(inner(205, "bob hello"), false)},
      {"a stream cut short", stream.substr(0, stream.size() - 3)},
      {"a bad check value", bad_check},
      {"not compressed at all", inner(205, "bob hello")},
      {"nothing", ""},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    const Unpacked got = unpack(bytes);
    EXPECT_EQ(got.frames, std::nullopt);
    EXPECT_TRUE(got.lines.empty());
  }
}

} // namespace
} // namespace kestrum
