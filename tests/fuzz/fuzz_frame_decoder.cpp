// Fuzzes the frame decoder with a random stream cut into random chunks under random
// small limits, holding some decoded frames for a while and dropping others, so that
// storage blocks are both reused and replaced. Checks:
//   - the decoder never holds more than max_buffered_bytes;
//   - every decoded frame re-encodes to exactly the bytes it was cut from, and frames
//     held across later feeds still do;
//   - peek_message_type agrees with the next decode;
//   - each failure is the one the stream calls for, and it is sticky;
//   - the packed-frame walker agrees with the decoder on the consumed bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"
#include "protocol/frames/frame.hpp"

namespace {

using kestrum::protocol::FrameCodecError;
using kestrum::protocol::FrameDecoder;
using Kind = FrameCodecError::Kind;

using kestrum::fuzz::check;

struct HeldFrame {
  kestrum::protocol::Frame frame;
  std::string wire; // the bytes it was cut from
};

std::size_t read_length(std::string_view at) {
  return static_cast<unsigned char>(at[0]) |
         (static_cast<std::size_t>(static_cast<unsigned char>(at[1])) << 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t max_payload =
      input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 300) : 65535;
  const std::size_t max_buffered =
      max_payload + 4 + input.ConsumeIntegralInRange<std::size_t>(0, 600);
  auto created = FrameDecoder::create({max_payload, max_buffered});
  check(created.has_value());
  FrameDecoder decoder = std::move(*created);

  std::string stream;       // every byte the decoder accepted
  std::size_t consumed = 0; // how much of it came out as frames
  std::deque<HeldFrame> held;

  while (input.remaining_bytes() > 0) {
    const std::size_t chunk_size = input.ConsumeIntegralInRange<std::size_t>(0, 700);
    const std::string chunk = input.ConsumeBytesAsString(chunk_size);
    const std::size_t before = decoder.buffered();
    auto fed = decoder.feed(chunk);
    if (!fed) {
      check(fed.error() ==
            FrameCodecError::buffer_capacity_exceeded(before, chunk.size(), max_buffered));
      check(before + chunk.size() > max_buffered);
      break;
    }
    stream += chunk;
    check(decoder.buffered() <= max_buffered);
    check(decoder.buffered() == stream.size() - consumed);

    while (true) {
      const auto peeked = decoder.peek_message_type();
      auto decoded = decoder.decode();
      if (!decoded) {
        check(decoded.error().kind == Kind::PayloadTooLarge);
        check(read_length(std::string_view(stream).substr(consumed)) ==
              decoded.error().payload_length);
        check(decoded.error().payload_length > max_payload);
        check(!peeked.has_value());
        break;
      }
      if (!decoded->has_value()) {
        check(!peeked.has_value());
        break;
      }
      const auto& frame = **decoded;
      check(peeked == frame.message_type);
      check(frame.payload.size() <= max_payload);
      auto encoded = kestrum::protocol::encode_frame(frame, 65535);
      check(encoded.has_value());
      const std::string_view expected = std::string_view(stream).substr(consumed, encoded->size());
      check(encoded->view() == expected);

      std::string_view cursor = expected;
      const auto packed = kestrum::protocol::next_packed_frame(cursor);
      check(packed.has_value() && cursor.empty());
      check(packed->message_type == frame.message_type && packed->payload == frame.payload.view());

      consumed += encoded->size();
      if (input.ConsumeBool()) {
        held.push_back({frame, std::string(expected)});
      }
      if (!held.empty() && input.ConsumeBool()) {
        held.pop_front();
      }
    }
    if (decoder.failed()) {
      break;
    }
  }

  if (decoder.failed()) {
    check(decoder.buffered() == 0);
    check(decoder.feed("").error() == FrameCodecError::decoder_failed());
    check(decoder.decode().error() == FrameCodecError::decoder_failed());
    check(!decoder.peek_message_type().has_value());
  }
  for (const auto& h : held) {
    auto encoded = kestrum::protocol::encode_frame(h.frame, 65535);
    check(encoded.has_value() && encoded->view() == h.wire);
  }
  if (!decoder.failed()) {
    std::string_view whole = std::string_view(stream).substr(0, consumed);
    if (!whole.empty()) {
      check(kestrum::protocol::last_packed_frame_type(whole).has_value());
    }
  }
  return 0;
}
