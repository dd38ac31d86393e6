/*
 * Moves bytes from the transport into the frame decoder, with a pending string for input the
 * decoder has no room for yet. Both read methods feed pending input first, then let read_want
 * choose the size and destination, and hand the bytes with that same `straight` flag to take_read.
 * read_now answers Pending instead of waiting and keeps the readiness state in SessionWake up to
 * date, while read_step suspends until the transport is readable.
 */
#include "session/session_io.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/session_wake.hpp"

namespace kestrum {
namespace {

SessionStep close_code_of_read_error(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof || error == boost::asio::error::connection_reset) {
    return close_code(SessionError::Kind::PeerClosed);
  }
  return close_code(SessionError::Kind::Io);
}

SessionStep framing() {
  return close_code(SessionError::rejected(ProtocolRejection::Framing));
}

// Every read of the worker thread lands here before it is copied into its session's
// decoder or pending input, in the same step.
std::span<char> read_scratch(std::size_t size) {
  // One buffer serves all sessions of the thread and never shrinks. The span is good only until
  // the next call on this thread, so no suspension may come between the read and the copy.
  thread_local std::vector<char> scratch;
  if (scratch.size() < size) {
    scratch.resize(size);
  }
  // Sized to the request, not to the buffer: read_now recognises a short read by comparing with
  // this size.
  return std::span<char>(scratch.data(), size);
}

} // namespace

SessionIo::SessionIo(std::unique_ptr<SessionTransport> stream_in, std::size_t read_buffer_bytes,
                     protocol::FrameDecoder decoder_in,
                     std::shared_ptr<ActivityHistory> counters)
    : stream(std::move(stream_in)), read_limit(read_buffer_bytes),
      decoder(std::move(decoder_in)), activity(std::move(counters)) {}

// The comparison keeps the unsigned subtraction from wrapping: with a limit of 100 and 120
// buffered the room is 0.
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

// Advances an offset and erases only once at least half the string is consumed, so an erase never
// moves more bytes than it drops. With 100 bytes and offset 30, consuming 30 gives 60, past half,
// and the remaining 40 move to the front.
void SessionIo::consume_pending(std::size_t count) {
  pending_offset += std::min(count, pending_size());
  if (pending_offset == pending_input.size()) {
    std::string().swap(pending_input); // the storage goes with the last byte
    pending_offset = 0;
  } else if (pending_offset >= pending_input.size() / 2) {
    pending_input.erase(0, pending_offset);
    pending_offset = 0;
  }
}

void SessionIo::count_received(std::uint64_t bytes) noexcept {
  if (activity) {
    activity->received_bytes.add(bytes);
  }
}

void SessionIo::release_idle_storage() noexcept { decoder.release_if_empty(); }

// An empty result means nothing was fed and the caller may go on to read; a value is the outcome
// of this step.
std::optional<SessionStep> SessionIo::feed_pending() {
  const std::size_t free = decoder_room();
  if (decoder.failed() || pending_size() == 0 || free == 0) {
    return std::nullopt;
  }
  const std::size_t count = std::min(pending_size(), free);
  const auto fed = decoder.feed(pending_view().substr(0, count));
  // Must follow the feed, which reads a view into the pending string. The bytes are consumed even
  // when decoding fails.
  consume_pending(count);
  return fed ? SessionStep::Continue : framing();
}

std::size_t SessionIo::read_want(bool& straight) const noexcept {
  const std::size_t free = decoder_room();
  // Bytes may go straight to the decoder only while nothing is pending; otherwise new input would
  // overtake older bytes.
  straight = !decoder.failed() && pending_size() == 0 && free > 0;
  return straight ? std::min(free, read_limit) : std::min(read_limit, pending_room());
}

SessionStep SessionIo::take_read(std::string_view bytes, bool straight) {
  count_received(bytes.size());
  if (straight) {
    return decoder.feed(bytes) ? SessionStep::Continue : framing();
  }
  if (pending_offset > 0) {
    pending_input.erase(0, pending_offset);
    pending_offset = 0;
  }
  pending_input.append(bytes);
  return SessionStep::Continue;
}

