#include "protocol/frames/frame.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kestrum::protocol {

namespace {

// Smallest receive block the decoder allocates (unless max_buffered_bytes is smaller):
// large enough that a typical socket read of small frames lands in one block, small
// enough to come from the allocator's per-thread cache. Larger reads get a block twice
// their size.
constexpr std::size_t kMinBlockSize = 1024;

// Blocks of kMinBlockSize that idle decoders gave up with no frame referring to them,
// for the next decoder on the same thread that needs a block of that size. Only this
// thread holds them, so nothing else reads or writes their bytes.
struct SpareBlocks {
  static constexpr std::size_t kCapacity = 32;
  std::array<std::shared_ptr<std::string>, kCapacity> blocks;
  std::size_t count = 0;
};
thread_local SpareBlocks spare_blocks;

[[nodiscard]] std::uint16_t read_u16_le(const char* at) noexcept {
  const auto lo = static_cast<unsigned char>(at[0]);
  const auto hi = static_cast<unsigned char>(at[1]);
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

void write_u16_le(char* at, std::uint16_t value) noexcept {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
}

} // namespace

// --- FrameCodecError ----------------------------------------------------------------

FrameCodecError FrameCodecError::max_payload_exceeds_wire_limit(std::size_t max_payload) {
  return {.kind = Kind::MaxPayloadExceedsWireLimit, .max_payload = max_payload};
}

FrameCodecError FrameCodecError::max_buffered_bytes_too_small(std::size_t max_buffered_bytes,
                                                              std::size_t required) {
  return {.kind = Kind::MaxBufferedBytesTooSmall,
          .max_buffered_bytes = max_buffered_bytes,
          .required = required};
}

FrameCodecError FrameCodecError::buffer_capacity_exceeded(std::size_t buffered,
                                                          std::size_t incoming,
                                                          std::size_t max_buffered_bytes) {
  return {.kind = Kind::BufferCapacityExceeded,
          .max_buffered_bytes = max_buffered_bytes,
          .buffered = buffered,
          .incoming = incoming};
}

FrameCodecError FrameCodecError::payload_too_large(std::size_t payload_length,
                                                   std::size_t max_payload) {
  return {
      .kind = Kind::PayloadTooLarge, .max_payload = max_payload, .payload_length = payload_length};
}

FrameCodecError FrameCodecError::decoder_failed() {
  return FrameCodecError{};
}

std::string error_text(const FrameCodecError& e) {
  using Kind = FrameCodecError::Kind;
  switch (e.kind) {
  case Kind::MaxPayloadExceedsWireLimit:
    return fmt::format("max payload {} exceeds the u16 wire limit", e.max_payload);
  case Kind::MaxBufferedBytesTooSmall:
    return fmt::format("max buffered bytes {} is smaller than required minimum {}",
                       e.max_buffered_bytes, e.required);
  case Kind::BufferCapacityExceeded:
    return fmt::format("buffer capacity {} exceeded by {} buffered and {} incoming bytes",
                       e.max_buffered_bytes, e.buffered, e.incoming);
  case Kind::PayloadTooLarge:
    return fmt::format("payload length {} exceeds configured maximum {}", e.payload_length,
                       e.max_payload);
  case Kind::DecoderFailed:
    return "decoder is in a terminal failed state";
  }
  return "unknown frame codec error";
}

std::string error_debug(const FrameCodecError& e) {
  using Kind = FrameCodecError::Kind;
  switch (e.kind) {
  case Kind::MaxPayloadExceedsWireLimit:
    return fmt::format("MaxPayloadExceedsWireLimit {{ max_payload: {} }}", e.max_payload);
  case Kind::MaxBufferedBytesTooSmall:
    return fmt::format("MaxBufferedBytesTooSmall {{ max_buffered_bytes: {}, required: {} }}",
                       e.max_buffered_bytes, e.required);
  case Kind::BufferCapacityExceeded:
    return fmt::format(
        "BufferCapacityExceeded {{ buffered: {}, incoming: {}, max_buffered_bytes: {} }}",
        e.buffered, e.incoming, e.max_buffered_bytes);
  case Kind::PayloadTooLarge:
    return fmt::format("PayloadTooLarge {{ payload_length: {}, max_payload: {} }}",
                       e.payload_length, e.max_payload);
  case Kind::DecoderFailed:
    return "DecoderFailed";
  }
  return "Unknown";
}

// --- FrameDecoder -------------------------------------------------------------------

std::expected<FrameDecoder, FrameCodecError> FrameDecoder::create(FrameLimits limits) {
  if (limits.max_payload > kWireMaxPayload) {
    return std::unexpected(FrameCodecError::max_payload_exceeds_wire_limit(limits.max_payload));
  }
  const std::size_t required = limits.max_payload + kFrameHeaderSize;
  if (limits.max_buffered_bytes < required) {
    return std::unexpected(
        FrameCodecError::max_buffered_bytes_too_small(limits.max_buffered_bytes, required));
  }
  return FrameDecoder(limits);
}

FrameDecoder::FrameDecoder(FrameDecoder&& other) noexcept
    : limits_(other.limits_), block_(std::move(other.block_)),
      begin_(std::exchange(other.begin_, 0)), end_(std::exchange(other.end_, 0)),
      failed_(std::exchange(other.failed_, false)) {}

FrameDecoder& FrameDecoder::operator=(FrameDecoder&& other) noexcept {
  if (this != &other) {
    limits_ = other.limits_;
    block_ = std::move(other.block_);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    failed_ = std::exchange(other.failed_, false);
  }
  return *this;
}

void FrameDecoder::fail() noexcept {
  failed_ = true;
  block_.reset();
  begin_ = 0;
  end_ = 0;
}

std::expected<void, FrameCodecError> FrameDecoder::feed(std::string_view bytes) {
  if (failed_) {
    return std::unexpected(FrameCodecError::decoder_failed());
  }
  const std::size_t held = buffered();
  const std::size_t incoming = bytes.size();
  // held <= max_buffered_bytes always holds, so this cannot wrap.
  if (incoming > limits_.max_buffered_bytes - held) {
    fail();
    return std::unexpected(
        FrameCodecError::buffer_capacity_exceeded(held, incoming, limits_.max_buffered_bytes));
  }
  if (incoming == 0) {
    return {};
  }
  make_room(incoming);
  std::memcpy(block_->data() + end_, bytes.data(), incoming);
  end_ += incoming;
  return {};
}

std::expected<void, FrameCodecError> FrameDecoder::feed_owned(std::string bytes) {
  if (failed_ || buffered() != 0 || bytes.empty()) {
    return feed(bytes);
  }
  if (bytes.size() > limits_.max_buffered_bytes) {
    fail();
    return std::unexpected(
        FrameCodecError::buffer_capacity_exceeded(0, bytes.size(), limits_.max_buffered_bytes));
  }
  // Frames cut from the block before keep it alive on their own; the decoder lets it go.
  end_ = bytes.size();
  begin_ = 0;
  block_ = std::make_shared<std::string>(std::move(bytes));
  return {};
}

// Makes room for `incoming` more bytes after end_. Bytes that a live frame can see are
// never moved or overwritten: a block still shared with frames is only written past
// end_, and is otherwise replaced by a new block holding just the unconsumed tail.
void FrameDecoder::make_room(std::size_t incoming) {
  const std::size_t live = buffered();
  if (block_ && block_.use_count() == 1) {
    // No frame refers to this block any more; the acquire fence orders our writes after
    // the reads of any thread that dropped the last frame slice of it.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (live == 0 || end_ + incoming > block_->size()) {
      if (live + incoming <= block_->size()) {
        std::memmove(block_->data(), block_->data() + begin_, live);
        begin_ = 0;
        end_ = live;
        return;
      }
    }
  }
  if (block_ && end_ + incoming <= block_->size()) {
    return;
  }

