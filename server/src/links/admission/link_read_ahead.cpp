#include "links/admission/link_read_ahead.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/task_handle.hpp"
#include "async/wake_bell.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

using ReadResult = std::pair<boost::system::error_code, std::size_t>;

// What the read-ahead task and the stream that hands its bytes out share. The task runs
// on `strand`; the stream is read from the link's receive task.
struct ReadAheadState {
  ReadAheadState(std::shared_ptr<LinkStream> stream_in, asio::any_io_executor executor)
      : stream(std::move(stream_in)), strand(asio::make_strand(executor)), bell(executor) {}

  std::shared_ptr<LinkStream> stream;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel; // emitted on `strand` only
  WakeBell bell;                    // rung whenever the task added bytes or ended

  std::mutex mutex;
  std::string held;                 // read ahead, from `taken` on not yet handed out
  std::size_t taken = 0;
  bool reading = true;              // the task has a read out, or starts one
  bool sync_over = false;           // no new read once the current one is back
  std::optional<boost::system::error_code> ended; // the failure or end it met
};

asio::awaitable<void> read_ahead_task(std::shared_ptr<ReadAheadState> state, std::uint64_t limit) {
  std::array<char, kLinkReadAheadChunk> chunk{};
  for (;;) {
    ReadResult read{asio::error::operation_aborted, 0};
    try {
      auto reading = state->stream->read_some(std::span<char>(chunk));
      read = co_await std::move(reading);
    } catch (const std::exception&) {
      read = {asio::error::operation_aborted, 0};
    }
    bool more = false;
    {
      const std::lock_guard lock(state->mutex);
      state->held.append(chunk.data(), read.second);
      if (read.first || read.second == 0) {
        state->ended = read.first ? read.first : asio::error::eof;
      } else {
        more = !state->sync_over && state->held.size() < limit;
      }
      state->reading = more;
    }
    state->bell.ring();
    if (!more) {
      co_return;
    }
  }
}

// The peer's stream with what was read ahead in front.
class ReadAheadLinkStream final : public LinkStream {
public:
  explicit ReadAheadLinkStream(std::shared_ptr<ReadAheadState> state) : state_(std::move(state)) {}

  ~ReadAheadLinkStream() override {
    bool reading = false;
    {
      const std::lock_guard lock(state_->mutex);
      reading = state_->reading;
    }
    if (reading) {
      asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
    }
  }

  ReadAheadLinkStream(const ReadAheadLinkStream&) = delete;
  ReadAheadLinkStream& operator=(const ReadAheadLinkStream&) = delete;

  asio::awaitable<ReadResult> read_some(std::span<char> into) override {
    for (;;) {
      {
        const std::lock_guard lock(state_->mutex);
        const std::size_t left = state_->held.size() - state_->taken;
        if (left > 0) {
          const std::size_t n = std::min(left, into.size());
          std::memcpy(into.data(), state_->held.data() + state_->taken, n);
          state_->taken += n;
          co_return ReadResult{boost::system::error_code{}, n};
        }
        if (!state_->reading) {
          std::string().swap(state_->held);
          state_->taken = 0;
          if (state_->ended) {
            co_return ReadResult{*std::exchange(state_->ended, std::nullopt), 0};
          }
          break;
        }
      }
      auto waiting = state_->bell.wait_code();
      const boost::system::error_code woken = co_await std::move(waiting);
      if (woken) {
        co_return ReadResult{woken, 0};
      }
    }
    auto reading = state_->stream->read_some(into);
    co_return co_await std::move(reading);
  }

  asio::awaitable<ReadResult> write_some(std::span<const char> bytes) override {
    auto writing = state_->stream->write_some(bytes);
    co_return co_await std::move(writing);
  }

  asio::awaitable<boost::system::error_code> flush() override {
    auto flushing = state_->stream->flush();
    co_return co_await std::move(flushing);
  }

private:
  std::shared_ptr<ReadAheadState> state_;
};

} // namespace

asio::awaitable<LinkSyncReadAhead> run_sync_with_read_ahead(std::shared_ptr<LinkStream> reader,
                                                            asio::awaitable<bool> sync,
                                                            std::uint64_t limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ReadAheadState>(std::move(reader), executor);
  // The stream exists from the start, so that a sync that throws or is cancelled still
  // cancels the read that is out.
  auto ahead = std::make_shared<ReadAheadLinkStream>(state);
  if (limit == 0) {
    const std::lock_guard lock(state->mutex);
    state->reading = false;
  } else {
    auto task = read_ahead_task(state, limit);
    spawn_detached(state->strand, std::move(task), state->cancel.slot());
  }
  const bool synced = co_await std::move(sync);
  {
    const std::lock_guard lock(state->mutex);
    state->sync_over = true;
  }
  co_return LinkSyncReadAhead{synced, std::move(ahead)};
}

} // namespace kestrum
