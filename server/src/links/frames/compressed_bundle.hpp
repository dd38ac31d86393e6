#pragma once

// Compressed link bundles (8016): several link messages packed into one zlib stream.
//
// Payload grammar:
//
//   8016 payload = zlib stream (RFC 1950: header, deflate data, Adler-32 check)
//   content      = *inner                ; the stream's output, shorter than 4093 bytes
//   inner        = length type payload   ; u16 words big-endian whatever the link's
//                                        ; header byte order; no gaps between frames
//
// Inflating stops at 4093 output bytes: a bundle never makes this side hold more than
// that, whatever its compressed form claims. The initial sync's sender packs its
// frames with encode_compressed_bundle. Pure and thread-safe.
//
// Diagnostic line: "KESTRUM_LINK_COMPRESSED_DEGRADED invalid-inner-length" once, when an
// inner frame's length is above the payload limit or runs past the content's end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links/frames/link_frame.hpp"

namespace kestrum {

// The most content bytes a bundle may unpack to, plus one: content of this size or more
// is refused.
inline constexpr std::size_t kBundleContentLimit = 4093;

// The inner frames of a bundle, in order (their payloads share one buffer of the
// content). None when the stream does not inflate (bad header, data or check, a raw
// deflate stream without the zlib header, a stream cut short) or its content reaches
// kBundleContentLimit. An inner frame longer than `max_payload` or running past the end
// stops the walk with the line above; the frames before it are kept. One to three bytes
// left at the end are ignored without a line; empty content gives an empty list.
[[nodiscard]] std::optional<std::vector<LinkFrame>>
decode_compressed_bundle(std::string_view compressed, std::size_t max_payload);

// The 8016 payload packing `content` (whole inner frames, big-endian words) at zlib
// level 9; none when zlib fails. The caller keeps the content below
// kBundleContentLimit.
[[nodiscard]] std::optional<std::string> encode_compressed_bundle(std::string_view content);

} // namespace kestrum
