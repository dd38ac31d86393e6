#include "session/session_io.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {
namespace {

SessionStep close_code_of_read_error(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof || error == boost::asio::error::connection_reset) {
    return close_code(SessionError::Kind::PeerClosed);
  }
  return close_code(SessionError::Kind::Io);
}

SessionStep framing() { return SessionError::rejected(ProtocolRejection::Framing).code(); }

} // namespace

SessionIo::SessionIo(std::unique_ptr<SessionTransport> stream_in, std::size_t read_buffer_bytes,
                     protocol::FrameDecoder decoder_in,
                     std::shared_ptr<ConnectionTrafficCounters> counters)
    : stream(std::move(stream_in)), read_buffer(read_buffer_bytes, '\0'),
      decoder(std::move(decoder_in)), traffic_counters(std::move(counters)) {}

std::size_t SessionIo::decoder_room() const noexcept {
  if (decoder.failed()) {
    return 0;
  }
  const std::size_t limit = decoder.limits().max_buffered_bytes;
  return limit > decoder.buffered() ? limit - decoder.buffered() : 0;
}

std::size_t SessionIo::pending_room() const noexcept {
  const std::size_t limit = decoder.limits().max_buffered_bytes;
  return limit > pending_size() ? limit - pending_size() : 0;
}

void SessionIo::consume_pending(std::size_t count) {
  pending_offset += std::min(count, pending_size());
  if (pending_offset == pending_input.size()) {
    pending_input.clear();
    pending_offset = 0;
  } else if (pending_offset >= pending_input.size() / 2) {
    pending_input.erase(0, pending_offset);
    pending_offset = 0;
  }
}

void SessionIo::count_received(std::uint64_t bytes) noexcept {
  if (traffic_counters) {
    traffic_counters->add_received(bytes);
  }
}

boost::asio::awaitable<SessionStep> SessionIo::read_step() {
  const std::size_t free = decoder_room();
  if (!decoder.failed() && pending_size() > 0 && free > 0) {
    const std::size_t count = std::min(pending_size(), free);
    const auto fed = decoder.feed(pending_view().substr(0, count));
    consume_pending(count);
    co_return fed ? kSessionContinue : framing();
  }
  const bool straight = !decoder.failed() && pending_size() == 0 && free > 0;
  const std::size_t want = straight ? std::min(free, read_buffer.size())
                                    : std::min(read_buffer.size(), pending_room());
  if (want == 0) {
    // Pending input is at its cap: nothing is read until the caller stops waiting.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    [[maybe_unused]] auto [error] =
        co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return kSessionPending;
  }
  // Wait for readiness, then read without waiting: a cancelled wait has taken nothing,
  // and the read itself cannot be cut in half by a cancellation.
  boost::system::error_code error;
  std::size_t count = 0;
  ReadProgress progress = ReadProgress::WouldBlock;
  for (;;) {
    const boost::system::error_code waited = co_await stream->wait_readable();
    if (waited == boost::asio::error::operation_aborted) {
      co_return kSessionPending;
    }
    if (waited) {
      co_return close_code_of_read_error(waited);
    }
    progress = stream->read_some(std::span<char>(read_buffer.data(), want), count, error);
    if (progress != ReadProgress::WouldBlock) {
      break;
    }
  }
  if (progress == ReadProgress::Data) {
    count_received(count);
    const std::string_view bytes(read_buffer.data(), count);
    if (straight) {
      co_return decoder.feed(bytes) ? kSessionContinue : framing();
    }
    if (pending_offset > 0) {
      pending_input.erase(0, pending_offset);
      pending_offset = 0;
    }
    pending_input.append(bytes);
    co_return kSessionContinue;
  }
  if (progress == ReadProgress::End) {
    co_return close_code(SessionError::Kind::PeerClosed);
  }
  co_return close_code_of_read_error(error);
}

} // namespace kestrum
