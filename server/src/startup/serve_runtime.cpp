/*
 * Owns the event loops and the blocking pool, and lets an ordinary thread wait for a coroutine.
 * start builds and launches the loops, block_on runs the root task on the first one, and shutdown
 * takes everything down in a fixed order.
 */
#include "startup/serve_runtime.hpp"

#include <exception>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "core/diagnostic_line.hpp"

namespace kestrum {

ServeRuntime::ServeRuntime() : pool_(std::make_unique<BlockingPool>()) {}

ServeRuntime::~ServeRuntime() {
  shutdown();
}

std::expected<std::unique_ptr<ServeRuntime>, std::string> ServeRuntime::start(std::size_t loops) {
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<ServeRuntime> runtime(new ServeRuntime());
  const std::size_t count = loops == 0 ? 1 : loops;
  runtime->loops_.reserve(count);
  runtime->executors_.reserve(count);
  // Every loop and executor exists before the first thread starts, so neither vector changes while
  // a loop runs.
  for (std::size_t i = 0; i < count; ++i) {
    runtime->loops_.push_back(std::make_unique<EventLoop>(i));
    runtime->executors_.push_back(runtime->loops_.back()->executor());
  }
  for (const auto& loop : runtime->loops_) {
    if (auto started = loop->start(); !started) {
      return std::unexpected(std::move(started.error())); // the destructor joins the started ones
    }
  }
  return runtime;
}

boost::asio::any_io_executor ServeRuntime::executor() noexcept {
  return executors_.front();
}

// Must not be called from loop 0's own thread, which would then wait for work only it can run. The
// handler may refer to the local promise because get() blocks until the handler has set it.
int ServeRuntime::block_on(boost::asio::awaitable<int> body) {
  std::promise<int> result;
  std::future<int> finished = result.get_future();
  boost::asio::co_spawn(loops_.front()->context(), std::move(body),
                        [&result](const std::exception_ptr& error, int code) {
    if (!error) {
      result.set_value(code);
      return;
    }
    // This text remains when the thrown object is not a std::exception.
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      what = caught.what();
    } catch (...) {
    }
    DiagnosticLine("KESTRUM_TASK_FAILED").field("task", "serve").field("error", what).emit();
    result.set_value(1);
  });
  return finished.get();
}

void ServeRuntime::shutdown() {
  // Lets the destructor follow an explicit shutdown without repeating it.
  if (shut_down_) {
    return;
  }
  shut_down_ = true;
  for (const auto& loop : loops_) {
    loop->stop();
  }
  for (const auto& loop : loops_) {
    loop->join();
  }
  // From here on pool_ is null, so blocking_pool() must no longer be called.
  pool_.reset(); // finishes the work it holds, then joins its threads
  for (const auto& loop : loops_) {
    loop->shut_down_context();
  }
}

} // namespace kestrum
