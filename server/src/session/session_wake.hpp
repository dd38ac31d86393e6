#pragma once

// SessionWake: the one wake-up of a client session and the readiness of its socket.
//
// A session waits for many things at once (its socket, its outbox, the close signal, the
// shutdown watch, an event's reply, room in the event queue, a deadline). It does not
// start an operation per source and cancel the losers: every source rings the session's
// one bell when it changes, and the session, woken, looks at each source in its fixed
// order without waiting. The outbox, the close signal, the shutdown subscription, a
// reply and a waiting hand-over each hold the bell (WakeSlot); the socket is watched by
// at most one pending readiness wait per direction, started only after a read or a
// write found nothing to do and left pending across wake-ups until the socket is ready.
//
// Readiness: `input_may_be_ready` is true until a read reports that it would block; the
// session then calls `input_drained`, which marks the input not ready and, unless a wait
// is already pending, starts one on the socket. When the socket becomes readable (or
// fails, or closes) the wait marks the input ready again and rings the bell. The mark is
// cleared before the wait starts, so readiness that arrives in between is never lost.
// Output works the same way with `output_may_be_ready` and `output_blocked`.
//
// On a plain socket (SessionTransport::reads_plain_socket) the input wait is a small
// read of its own (`received`, up to kReceiveBytes): Asio starts it without changing the
// socket's poll registration (a readiness wait changes it every time), and a short
// message arrives whole with it, with no read of the session's own. Those bytes come
// before anything still in the socket: the session takes them first (`consume_received`),
// and only once they are all taken may the input be drained again. A cancelled read may
// still have brought bytes; until it has completed the input stays not ready, so nothing
// is read from the socket ahead of them. A read that met the end of the stream says so
// (`take_input_end`), and the session ends its input without reading again.
//
// Deadline: `arm_deadline` keeps one timer that rings the bell at the given instant
// (a later call with the same instant changes nothing).
//
// Thread-safety: the readiness marks are atomics written by the socket's completion
// handlers on any thread; everything else belongs to the session's task. Shared
// ownership keeps the record alive for pending waits that complete after the session
// has gone.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "async/shutdown_watch.hpp"
#include "async/wake_bell.hpp"
#include "transport/session_transport.hpp"

namespace kestrum {

class SessionWake : public std::enable_shared_from_this<SessionWake> {
public:
  explicit SessionWake(const boost::asio::any_io_executor& executor);
  SessionWake(const SessionWake&) = delete;
  SessionWake& operator=(const SessionWake&) = delete;

  [[nodiscard]] const std::shared_ptr<WakeBell>& bell() const noexcept { return bell_; }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  [[nodiscard]] bool input_may_be_ready() const noexcept {
    return readable_.load(std::memory_order_acquire);
  }
  // The error the readiness wait met (the socket's own), taken once; none otherwise.
  [[nodiscard]] boost::system::error_code take_input_error() noexcept;
  // Whether the readiness read met the end of the stream, taken once: a read of the
  // session's own would only meet it again.
  [[nodiscard]] bool take_input_end() noexcept { return std::exchange(input_end_, false); }
  // Marks the input not ready and starts the wait. Only with no received byte left.
  void input_drained(SessionTransport& transport);
  // Whether nothing says if the socket holds bytes (see above). Read only while
  // input_may_be_ready().
  [[nodiscard]] bool input_unknown() const noexcept { return input_unknown_; }

  static constexpr std::size_t kReceiveBytes = 64;
  // The bytes the readiness read brought and the session has not taken yet, the next of
  // the stream. Read only while input_may_be_ready() (the read is not running then).
  [[nodiscard]] std::string_view received() const noexcept {
    return std::string_view(received_.data() + received_begin_, received_end_ - received_begin_);
  }
  void consume_received(std::size_t count) noexcept { received_begin_ += count; }
  // Whether the readiness read that brought received() left the socket empty.
  [[nodiscard]] bool received_drained_socket() const noexcept {
    return received_end_ < kReceiveBytes;
  }

  [[nodiscard]] bool output_may_be_ready() const noexcept {
    return writable_.load(std::memory_order_acquire);
  }
  void output_blocked(SessionTransport& transport);

  void arm_deadline(std::chrono::steady_clock::time_point at);
  // Stops the deadline timer (the session no longer has a deadline).
  void disarm_deadline();

  // Cancels the pending readiness waits, if any, so that a wait that returns leaves no
  // operation behind; the input and output count as possibly ready again (the input of
  // a readiness read once its completion, with whatever it brought, has come).
  void cancel_socket_waits(SessionTransport& transport);
  [[nodiscard]] bool socket_wait_pending() const noexcept {
    return read_waiting_.load(std::memory_order_acquire) ||
           write_waiting_.load(std::memory_order_acquire);
  }

  // The session's subscription to the shutdown watch, ringing the bell; made at set-up.
  std::optional<WatchSubscription<bool>> shutdown_subscription;

private:
  void on_readable(std::uint32_t generation, const boost::system::error_code& error);
  void on_received(const boost::system::error_code& error, std::size_t count);
  void on_writable(std::uint32_t generation);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<WakeBell> bell_;
  std::atomic<bool> readable_{true};
  std::atomic<bool> read_waiting_{false};
  std::atomic<bool> writable_{true};
  std::atomic<bool> write_waiting_{false};
  // Raised by every start and by a cancel: a completion of an earlier wait is ignored.
  std::atomic<std::uint32_t> read_generation_{0};
  std::atomic<std::uint32_t> write_generation_{0};
  boost::system::error_code input_error_; // written before readable_ is set
  // The readiness read's buffer; written by the read while it runs, before readable_ is set.
  std::array<char, kReceiveBytes> received_{};
  std::uint8_t received_begin_ = 0;
  std::uint8_t received_end_ = 0;
  bool input_by_receive_ = false; // the input wait is the readiness read (session's task)
  bool input_unknown_ = true;     // written before readable_ is set, read after
  bool input_end_ = false;        // likewise
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> timer_at_;
};

// The shutdown watch's value as a session reads it many times per second: the watch's
// lock is taken only after the watch changed. No watch reads as never set.
class ShutdownCache {
public:
  [[nodiscard]] bool is_set(const std::shared_ptr<ShutdownWatch>& watch) noexcept;

private:
  const ShutdownWatch* watch_ = nullptr;
  std::uint64_t version_ = 0;
  bool value_ = false;
};

} // namespace kestrum
