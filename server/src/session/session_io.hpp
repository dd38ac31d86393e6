#pragma once

// SessionIo: the input side of a client session: the stream, the read buffer every
// socket read lands in, the frame decoder, and `pending_input`, the bytes read while the
// decoder had no room for them.
//
// `pending_input` never holds more than the decoder's buffered-bytes limit: once it is
// full the read step does not read the socket at all (it waits until its caller stops
// waiting), so a client that sends without pause while its session is busy costs at most
// twice that limit in buffered bytes.
//
// Owned by the session task; not thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "observability/connection_traffic_counters.hpp"
#include "protocol/frame.hpp"
#include "session/session_step.hpp"
#include "transport/session_transport.hpp"

namespace kestrum {

// The step result of a read that was cancelled before it brought anything.
inline constexpr SessionStep kSessionPending = 0xfffe;

// Whether a step result is a close code: neither kSessionContinue nor kSessionPending.
[[nodiscard]] constexpr bool is_close_code(SessionStep step) noexcept {
  return step != kSessionContinue && step != kSessionPending;
}

class SessionIo {
public:
  SessionIo(std::unique_ptr<SessionTransport> stream, std::size_t read_buffer_bytes,
            protocol::FrameDecoder decoder,
            std::shared_ptr<ConnectionTrafficCounters> traffic_counters);

  // Reads once into the session's buffers: kSessionContinue; Rejected(Framing) when the
  // decoder refuses the bytes; PeerClosed on end of stream or a reset; Io on any other
  // read error; kSessionPending when cancelled before anything was read. With room in
  // the decoder and bytes in `pending_input`, moves those into the decoder without
  // reading. With `pending_input` full, waits until cancelled. The step waits for the
  // stream to become readable and then reads without waiting (the stream is switched to
  // non-blocking mode), so cancelling it never loses or splits a read.
  [[nodiscard]] boost::asio::awaitable<SessionStep> read_step();

  // The type of the next frame when it is wholly in the decoder (see
  // FrameDecoder::peek_message_type). Consumes nothing.
  [[nodiscard]] std::optional<std::uint16_t> peek_frame_type() const noexcept {
    return decoder.peek_message_type();
  }

  // Room for socket bytes in the decoder: 0 when it has failed, else max buffered bytes
  // minus the bytes it holds.
  [[nodiscard]] std::size_t decoder_room() const noexcept;
  // Bytes `pending_input` may still take.
  [[nodiscard]] std::size_t pending_room() const noexcept;
  // Bytes held in `pending_input`.
  [[nodiscard]] std::size_t pending_size() const noexcept {
    return pending_input.size() - pending_offset;
  }
  [[nodiscard]] std::string_view pending_view() const noexcept {
    return std::string_view(pending_input).substr(pending_offset);
  }
  // Removes `count` bytes from the front of `pending_input`.
  void consume_pending(std::size_t count);
  // Adds `bytes` to the received count (saturating) when counters are present.
  void count_received(std::uint64_t bytes) noexcept;

  std::unique_ptr<SessionTransport> stream; // never null
  std::string read_buffer;
  protocol::FrameDecoder decoder;
  std::string pending_input; // bytes from pending_offset on are pending
  std::size_t pending_offset = 0;
  std::shared_ptr<ConnectionTrafficCounters> traffic_counters;
};

} // namespace kestrum