  // A new block. It grows geometrically (twice what is needed now, bounded by the
  // limit) so that a peer trickling a large frame in tiny chunks costs linear copying,
  // not quadratic. feed() has checked that `needed` is within max_buffered_bytes.
  const std::size_t needed = live + incoming;
  const std::size_t limit = limits_.max_buffered_bytes;
  std::size_t size = needed > limit / 2 ? limit : std::max(kMinBlockSize, needed * 2);
  size = std::clamp(size, needed, limit);

  std::shared_ptr<std::string> block;
  if (SpareBlocks& spare = spare_blocks; size == kMinBlockSize && spare.count != 0) {
    block = std::move(spare.blocks[--spare.count]);
  } else {
    block = std::make_shared<std::string>();
    // The free part of the block is written by feed() before anyone reads it. (The size
    // is returned as captured: g++ 12 may hand the operation the capacity instead.)
    block->resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  }
  if (live != 0) {
    std::memcpy(block->data(), unconsumed(), live);
  }
  block_ = std::move(block);
  begin_ = 0;
  end_ = live;
}

void FrameDecoder::release_if_empty() noexcept {
  if (begin_ != end_) {
    return;
  }
  SpareBlocks& spare = spare_blocks;
  if (block_ && block_.use_count() == 1 && block_->size() == kMinBlockSize &&
      spare.count < SpareBlocks::kCapacity) {
    // As in make_room: our later writes come after the reads of the thread that dropped
    // the last frame slice of the block.
    std::atomic_thread_fence(std::memory_order_acquire);
    spare.blocks[spare.count++] = std::move(block_);
  }
  block_.reset();
  begin_ = 0;
  end_ = 0;
}

