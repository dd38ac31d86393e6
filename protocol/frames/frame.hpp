#pragma once

// OpenNap frames: cutting them out of a received byte stream, writing them back, and
// walking frames packed back to back inside one byte slice.
//
// Wire grammar (every connection, both directions; frames follow one another with
// nothing in between, on a stream and inside a packed slice alike):
//
//   frame   = length type payload
//   length  = u16 little-endian, the number of payload bytes (header not counted)
//   type    = u16 little-endian message type
//   payload = `length` bytes; no terminator, no padding
//
// The frame layer knows nothing of message meanings: any 16-bit type is accepted and
// passed on.
//
// Errors: FrameCodecError is a struct with a `kind` enum plus the numeric fields of
// that kind (fields that a kind does not use stay 0). error_text() gives the fixed
// display text, error_debug() the variant name with its fields in order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frames/message_type.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum::protocol {

// The most payload bytes a frame can carry: the width of the length field.
inline constexpr std::size_t kWireMaxPayload = 65535;
// Bytes of the frame header (length and type).
inline constexpr std::size_t kFrameHeaderSize = 4;

// One protocol message. Copying a Frame shares the payload bytes. A payload that came
// out of a FrameDecoder is a view into the decoder's receive storage (not a copy); it
// keeps that whole storage block alive and never changes. Code that keeps a small part
// of a payload for long (beyond handling and sending) should copy it rather than pin
// the block.
struct Frame {
  std::uint16_t message_type = 0;
  SharedBytes payload;

  [[nodiscard]] bool is(MessageType type) const noexcept { return message_type == wire(type); }
  // The whole payload of a frame of that type; none for another type.
  [[nodiscard]] std::optional<std::string_view> payload_if(MessageType type) const noexcept {
    if (!is(type)) {
      return std::nullopt;
    }
    return payload.view();
  }
};

struct FrameCodecError {
  enum class Kind : std::uint8_t {
    MaxPayloadExceedsWireLimit, // uses max_payload
    MaxBufferedBytesTooSmall,   // uses max_buffered_bytes, required
    BufferCapacityExceeded,     // uses buffered, incoming, max_buffered_bytes
    PayloadTooLarge,            // uses payload_length, max_payload
    DecoderFailed,              // no fields
  };

  Kind kind = Kind::DecoderFailed;
  std::size_t max_payload = 0;
  std::size_t max_buffered_bytes = 0;
  std::size_t required = 0;
  std::size_t buffered = 0;
  std::size_t incoming = 0;
  std::size_t payload_length = 0;

  [[nodiscard]] static FrameCodecError max_payload_exceeds_wire_limit(std::size_t max_payload);
  [[nodiscard]] static FrameCodecError max_buffered_bytes_too_small(std::size_t max_buffered_bytes,
                                                                    std::size_t required);
  [[nodiscard]] static FrameCodecError buffer_capacity_exceeded(std::size_t buffered,
                                                                std::size_t incoming,
                                                                std::size_t max_buffered_bytes);
  [[nodiscard]] static FrameCodecError payload_too_large(std::size_t payload_length,
                                                         std::size_t max_payload);
  [[nodiscard]] static FrameCodecError decoder_failed();

  friend bool operator==(const FrameCodecError&, const FrameCodecError&) = default;
};

// Display text, e.g. "payload length 70000 exceeds configured maximum 65535".
[[nodiscard]] std::string error_text(const FrameCodecError& error);
// Debug form, e.g. "PayloadTooLarge { payload_length: 70000, max_payload: 65535 }".
[[nodiscard]] std::string error_debug(const FrameCodecError& error);

struct FrameLimits {
  // Largest payload length accepted; at most kWireMaxPayload.
  std::size_t max_payload = kWireMaxPayload;
  // Most received-but-not-yet-decoded bytes held at once; at least max_payload + 4, so
  // one largest frame with its header always fits.
  std::size_t max_buffered_bytes = kWireMaxPayload + kFrameHeaderSize;
};

// Cuts frames out of one connection's received byte stream.
//
// Feed each chunk read from the socket, then call decode() until it returns no frame.
// A decoded payload is a slice of the receive storage: nothing is copied, and the
// frame keeps the storage block it lies in alive for as long as the frame (or any copy
// or slice of its payload) lives. The decoder never rewrites bytes that a frame can
// see. Memory pinned by the decoder itself is bounded by max_buffered_bytes; blocks
// kept alive by frames the owner still holds come on top of that.
//
// Failure is sticky: a peer that overfills the buffer or announces a payload over the
// limit puts the decoder in a failed state for good; the buffered bytes are released
// at once and every later feed() or decode() returns DecoderFailed. The owner closes
// the connection.
//
// Not thread-safe: a decoder belongs to one connection task. Frames it returns may be
// handed to any thread.
class FrameDecoder {
public:
  // An empty decoder with no storage reserved, or MaxPayloadExceedsWireLimit /
  // MaxBufferedBytesTooSmall when the limits are out of range.
  [[nodiscard]] static std::expected<FrameDecoder, FrameCodecError> create(FrameLimits limits);

