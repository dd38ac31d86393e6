#include "session/session_frame_writer.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/diagnostic_line.hpp"
#include "extension/xkp_compression.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::kFrameHeaderSize;

// Plain frame messages that wait one behind the other go out as one block of at most
// about this many bytes: one write for many lines instead of one per frame.
constexpr std::size_t kWriteRunBytes = 64 * 1024;
using protocol::next_packed_frame;

// The block of a write run is built in a buffer each loop thread keeps between runs, so
// a run does not grow a new string for every batch. A run that waits for its socket
// holds the buffer meanwhile; another run on the thread then takes a new one, and the
// larger of the two stays. Only these two functions touch the thread's buffer: a
// coroutine must not hold a thread-local's address across a suspension, as it may
// resume on another thread.
constexpr std::size_t kKeptRunBlockBytes = 2 * kWriteRunBytes;
thread_local std::string spare_run_block;

[[gnu::noinline]] std::string take_run_block() {
  std::string block = std::exchange(spare_run_block, std::string());
  block.clear();
  return block;
}

[[gnu::noinline]] void give_back_run_block(std::string&& block) noexcept {
  if (block.capacity() <= kKeptRunBlockBytes && block.capacity() > spare_run_block.capacity()) {
    spare_run_block = std::move(block);
  }
}

DiagnosticLine session_line(std::string_view event, const SessionOutput& output) {
  DiagnosticLine line(event);
  line.field("user", output.user_name.empty() ? std::string_view("-")
                                              : std::string_view(output.user_name));
  line.field("ip", output.peer_ip);
  return line;
}

void log_tail(const SessionOutput& output, std::size_t bytes) {
  session_line("KESTRUM_FRAME_UNPARSED_TAIL", output).field("bytes", bytes).emit();
}

// Whether the packable frames of `block` that fit the limit reach the threshold; stops
// adding as soon as they do.
bool worth_packing(std::string_view block, std::uint64_t limit, std::uint64_t threshold) {
  std::uint64_t sum = 0;
  std::string_view cursor = block;
  while (const auto frame = next_packed_frame(cursor)) {
    const std::uint64_t size = frame->payload.size() + kFrameHeaderSize;
    if (is_packable_type(frame->message_type) && size <= limit) {
      sum += size; // bounded by the block's length: cannot overflow
      if (sum >= threshold) {
        return true;
      }
    }
  }
  return false;
}

SessionStep close_code_of_write_error(const boost::system::error_code& error) {
  if (error == boost::asio::error::connection_reset ||
      error == boost::asio::error::connection_aborted || error == boost::asio::error::broken_pipe) {
    return close_code(SessionError::Kind::PeerClosed);
  }
  return close_code(SessionError::Kind::Io);
}

// Counts `written` and marks its last whole frame: `last` when the caller already found
// it on its own pass over the block, else found here.
void record_written(SessionOutput& output, std::string_view written,
                    std::optional<protocol::PackedFrame> last) {
  if (output.activity) {
    output.activity->transmitted_bytes.add(written.size());
  }
  if (!last) {
    std::string_view cursor = written;
    while (auto frame = next_packed_frame(cursor)) {
      last = frame;
    }
  }
  if (last) {
    output.traffic.last_sent_type = last->message_type;
    output.traffic.last_sent_at = Clock::now();
    output.traffic.last_sent_payload_bytes = last->payload.size();
  }
}

// The wake-up of a writer that runs without a session around it: the outbox, the close
// signal and the shutdown watch ring its bell from now on.
SessionWake& writer_wake(SessionOutput& output, const boost::asio::any_io_executor& executor) {
  if (!output.wake) {
    output.wake = std::make_shared<SessionWake>(executor);
    if (output.outbox != nullptr) {
      output.outbox->attach(output.wake->bell());
    }
    if (output.close_signal != nullptr) {
      output.close_signal->attach(output.wake->bell());
    }
    if (output.shutdown) {
      output.wake->shutdown_subscription.emplace(
          output.shutdown->subscribe_with(output.wake->bell()));
    }
  }
  return *output.wake;
}

