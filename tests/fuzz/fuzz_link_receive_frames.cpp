// Fuzzes the frame stage of a link's receive loop: the frames a peer sends, bundles
// unpacked in front of what is queued, the text of a CP932 link re-coded to UTF-8, and
// the count of the peer's sync against its budget. The first input byte sets the link
// (bit 0: CP932), whether bundle contents are compressed here (bit 1: the content is a
// walk of frames whose 8016s are compressed in turn, so nesting is reached) and the sync
// budget (bits 2-7: frames allowed, times 4 bytes each plus 64); the rest is a stream of
// frames, each a big-endian header and its payload. Checks:
//   - no bundle is ever served: what a bundle holds is unpacked or refused;
//   - a bundle's first frame is served before what an earlier bundle left (when it holds
//     no bundle itself), and every inner payload is within the frame limit;
//   - a CP932 link's payload comes out as valid UTF-8; one of ASCII bytes, and every
//     payload of a UTF-8 link, comes out unchanged with its type;
//   - the budget counts every frame served and, once passed, stays passed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "core/diagnostic_line.hpp"
#include "encoding/utf8.hpp"
#include "links/frames/compressed_bundle.hpp"
#include "links/inbound/inbound_frame_stage.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;
using kestrum::fuzz::compressed;

using kestrum::LinkFrame;

constexpr std::uint16_t kBundle = 8016;
constexpr std::size_t kFrameLimit = 2048;

struct RawFrame {
  std::uint16_t type = 0;
  std::string payload;
};

// The frames of `bytes` (big-endian headers); a cut last frame is dropped.
std::vector<RawFrame> walk(std::string_view bytes) {
  std::vector<RawFrame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const std::size_t length = (std::size_t{byte(0)} << 8) | byte(1);
    const auto type = static_cast<std::uint16_t>((byte(2) << 8) | byte(3));
    if (bytes.size() - at - 4 < length) {
      break;
    }
    frames.push_back({type, std::string(bytes.substr(at + 4, length))});
    at += 4 + length;
  }
  return frames;
}

std::string header(std::uint16_t type, std::size_t length) {
  return {static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF),
          static_cast<char>(type >> 8), static_cast<char>(type & 0xFF)};
}

// A bundle payload of `content`, whose inner bundles are packed the same way first.
std::string packed(std::string_view content, int depth) {
  if (depth > 3) {
    return compressed(content);
  }
  std::string inner;
  for (RawFrame& frame : walk(content)) {
    if (frame.type == kBundle) {
      frame.payload = packed(frame.payload, depth + 1);
    }
    if (frame.payload.size() > 0xFFFF) {
      continue;
    }
    inner += header(frame.type, frame.payload.size()) + frame.payload;
  }
  return compressed(inner);
}

bool ascii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kestrum::ScopedDiagnosticSink quiet{[](std::string_view) {}};
  if (size < 1) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  const bool utf8 = (flags & 1U) == 0;
  const bool pack_here = (flags & 2U) != 0;
  const std::uint64_t max_frames = flags >> 2U;
  kestrum::SyncAllowance allowance(max_frames, max_frames * 4 + 64);
  kestrum::PendingLinkFrames pending(kFrameLimit);
  bool passed = false;
  std::uint64_t served = 0;

  const auto serve = [&](LinkFrame frame) {
    check(frame.message_type != kBundle);
    const std::string before(frame.payload.view());
    const std::uint16_t type = frame.message_type;
    LinkFrame text = kestrum::transcode_frame_from_link(std::move(frame), utf8);
    check(text.message_type == type);
    if (utf8 || ascii(before)) {
      check(text.payload.view() == before);
    } else {
      check(kestrum::encoding::is_valid_utf8(text.payload.view()));
    }
    ++served;
    const bool within = allowance.count(text.payload.view().size());
    check(!(passed && within));
    passed = passed || !within;
    check(allowance.frames() == served);
  };

  for (RawFrame& raw : walk({reinterpret_cast<const char*>(data) + 1, size - 1})) {
    if (raw.type != kBundle) {
      if (raw.payload.size() <= kFrameLimit) {
        serve(kestrum::make_link_frame(raw.type, kestrum::protocol::SharedBytes::copy_of(raw.payload)).value());
      }
      continue;
    }
    const std::string payload = pack_here ? packed(raw.payload, 1) : raw.payload;
    auto bundle = kestrum::make_link_frame(kBundle, kestrum::protocol::SharedBytes::copy_of(payload));
    if (!bundle) {
      continue;
    }
    const std::size_t queued = pending.size();
    auto expected = kestrum::decode_compressed_bundle(payload, kFrameLimit);
    pending.unpack(*bundle);
    const bool flat = expected && !expected->empty() &&
                      std::ranges::none_of(*expected, [](const LinkFrame& f) { return f.message_type == kBundle; });
    if (flat) {
      check(pending.size() == queued + expected->size());
    }
    // Serve half of what is queued, so later bundles go in front of leftovers.
    bool first = true;
    for (std::size_t n = (pending.size() + 1) / 2; n > 0; --n) {
      std::optional<LinkFrame> next = pending.take();
      check(next.has_value());
      check(next->payload.view().size() <= kFrameLimit);
      if (flat && first) {
        check(next->message_type == expected->front().message_type);
        check(next->payload.view() == expected->front().payload.view());
      }
      first = false;
      serve(std::move(*next));
    }
  }
  while (std::optional<LinkFrame> next = pending.take()) {
    serve(std::move(*next));
  }
  check(pending.empty());
  return 0;
}