std::expected<std::optional<Frame>, FrameCodecError> FrameDecoder::decode() {
  if (failed_) {
    return std::unexpected(FrameCodecError::decoder_failed());
  }
  const std::size_t live = buffered();
  if (live < kFrameHeaderSize) {
    return std::nullopt;
  }
  const char* head = unconsumed();
  const std::size_t length = read_u16_le(head);
  // Checked on the header alone, so an oversized frame fails before its payload arrives.
  if (length > limits_.max_payload) {
    fail();
    return std::unexpected(FrameCodecError::payload_too_large(length, limits_.max_payload));
  }
  if (live < length + kFrameHeaderSize) {
    return std::nullopt;
  }
  Frame frame;
  frame.message_type = read_u16_le(head + 2);
  if (length != 0) {
    frame.payload =
        SharedBytes::view_into(block_, std::string_view(head + kFrameHeaderSize, length));
  }
  begin_ += length + kFrameHeaderSize;
  return frame;
}

std::optional<std::uint16_t> FrameDecoder::peek_message_type() const noexcept {
  if (failed_ || buffered() < kFrameHeaderSize) {
    return std::nullopt;
  }
  const char* head = unconsumed();
  const std::size_t length = read_u16_le(head);
  if (length > limits_.max_payload || buffered() < length + kFrameHeaderSize) {
    return std::nullopt;
  }
  return read_u16_le(head + 2);
}

// --- Encoding and packed slices -----------------------------------------------------

std::expected<SharedBytes, FrameCodecError>
encode_frame(std::uint16_t message_type, std::string_view payload, std::size_t max_payload) {
  if (max_payload > kWireMaxPayload) {
    return std::unexpected(FrameCodecError::max_payload_exceeds_wire_limit(max_payload));
  }
  const std::size_t length = payload.size();
  if (length > max_payload) {
    return std::unexpected(FrameCodecError::payload_too_large(length, max_payload));
  }
  return SharedBytes::build(length + kFrameHeaderSize, [&](char* out) {
    write_u16_le(out, static_cast<std::uint16_t>(length));
    write_u16_le(out + 2, message_type);
    if (length != 0) {
      std::memcpy(out + kFrameHeaderSize, payload.data(), length);
    }
  });
}

std::expected<SharedBytes, FrameCodecError>
encode_frame_of_parts(std::uint16_t message_type, std::initializer_list<std::string_view> parts,
                      std::size_t max_payload) {
  if (max_payload > kWireMaxPayload) {
    return std::unexpected(FrameCodecError::max_payload_exceeds_wire_limit(max_payload));
  }
  std::size_t length = 0;
  for (const std::string_view part : parts) {
    length += part.size();
  }
  if (length > max_payload) {
    return std::unexpected(FrameCodecError::payload_too_large(length, max_payload));
  }
  return SharedBytes::build(length + kFrameHeaderSize, [&](char* out) {
    write_u16_le(out, static_cast<std::uint16_t>(length));
    write_u16_le(out + 2, message_type);
    char* cursor = out + kFrameHeaderSize;
    for (const std::string_view part : parts) {
      if (!part.empty()) {
        std::memcpy(cursor, part.data(), part.size());
        cursor += part.size();
      }
    }
  });
}

std::expected<SharedBytes, FrameCodecError> encode_frame(const Frame& frame,
                                                         std::size_t max_payload) {
  return encode_frame(frame.message_type, frame.payload.view(), max_payload);
}

SharedBytes encode_empty_frame(std::uint16_t message_type) {
  return SharedBytes::build(kFrameHeaderSize, [message_type](char* out) {
    write_u16_le(out, 0);
    write_u16_le(out + 2, message_type);
  });
}

std::optional<PackedFrame> next_packed_frame(std::string_view& cursor) noexcept {
  if (cursor.size() < kFrameHeaderSize) {
    return std::nullopt;
  }
  const std::size_t length = read_u16_le(cursor.data());
  if (cursor.size() - kFrameHeaderSize < length) {
    return std::nullopt;
  }
  PackedFrame frame{read_u16_le(cursor.data() + 2), cursor.substr(kFrameHeaderSize, length)};
  cursor.remove_prefix(length + kFrameHeaderSize);
  return frame;
}

std::optional<std::uint16_t> last_packed_frame_type(std::string_view packed) noexcept {
  std::optional<std::uint16_t> last;
  while (auto frame = next_packed_frame(packed)) {
    last = frame->message_type;
  }
  if (!packed.empty()) {
    return std::nullopt;
  }
  return last;
}

} // namespace kestrum::protocol
