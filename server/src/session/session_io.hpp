#pragma once

// SessionIo: the input side of a client session: the stream, the frame decoder, and
// `pending_input`, the bytes read while the decoder had no room for them.
//
// A read takes at most `read_limit` bytes (the context's read buffer size). It lands in
// a scratch buffer of the worker thread and is copied into the decoder (or
// `pending_input`) at once, so a session holds no read buffer of its own, and an idle
// session gives its decoder storage back (release_idle_storage): input costs memory only
// while it is buffered.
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

#include "observability/counters.hpp"
#include "protocol/frames/frame.hpp"
#include "session/session_step.hpp"
#include "transport/session_transport.hpp"

namespace kestrum {

// Whether a read step's result is a close code: neither Continue nor Pending (a read that
// was cancelled before it brought anything, or found nothing to read).
[[nodiscard]] constexpr bool is_close_code(SessionStep step) noexcept {
  return step != SessionStep::Continue && step != SessionStep::Pending;
}

class SessionWake;

class SessionIo {
public:
  SessionIo(std::unique_ptr<SessionTransport> stream, std::size_t read_buffer_bytes,
            protocol::FrameDecoder decoder,
            std::shared_ptr<ActivityHistory> activity);

  // Reads once into the session's buffers: SessionStep::Continue; Rejected(Framing) when the
  // decoder refuses the bytes; PeerClosed on end of stream or a reset; Io on any other
  // read error; SessionStep::Pending when cancelled before anything was read. With room in
  // the decoder and bytes in `pending_input`, moves those into the decoder without
  // reading. With `pending_input` full, waits until cancelled. The step waits for the
  // stream to become readable and then reads without waiting (the stream is switched to
  // non-blocking mode), so cancelling it never loses or splits a read.
  [[nodiscard]] boost::asio::awaitable<SessionStep> read_step();

  // The same step without waiting, for a session that waits on its one bell: what
  // read_step answers, or SessionStep::Pending when nothing can be read now. When the socket
  // has nothing, `wake` starts watching it (the bell rings once it is readable); with
  // `pending_input` full nothing is read or watched. Bytes the wake's readiness read
  // brought are taken before the socket is read again.
  //
  // With `keep_end` (a wait that serves the socket while it waits for something else)
  // the end of the client's stream does not end the step: it is kept (`input_ended`)
  // and answered as PeerClosed by the first step without `keep_end` once what was
  // buffered before it has been fed, so the frames the client sent before it closed its
  // side, and the answer being waited for, are still served.
  [[nodiscard]] SessionStep read_now(SessionWake& wake, bool keep_end = false);

  // Gives the decoder's storage back when it holds no byte (frames still holding a part
  // of it keep that part alive); the next read takes new storage sized to its bytes.
  void release_idle_storage() noexcept;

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
  std::size_t read_limit = 0;                // the most bytes one read takes
  protocol::FrameDecoder decoder;
  std::string pending_input; // bytes from pending_offset on are pending
  std::size_t pending_offset = 0;
  bool input_ended = false; // the client's end of stream, seen and kept by a wait
  std::shared_ptr<ActivityHistory> activity; // counts the bytes read; may be null

private:
  // Moves what `pending_input` holds into the decoder while it has room; none when
  // there is nothing to move.
  [[nodiscard]] std::optional<SessionStep> feed_pending();
  // How many bytes the next read may take, and whether they go straight to the decoder.
  [[nodiscard]] std::size_t read_want(bool& straight) const noexcept;
  [[nodiscard]] SessionStep take_read(std::string_view bytes, bool straight);
};

} // namespace kestrum