// Writes `block` completely while serving the shutdown watch, the close signal and the
// outbox, in that order of precedence. While the transport takes nothing the writer
// waits on the session's bell, which the socket rings once it is writable again.
boost::asio::awaitable<SessionStep> push_bytes(SessionOutput& output, std::string_view block,
                                               std::optional<protocol::PackedFrame> last) {
  std::string_view cursor = block;
  for (;;) {
    if (const SessionStep stop = writer_stop(output); stop != SessionStep::Continue) {
      co_return stop;
    }
    if (output.outbox != nullptr) {
      while (std::optional<OutboxMessage> message = output.outbox->try_recv()) {
        const SessionStep queued = output.write_queue.queue(std::move(*message));
        if (queued != SessionStep::Continue) {
          co_return queued;
        }
      }
    }
    SessionWake* wake = output.wake.get();
    if (wake == nullptr || wake->output_may_be_ready()) {
      boost::system::error_code error;
      const WriteProgress progress = output.transport->write_all_and_flush(cursor, error);
      if (progress == WriteProgress::Done) {
        record_written(output, block, last);
        co_return SessionStep::Continue;
      }
      if (progress == WriteProgress::Failed) {
        co_return close_code_of_write_error(error);
      }
      const auto executor = co_await boost::asio::this_coro::executor;
      wake = &writer_wake(output, executor);
      wake->output_blocked(*output.transport);
    }
    if (wake->shutdown_subscription && wake->shutdown_subscription->poll() == WatchPoll::Gone) {
      co_return close_code(SessionError::Kind::Shutdown); // the watch is gone
    }
    co_await wake->bell()->wait_in_place();
  }
}

// Writes `block`, whose last whole frame is `last` when the caller knows it.
boost::asio::awaitable<SessionStep> write_block(SessionOutput& output, std::string_view block,
                                                std::optional<protocol::PackedFrame> last) {
  const Clock::time_point started = Clock::now();
  const SessionStep outcome = co_await push_bytes(output, block, last);
  if (outcome != SessionStep::Continue && output.wake) {
    // The write is abandoned: it leaves no socket wait behind.
    output.wake->cancel_socket_waits(*output.transport);
  }
  const auto waited = Clock::now() - started;
  if (waited >= output.login_timeout && !output.slow_write_reported) {
    output.slow_write_reported = true;
    const std::optional<std::uint16_t> type = protocol::last_packed_frame_type(block);
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    session_line("KESTRUM_SLOW_WRITE", output)
        .field("message_type", type ? fmt::format_int(*type).str() : std::string("-"))
        .field("waited_ms", waited_ms)
        .emit();
  }
  co_return outcome;
}

boost::asio::awaitable<SessionStep> write_frames(SessionOutput& output, const OutboxFrames& frames) {
  for (const protocol::SharedBytes& frame : frames) {
    const SessionStep step = co_await write_session_frames(output, frame.view());
    if (step != SessionStep::Continue) {
      co_return step;
    }
  }
  co_return SessionStep::Continue;
}

// Removes the frames whose payload exceeds `limit` (logging each type once) and the tail.
// None when the block stays as it is: no frame is oversize (a tail is then logged but
// kept), and `last` is then the block's last whole frame, so that the write's traffic
// marks need no second pass over its frames. Scans only, unless a frame has to go.
std::optional<std::string> repack_frames(SessionOutput& output, std::string_view block,
                                         std::uint64_t limit,
                                         std::optional<protocol::PackedFrame>& last) {
  last.reset();
  std::string_view cursor = block;
  bool oversize = false;
  while (const auto frame = next_packed_frame(cursor)) {
    if (frame->payload.size() > limit) {
      oversize = true;
      break;
    }
    last = frame;
  }
  if (!oversize) {
    if (!cursor.empty()) {
      log_tail(output, cursor.size());
    }
    return std::nullopt;
  }
  last.reset();
  std::string rebuilt;
  rebuilt.reserve(block.size());
  cursor = block;
  for (;;) {
    const char* begin = cursor.data();
    const auto frame = next_packed_frame(cursor);
    if (!frame) {
      break;
    }
    if (frame->payload.size() <= limit) {
      rebuilt.append(begin, frame->payload.size() + kFrameHeaderSize);
    } else if (output.oversize_types_reported.mark_type_reported(frame->message_type)) {
      session_line("KESTRUM_FRAME_OVERSIZE_DROPPED", output)
          .field("message_type", frame->message_type)
          .field("payload_bytes", frame->payload.size())
          .field("limit", limit)
          .emit();
    }
  }
  if (!cursor.empty()) {
    log_tail(output, cursor.size());
  }
  return rebuilt;
}

} // namespace

SessionStep writer_stop(SessionOutput& output) {
  if (output.shutdown_cache.is_set(output.shutdown)) {
    return close_code(SessionError::Kind::Shutdown);
  }
  if (output.close_signal != nullptr && output.close_signal->is_raised()) {
    return close_code(SessionError::Kind::Backpressure);
  }
  return SessionStep::Continue;
}

