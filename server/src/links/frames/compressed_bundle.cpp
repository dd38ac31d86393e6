/*
 * Unpacks and packs bundles of link messages with zlib. Decoding inflates the whole stream into
 * one bounded buffer, and only once zlib has reported the stream's end does it cut the content
 * into frames, which are slices of that buffer. Encoding compresses what the caller laid out and
 * checks neither its size nor its inner frames.
 */
#include "links/frames/compressed_bundle.hpp"

#include <algorithm>
#include <string>

#include <zlib.h>

#include "core/diagnostic_line.hpp"
#include "links/frames/wiped_bytes.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

namespace {

// Compressed input is handed to zlib this much at a time.
constexpr std::size_t kInputChunk = 32 * 1024;

// Needs at + 1 inside `bytes`; callers check that. The unsigned char casts keep bytes from 0x80 up
// from being sign-extended. Bytes 01 02 give 258.
std::size_t big_endian_word(std::string_view bytes, std::size_t at) noexcept {
  return (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) << 8) |
         static_cast<unsigned char>(bytes[at + 1]);
}

// The stream's whole output when it ends within the limit; none otherwise.
std::optional<std::string> inflate_bundle(std::string_view compressed) {
  std::string content(kBundleContentLimit, '\0');
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    return std::nullopt;
  }
  stream.next_out = reinterpret_cast<Bytef*>(content.data());
  stream.avail_out = static_cast<uInt>(content.size());
  int result = Z_OK;
  std::size_t offered = 0;
  // The loop ends on the stream's end, a zlib error, a full buffer or exhausted input. The check
  // after inflateEnd accepts only the first.
  while (result == Z_OK && stream.avail_out > 0) {
    if (stream.avail_in == 0) {
      if (offered == compressed.size()) {
        break; // the stream ended early
      }
      const std::size_t chunk = std::min(kInputChunk, compressed.size() - offered);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + offered));
      stream.avail_in = static_cast<uInt>(chunk);
      offered += chunk;
    }
    result = inflate(&stream, Z_NO_FLUSH);
  }
  const std::size_t produced = stream.total_out;
  inflateEnd(&stream);
  // Content of 4092 bytes passes; 4093 is refused even if the stream ended exactly there. Partial
  // output is wiped before it is released.
  if (result != Z_STREAM_END || produced >= kBundleContentLimit) {
    wipe_bytes(content);
    return std::nullopt;
  }
  content.resize(produced);
  return content;
}

} // namespace

std::optional<std::vector<LinkFrame>> decode_compressed_bundle(std::string_view compressed,
                                                               std::size_t max_payload) {
  auto content = inflate_bundle(compressed);
  if (!content) {
    return std::nullopt;
  }
  const protocol::SharedBytes all = freeze_wiped(std::move(*content));
  const std::string_view bytes = all.view();
  std::vector<LinkFrame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const std::size_t length = big_endian_word(bytes, at);
    const auto type = static_cast<std::uint16_t>(big_endian_word(bytes, at + 2));
    // The loop condition guarantees four bytes past `at`, so the subtraction cannot wrap. With 10
    // bytes of content, a first length of 6 fits exactly and ends the walk, while 7 stops it.
    if (length > max_payload || length > bytes.size() - at - 4) {
      DiagnosticLine("KESTRUM_LINK_COMPRESSED_DEGRADED invalid-inner-length").emit();
      break;
    }
    frames.push_back(LinkFrame{type, all.slice(at + 4, length)});
    at += 4 + length;
  }
  return frames;
}

std::optional<std::string> encode_compressed_bundle(std::string_view content) {
  // `length` goes in as the buffer's capacity, here zlib's worst case for this input, and comes
  // back as the size written, hence the resize below.
  uLongf length = compressBound(static_cast<uLong>(content.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

} // namespace kestrum
