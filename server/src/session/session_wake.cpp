#include "session/session_wake.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrum {

SessionWake::SessionWake(const boost::asio::any_io_executor& executor)
    : executor_(executor), bell_(std::make_shared<WakeBell>(executor)) {}

boost::system::error_code SessionWake::take_input_error() noexcept {
  return std::exchange(input_error_, boost::system::error_code{});
}

void SessionWake::input_drained(SessionTransport& transport) {
  input_unknown_ = false;
  readable_.store(false, std::memory_order_release);
  if (read_waiting_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  if (transport.reads_plain_socket()) {
    input_by_receive_ = true;
    received_begin_ = 0;
    received_end_ = 0;
    transport.socket().async_receive(boost::asio::buffer(received_),
                                     [self = shared_from_this()](const boost::system::error_code& error,
                                                                 std::size_t count) {
                                       self->on_received(error, count);
                                     });
    return;
  }
  const std::uint32_t generation = read_generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  transport.socket().async_wait(boost::asio::ip::tcp::socket::wait_read,
                                [self = shared_from_this(), generation](const boost::system::error_code& error) {
                                  self->on_readable(generation, error);
                                });
}

void SessionWake::on_readable(std::uint32_t generation, const boost::system::error_code& error) {
  if (generation != read_generation_.load(std::memory_order_acquire)) {
    return; // cancelled: the session has already marked the input
  }
  if (error && error != boost::asio::error::operation_aborted) {
    input_error_ = error;
  }
  read_waiting_.store(false, std::memory_order_release);
  readable_.store(true, std::memory_order_release);
  bell_->ring();
}

// Every completion counts, a cancelled one too: its bytes, if any, are the stream's next.
// The end of the stream is no error here: it is the input's end.
void SessionWake::on_received(const boost::system::error_code& error, std::size_t count) {
  received_end_ = static_cast<std::uint8_t>(count);
  input_unknown_ = count == 0 && error == boost::asio::error::operation_aborted;
  input_end_ = count == 0 && error == boost::asio::error::eof;
  if (error && error != boost::asio::error::operation_aborted && error != boost::asio::error::eof) {
    input_error_ = error;
  }
  read_waiting_.store(false, std::memory_order_release);
  readable_.store(true, std::memory_order_release);
  bell_->ring();
}

void SessionWake::output_blocked(SessionTransport& transport) {
  writable_.store(false, std::memory_order_release);
  if (write_waiting_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  const std::uint32_t generation = write_generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // An error here (a closed socket) shows up again at the next write attempt.
  transport.socket().async_wait(boost::asio::ip::tcp::socket::wait_write,
                                [self = shared_from_this(), generation](const boost::system::error_code&) {
                                  self->on_writable(generation);
                                });
}

void SessionWake::on_writable(std::uint32_t generation) {
  if (generation != write_generation_.load(std::memory_order_acquire)) {
    return;
  }
  write_waiting_.store(false, std::memory_order_release);
  writable_.store(true, std::memory_order_release);
  bell_->ring();
}

void SessionWake::arm_deadline(std::chrono::steady_clock::time_point at) {
  if (timer_at_ == at) {
    return;
  }
  if (!timer_) {
    timer_.emplace(executor_);
  }
  timer_at_ = at;
  timer_->expires_at(at);
  timer_->async_wait([bell = bell_](const boost::system::error_code& error) {
    if (!error) {
      bell->ring();
    }
  });
}

void SessionWake::disarm_deadline() {
  if (timer_ && timer_at_) {
    timer_at_.reset();
    timer_->cancel();
  }
}

void SessionWake::cancel_socket_waits(SessionTransport& transport) {
  if (!socket_wait_pending()) {
    return;
  }
  if (!input_by_receive_) {
    // The readiness read instead marks the input itself when its completion comes.
    read_generation_.fetch_add(1, std::memory_order_acq_rel);
    read_waiting_.store(false, std::memory_order_release);
    readable_.store(true, std::memory_order_release);
  }
  write_generation_.fetch_add(1, std::memory_order_acq_rel);
  write_waiting_.store(false, std::memory_order_release);
  writable_.store(true, std::memory_order_release);
  boost::system::error_code ignored;
  (void)transport.socket().cancel(ignored);
}

bool ShutdownCache::is_set(const std::shared_ptr<ShutdownWatch>& watch) noexcept {
  if (!watch) {
    return false;
  }
  const std::uint64_t version = watch->version();
  if (watch.get() != watch_ || version != version_) {
    value_ = watch->get();
    watch_ = watch.get();
    version_ = version;
  }
  return value_;
}

} // namespace kestrum