boost::asio::awaitable<SessionStep> write_session_frames(SessionOutput& output,
                                                         std::string_view block) {
  if (output.set_apart > 0) {
    // What waited before the frame being handled goes out ahead of anything it writes.
    const SessionStep before = co_await write_set_apart(output);
    if (before != SessionStep::Continue) {
      co_return before;
    }
  }
  std::optional<protocol::PackedFrame> last;
  const std::optional<std::string> repacked =
      repack_frames(output, block, output.payload_limit, last);
  const std::string_view kept = repacked ? std::string_view(*repacked) : block;
  if (kept.empty()) {
    co_return SessionStep::Continue;
  }
  std::optional<std::string> packed;
  if (output.compress_on &&
      worth_packing(kept, output.payload_limit, output.compress_min_bytes)) {
    auto job = [copy = std::string(kept), limit = output.payload_limit,
                threshold = output.compress_min_bytes] {
      return pack_containers(copy, limit, threshold);
    };
    try {
      packed = co_await output.pool->run(std::move(job));
    } catch (const std::exception& error) {
      // Nothing is lost: the block goes out uncompressed.
      session_line("KESTRUM_XKP_PACK_WORKER_FAILED", output).field("error", error.what()).emit();
    }
  }
  if (packed) {
    co_return co_await write_block(output, *packed, std::nullopt);
  }
  co_return co_await write_block(output, kept, last);
}

boost::asio::awaitable<SessionStep> write_frame_list(SessionOutput& output,
                                                     const std::vector<protocol::Frame>& frames) {
  for (const protocol::Frame& frame : frames) {
    const auto encoded = protocol::encode_frame(frame, output.max_payload);
    if (!encoded) {
      co_return close_code(SessionError::rejected(ProtocolRejection::Framing));
    }
    const SessionStep step = co_await write_session_frames(output, encoded->view());
    if (step != SessionStep::Continue) {
      co_return step;
    }
  }
  co_return SessionStep::Continue;
}

boost::asio::awaitable<SessionStep> write_outbox_message(SessionOutput& output,
                                                         OutboxMessage message) {
  using Kind = OutboxMessage::Kind;
  switch (message.kind) {
  case Kind::Failed:
    co_return close_code(SessionError::Kind::Io);
  case Kind::Close:
    co_return close_code(SessionError::Kind::Shutdown);
  case Kind::Frames:
    co_return co_await write_frames(output, message.frames);
  case Kind::LivenessProbe: {
    const SessionStep step = co_await write_frames(output, message.frames);
    if (step != SessionStep::Continue) {
      co_return step;
    }
    output.pending_probes.push_back(message.take_signal());
    co_return SessionStep::Continue;
  }
  case Kind::ConnectionCheck: {
    OutboxSignal signal = message.take_signal();
    if (output.transport != nullptr && peer_has_closed(output.transport->socket())) {
      // The session reads on to that end and leaves; the asker learns it then.
      output.departure_watchers.push_back(std::move(signal));
    } else if (signal) {
      (void)signal->send(true);
    }
    co_return SessionStep::Continue;
  }
  case Kind::FinalNotice: {
    const SessionStep step = co_await write_frames(output, message.frames);
    if (step != SessionStep::Continue) {
      co_return step;
    }
    // A kill's own end: the session was told why, so it ends as killed, not as a
    // session whose outbox overflowed.
    co_return close_code(SessionError::Kind::Shutdown);
  }
  }
  co_return close_code(SessionError::Kind::Io);
}

namespace {

// Messages a run takes from its source in one step (one lock of the outbox): a burst
// from one sender keeping up to this many in flight comes out in one take.
constexpr std::size_t kRunTakeBatch = 16;

// The block of a write run and the message of another kind that ended it, if one did.
struct RunBlock {
  std::string block;
  std::optional<OutboxMessage> other;
};

// The frames of `first` and of the plain-frame messages `take_next` gives behind it, as
// one block. None when nothing waits behind a lone frame, which is then written from
// where it is, without a copy. The batch the messages pass through lives on this
// function's stack, not in the writing coroutine's frame.
std::optional<RunBlock> gather_run(const OutboxMessage& first, const OutboxRunSource& take_next) {
  std::array<OutboxMessage, kRunTakeBatch> batch;
  OutboxRunTake run(outbox_message_bytes(first), kWriteRunBytes);
  std::size_t taken = 0;
  if (run.wants_more()) {
    taken = take_next(batch, run);
    if (taken == 0 && first.frames.size() == 1) {
      return std::nullopt;
    }
  }
  RunBlock gathered{take_run_block(), std::nullopt};
  auto append = [&gathered](const OutboxMessage& plain) {
    for (const protocol::SharedBytes& frame : plain.frames) {
      gathered.block.append(frame.view());
    }
  };
  append(first);
  for (;;) {
    for (OutboxMessage& next : std::span(batch).first(taken)) {
      // Only the last message of a take can be of another kind: it ends the run.
      if (next.kind != OutboxMessage::Kind::Frames) {
        gathered.other = std::move(next);
        break;
      }
      append(next);
      next.frames.clear();
    }
    if (taken < batch.size() || !run.wants_more()) {
      return gathered;
    }
    taken = take_next(batch, run);
  }
}

} // namespace