  // Move-only: two decoders must never write into one receive block. A moved-from
  // decoder is empty (as if just created with the same limits).
  FrameDecoder(FrameDecoder&& other) noexcept;
  FrameDecoder& operator=(FrameDecoder&& other) noexcept;
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;
  ~FrameDecoder() = default;

  // Appends received bytes. BufferCapacityExceeded (and the failed state, keeping none
  // of `bytes`) when the unconsumed bytes would then exceed max_buffered_bytes;
  // exactly max_buffered_bytes is allowed. DecoderFailed once failed.
  [[nodiscard]] std::expected<void, FrameCodecError> feed(std::string_view bytes);
  // The same for bytes the caller owns and gives up: a decoder that holds no byte takes
  // the string itself as its receive storage, no larger than what came and with no copy
  // (the first bytes of a connection, read before it had a decoder); otherwise as feed().
  [[nodiscard]] std::expected<void, FrameCodecError> feed_owned(std::string bytes);

  // The next whole frame, or no frame when none is wholly buffered yet. A header
  // announcing more than max_payload fails as soon as its 4 bytes are here, before
  // any payload byte arrives (PayloadTooLarge, then the failed state). DecoderFailed
  // once failed. Allocation-free.
  [[nodiscard]] std::expected<std::optional<Frame>, FrameCodecError> decode();

  // The message type of the next frame when that frame is wholly buffered, within
  // max_payload and the decoder has not failed; otherwise none. Changes nothing.
  [[nodiscard]] std::optional<std::uint16_t> peek_message_type() const noexcept;

  // Received bytes not yet returned as frames.
  [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }

  // Drops the receive storage when no received byte is waiting in it, so an idle
  // connection holds none; frames cut from it keep their part alive. The next feed
  // takes new storage sized to what it brings. A block of the smallest size that no
  // frame refers to goes to a small per-thread stock that later feeds on the thread
  // take from: a connection that goes idle after every read allocates nothing then.
  void release_if_empty() noexcept;
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] const FrameLimits& limits() const noexcept { return limits_; }

private:
  explicit FrameDecoder(FrameLimits limits) noexcept : limits_(limits) {}

  [[nodiscard]] const char* unconsumed() const noexcept { return block_->data() + begin_; }
  void make_room(std::size_t incoming);
  void fail() noexcept;

  FrameLimits limits_;
  // The current receive block. Its size is fixed when it is made: bytes [0, end_) are
  // written, [begin_, end_) are unconsumed, [end_, size) are free. Frames hold slices of
  // [0, begin_) and keep the block alive through their own reference.
  std::shared_ptr<std::string> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

// The frame's wire bytes as one contiguous shared buffer of exactly payload + 4 bytes,
// or MaxPayloadExceedsWireLimit (max_payload over 65535) / PayloadTooLarge (payload
// longer than max_payload, the sender's limit for the connection). Produces no bytes
// on failure.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError> encode_frame(const Frame& frame,
                                                                       std::size_t max_payload);
// The same for a payload given as plain bytes (copied straight into the frame buffer),
// so an encoder that builds its payload in a std::string copies it only once.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_frame(std::uint16_t message_type, std::string_view payload, std::size_t max_payload);

// The same for a payload that is `parts` joined with nothing in between, written
// straight into the frame buffer: a line built of a name, a space and a text takes one
// buffer instead of a payload string and then the frame.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_frame_of_parts(std::uint16_t message_type, std::initializer_list<std::string_view> parts,
                      std::size_t max_payload);

// A frame of `message_type` with an empty payload. An empty payload fits every limit,
// so this cannot fail.
[[nodiscard]] SharedBytes encode_empty_frame(std::uint16_t message_type);

// One frame of a packed slice: its type and a view of its payload inside the slice.
struct PackedFrame {
  std::uint16_t message_type = 0;
  std::string_view payload;

  friend bool operator==(const PackedFrame&, const PackedFrame&) = default;
};

// Takes the next whole frame off the front of `cursor` and shortens it past the frame.
// None, with the cursor unchanged, when fewer than 4 bytes remain or the header
// announces more bytes than remain (a truncated tail is left as it is). Only the 16-bit
// length limits a packed frame.
[[nodiscard]] std::optional<PackedFrame> next_packed_frame(std::string_view& cursor) noexcept;

// The type of the last frame when `packed` is an exact run of whole frames; none for
// an empty slice, a frame running past the end, or 1 to 3 stray bytes at the end.
[[nodiscard]] std::optional<std::uint16_t> last_packed_frame_type(std::string_view packed) noexcept;

} // namespace kestrum::protocol
