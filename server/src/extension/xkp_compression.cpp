#include "extension/xkp_compression.hpp"

#include <algorithm>
#include <limits>

#include <zlib.h>

namespace kestrum {
namespace {

using protocol::kFrameHeaderSize;
using protocol::kWireMaxPayload;
using protocol::MessageType;
using protocol::wire;

constexpr int kCompressionLevel = 6;

void append_u16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// One zlib stream of `input` at level 6, or none when deflate fails.
std::optional<std::string> deflate_run(std::string_view input) {
  z_stream stream{};
  if (deflateInit(&stream, kCompressionLevel) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(input.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    return std::nullopt;
  }
  out.resize(produced);
  return out;
}

} // namespace

bool is_packable_type(std::uint16_t message_type) noexcept {
  return message_type == wire(MessageType::SearchResult) ||
         message_type == wire(MessageType::SearchEnd) ||
         message_type == wire(MessageType::BrowseResult) ||
         message_type == wire(MessageType::BrowseEnd) ||
         message_type == wire(MessageType::XkpHashLine);
}

bool compress_run(std::string_view run, std::size_t limit, std::size_t threshold,
                  std::string& output) {
  if (run.empty()) {
    return false;
  }
  if (run.size() >= threshold) {
    const std::optional<std::string> stream = deflate_run(run);
    // The container's length field is 16 bits wide: a stream over 65535 bytes cannot be
    // framed even when the session's limit would allow it.
    if (stream && stream->size() <= limit && stream->size() <= kWireMaxPayload &&
        stream->size() + kFrameHeaderSize < run.size()) {
      append_u16(output, stream->size());
      append_u16(output, wire(MessageType::XkpContainer));
      output.append(*stream);
      return true;
    }
  }
  output.append(run);
  return false;
}

std::optional<std::string> pack_containers(std::string_view block, std::size_t limit,
                                           std::size_t threshold) {
  std::string output;
  output.reserve(block.size());
  bool compressed = false;
  std::string_view cursor = block;
  const char* run_begin = cursor.data();
  std::size_t run_length = 0;
  auto close_run = [&] {
    compressed = compress_run(std::string_view(run_begin, run_length), limit, threshold, output) ||
                 compressed;
    run_length = 0;
  };
  while (true) {
    const char* frame_begin = cursor.data();
    const std::optional<protocol::PackedFrame> frame = protocol::next_packed_frame(cursor);
    if (!frame) {
      break;
    }
    const std::size_t size = frame->payload.size() + kFrameHeaderSize;
    if (is_packable_type(frame->message_type) && size <= limit) {
      if (run_length + size > limit) {
        close_run();
      }
      if (run_length == 0) {
        run_begin = frame_begin;
      }
      run_length += size;
    } else {
      close_run();
      output.append(frame_begin, size);
    }
  }
  close_run();
  output.append(cursor);
  if (!compressed) {
    return std::nullopt;
  }
  return output;
}

std::string error_text(ContainerRejection rejection) {
  switch (rejection) {
  case ContainerRejection::Corrupt:
    return "corrupt";
  case ContainerRejection::TooLarge:
    return "too-large";
  case ContainerRejection::Partial:
    return "partial";
  case ContainerRejection::Nested:
    return "nested";
  case ContainerRejection::Worker:
    return "worker";
  }
  return "corrupt";
}

std::string error_debug(ContainerRejection rejection) {
  switch (rejection) {
  case ContainerRejection::Corrupt:
    return "Corrupt";
  case ContainerRejection::TooLarge:
    return "TooLarge";
  case ContainerRejection::Partial:
    return "Partial";
  case ContainerRejection::Nested:
    return "Nested";
  case ContainerRejection::Worker:
    return "Worker";
  }
  return "Corrupt";
}

std::expected<std::vector<protocol::Frame>, ContainerRejection>
unpack_container(std::string_view payload, std::size_t max_output) {
  // zlib counts in 32-bit units; payloads are at most 65535 bytes, and an output bound
  // beyond that range is clamped (a frame block that large cannot come from one client
  // frame anyway).
  const std::size_t capacity =
      std::min<std::size_t>(max_output, std::numeric_limits<uInt>::max() - 1) + 1;
  std::string inflated(capacity, '\0');
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    return std::unexpected(ContainerRejection::Corrupt);
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream.avail_in = static_cast<uInt>(payload.size());
  stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
  stream.avail_out = static_cast<uInt>(capacity);
  const int result = inflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  const std::size_t unread = stream.avail_in;
  inflateEnd(&stream);
  if (produced > max_output) {
    return std::unexpected(ContainerRejection::TooLarge);
  }
  if (result != Z_STREAM_END || unread != 0) {
    return std::unexpected(ContainerRejection::Corrupt);
  }
  inflated.resize(produced);
  const protocol::SharedBytes all = protocol::SharedBytes::freeze(std::move(inflated));
  std::vector<protocol::Frame> frames;
  std::string_view cursor = all.view();
  while (const std::optional<protocol::PackedFrame> inner = protocol::next_packed_frame(cursor)) {
    if (inner->message_type == wire(MessageType::XkpContainer)) {
      return std::unexpected(ContainerRejection::Nested);
    }
    frames.push_back(protocol::Frame{inner->message_type, all.slice_of(inner->payload)});
  }
  if (!cursor.empty()) {
    return std::unexpected(ContainerRejection::Partial);
  }
  return frames;
}

} // namespace kestrum
