// Fuzzes decode_compressed_bundle. The input is taken as a compressed payload as it is
// (first byte even) or, to reach the walk over inner frames, compressed first (first
// byte odd; the rest is the content). Checks:
//   - a bundle never unpacks to more than 4092 bytes of inner frames and headers;
//   - every inner payload is within the payload limit (the second byte);
//   - for content compressed here, a content of 4093 bytes or more gives nothing, and
//     a smaller one gives exactly the frames a plain walk over it finds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "core/diagnostic_line.hpp"
#include "links/frames/compressed_bundle.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;
using kestrum::fuzz::compressed;

// The frames of `content` walked by hand: big-endian words, stop at the first bad one.
std::vector<std::pair<std::uint16_t, std::string>> walk(std::string_view content, std::size_t limit) {
  std::vector<std::pair<std::uint16_t, std::string>> frames;
  std::size_t at = 0;
  const auto word = [&](std::size_t i) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(content[i])) << 8) |
           static_cast<unsigned char>(content[i + 1]);
  };
  while (content.size() - at >= 4) {
    const std::size_t length = word(at);
    if (length > limit || length > content.size() - at - 4) {
      break;
    }
    frames.emplace_back(static_cast<std::uint16_t>(word(at + 2)),
                        std::string(content.substr(at + 4, length)));
    at += 4 + length;
  }
  return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const kestrum::ScopedDiagnosticSink quiet([](std::string_view) {});
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t limit = static_cast<std::size_t>(data[1]) * 16;
  const bool compress_here = (data[0] & 1U) != 0;
  const std::string input = compress_here ? compressed(rest) : std::string(rest);
  const auto frames = kestrum::decode_compressed_bundle(input, limit);
  if (frames) {
    std::size_t total = 0;
    for (const auto& frame : *frames) {
      check(frame.payload.size() <= limit);
      total += 4 + frame.payload.size();
    }
    check(total < kestrum::kBundleContentLimit);
  }
  if (compress_here) {
    check(frames.has_value() == (rest.size() < kestrum::kBundleContentLimit));
    if (frames) {
      const auto expected = walk(rest, limit);
      check(frames->size() == expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        check((*frames)[i].message_type == expected[i].first);
        check((*frames)[i].payload.view() == expected[i].second);
      }
    }
  }
  return 0;
}
