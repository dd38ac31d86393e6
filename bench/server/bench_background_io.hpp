#pragma once

// An io_context run on a thread of its own, as a benchmark runs the relay it measures
// beside the thread that feeds it. The context does not run out of work until stop(),
// which returns once that thread has ended; the destructor stops it too.

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrum::bench {

class BackgroundIo {
public:
  explicit BackgroundIo(boost::asio::io_context& io)
      : io_(io), work_(boost::asio::make_work_guard(io)), thread_([&io] { io.run(); }) {}
  BackgroundIo(const BackgroundIo&) = delete;
  BackgroundIo& operator=(const BackgroundIo&) = delete;
  ~BackgroundIo() { stop(); }

  void stop() {
    if (!thread_.joinable()) {
      return;
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

} // namespace kestrum::bench