SessionStep SessionIo::read_now(SessionWake& wake, bool keep_end) {
  if (const std::optional<SessionStep> fed = feed_pending()) {
    return *fed;
  }
  // Checked after feed_pending, so bytes that arrived before the end get their chance at the
  // decoder first.
  if (input_ended) {
    return keep_end ? SessionStep::Pending : close_code(SessionError::Kind::PeerClosed);
  }
  bool straight = false;
  const std::size_t want = read_want(straight);
  if (want == 0 || !wake.input_may_be_ready()) {
    return SessionStep::Pending;
  }
  // Bytes already received are used before a stored error or end is looked at. If 3000 are held
  // and `want` is 1024, 1976 stay for later calls and the socket is not marked drained.
  if (const std::string_view received = wake.received(); !received.empty()) {
    const std::string_view bytes = received.substr(0, want);
    const SessionStep step = take_read(bytes, straight);
    // Only after take_read has copied them, as `bytes` is a view of what the wake holds.
    wake.consume_received(bytes.size());
    if (step == SessionStep::Continue && wake.received().empty() &&
        wake.received_drained_socket()) {
      wake.input_drained(*stream); // the socket had nothing more: no read to find that out
    }
    return step;
  }
  if (const boost::system::error_code waited = wake.take_input_error()) {
    return close_code_of_read_error(waited);
  }
  if (wake.take_input_end()) {
    // With `keep_end` the end is remembered, not reported; a later call without it gives
    // PeerClosed.
    if (keep_end) {
      input_ended = true;
      return SessionStep::Pending;
    }
    return close_code(SessionError::Kind::PeerClosed);
  }
  if (wake.input_unknown() && stream->reads_plain_socket()) {
    wake.input_drained(*stream); // the readiness read looks, with the one system call a read makes
    return SessionStep::Pending;
  }
  const std::span<char> into = read_scratch(want);
  boost::system::error_code error;
  std::size_t count = 0;
  switch (stream->read_some(into, count, error)) {
  case ReadProgress::Data: {
    const SessionStep step = take_read(std::string_view(into.data(), count), straight);
    if (step == SessionStep::Continue && count < into.size() && stream->reads_plain_socket()) {
      wake.input_drained(*stream); // a short read of a plain socket emptied it
    }
    return step;
  }
  case ReadProgress::WouldBlock:
    wake.input_drained(*stream);
    return SessionStep::Pending;
  case ReadProgress::End:
    if (keep_end) {
      input_ended = true;
      return SessionStep::Pending;
    }
    return close_code(SessionError::Kind::PeerClosed);
  case ReadProgress::Failed:
    break;
  }
  return close_code_of_read_error(error);
}

boost::asio::awaitable<SessionStep> SessionIo::read_step() {
  if (const std::optional<SessionStep> fed = feed_pending()) {
    co_return *fed;
  }
  bool straight = false;
  const std::size_t want = read_want(straight);
  if (want == 0) {
    // Pending input is at its cap: nothing is read until the caller stops waiting.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    // The timer never expires, so only cancellation ends this wait; as_tuple delivers that as a
    // value instead of an exception.
    [[maybe_unused]] auto [error] =
        co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return SessionStep::Pending;
  }
  // Wait for readiness, then read without waiting: a cancelled wait has taken nothing,
  // and the read itself cannot be cut in half by a cancellation.
  boost::system::error_code error;
  std::size_t count = 0;
  ReadProgress progress = ReadProgress::WouldBlock;
  std::span<char> into;
  for (;;) {
    const boost::system::error_code waited = co_await stream->wait_readable();
    if (waited == boost::asio::error::operation_aborted) {
      co_return SessionStep::Pending;
    }
    if (waited) {
      co_return close_code_of_read_error(waited);
    }
    // Fetched again after each wait, because another session on this thread may have overwritten
    // or resized the buffer meanwhile.
    into = read_scratch(want);
    progress = stream->read_some(into, count, error);
    // Readiness can be reported with nothing to read; the loop then waits again.
    if (progress != ReadProgress::WouldBlock) {
      break;
    }
  }
  if (progress == ReadProgress::Data) {
    co_return take_read(std::string_view(into.data(), count), straight);
  }
  if (progress == ReadProgress::End) {
    co_return close_code(SessionError::Kind::PeerClosed);
  }
  co_return close_code_of_read_error(error);
}

} // namespace kestrum