boost::asio::awaitable<SessionStep>
write_outbox_run(SessionOutput& output, OutboxMessage message, OutboxRunSource take_next) {
  // A packed (compressed) block depends on what it holds, so with compression on every
  // message stays a block of its own.
  if (message.kind != OutboxMessage::Kind::Frames || output.compress_on) {
    co_return co_await write_outbox_message(output, std::move(message));
  }
  std::optional<RunBlock> run = gather_run(message, take_next);
  if (!run) {
    co_return co_await write_session_frames(output, message.frames.front().view());
  }
  const SessionStep step = co_await write_session_frames(output, run->block);
  give_back_run_block(std::move(run->block));
  if (step != SessionStep::Continue || !run->other) {
    co_return step;
  }
  co_return co_await write_outbox_message(output, std::move(*run->other));
}

boost::asio::awaitable<SessionStep> write_waiting_messages(SessionOutput& output) {
  const OutboxRunSource take_next = [&output](std::span<OutboxMessage> into,
                                              OutboxRunTake& run) -> std::size_t {
    return output.outbox != nullptr ? output.outbox->try_recv_run(into, run) : 0;
  };
  for (;;) {
    // Messages the writer set aside while it waited are older than anything still in
    // the outbox: they go first, every time.
    const SessionStep drained = co_await drain_local_outbox(output);
    if (drained != SessionStep::Continue) {
      co_return drained;
    }
    std::optional<OutboxMessage> message =
        output.outbox != nullptr ? output.outbox->try_recv() : std::nullopt;
    if (!message) {
      co_return SessionStep::Continue;
    }
    const SessionStep written = co_await write_outbox_run(output, std::move(*message), take_next);
    if (written != SessionStep::Continue) {
      co_return written;
    }
  }
}

namespace {

// Writes the first `count` messages of the local write queue, in runs (with the largest
// count, also what the writes queue behind them meanwhile). The messages set apart are at
// the front: the caller clears their count first, so that the writes made here do not
// write them once more ahead of themselves.
boost::asio::awaitable<SessionStep> drain_queue_front(SessionOutput& output, std::size_t count) {
  const OutboxRunSource take_queued = [&output, &count](std::span<OutboxMessage> into,
                                                        OutboxRunTake& run) -> std::size_t {
    std::size_t taken = 0;
    while (taken < into.size() && count > 0 && run.wants_more() && !output.write_queue.empty()) {
      into[taken] = output.write_queue.pop_front();
      --count;
      run.took(into[taken]);
      ++taken;
    }
    return taken;
  };
  while (count > 0 && !output.write_queue.empty()) {
    OutboxMessage message = output.write_queue.pop_front();
    --count;
    const SessionStep step = co_await write_outbox_run(output, std::move(message), take_queued);
    if (step != SessionStep::Continue) {
      co_return step;
    }
  }
  co_return SessionStep::Continue;
}

} // namespace

boost::asio::awaitable<SessionStep> drain_local_outbox(SessionOutput& output) {
  output.set_apart = 0;
  co_return co_await drain_queue_front(output, std::numeric_limits<std::size_t>::max());
}

boost::asio::awaitable<SessionStep> write_set_apart(SessionOutput& output) {
  const std::size_t count = std::exchange(output.set_apart, 0);
  co_return co_await drain_queue_front(output, count);
}

std::optional<OutboxMessage> set_apart_waiting(SessionOutput& output) {
  const std::uint64_t room = output.write_queue.byte_limit() / 2;
  std::optional<OutboxMessage> handed_back;
  if (output.outbox != nullptr) {
    while (std::optional<OutboxMessage> message = output.outbox->try_recv()) {
      if (message->kind != OutboxMessage::Kind::Frames ||
          outbox_message_bytes(*message) > room - std::min(room, output.write_queue.queued_bytes())) {
        handed_back = std::move(message);
        break;
      }
      // Within half the limit: the queue always takes it.
      (void)output.write_queue.queue(std::move(*message));
    }
  }
  output.set_apart = output.write_queue.size();
  return handed_back;
}

boost::asio::awaitable<SessionStep> write_waiting_after(SessionOutput& output,
                                                        OutboxMessage message) {
  // Only what was set apart goes first: what the outbox held behind `message` may be
  // taken into the local queue while these writes wait, and must stay behind it.
  const SessionStep before = co_await write_set_apart(output);
  if (before != SessionStep::Continue) {
    co_return before;
  }
  const SessionStep written = co_await write_outbox_message(output, std::move(message));
  if (written != SessionStep::Continue) {
    co_return written;
  }
  co_return co_await write_waiting_messages(output);
}

} // namespace kestrum
