#include "startup/serve_runtime.hpp"

#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include <sched.h>

#include <boost/asio/co_spawn.hpp>

#include "core/diagnostic_line.hpp"

namespace kestrum {

std::optional<std::size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<std::size_t>(count);
    }
  }
  const unsigned online = std::thread::hardware_concurrency();
  if (online == 0) {
    return std::nullopt;
  }
  return online;
}

ServeRuntime::ServeRuntime()
    : work_(boost::asio::make_work_guard(io_)), pool_(std::make_unique<BlockingPool>()) {}

ServeRuntime::~ServeRuntime() {
  shutdown();
}

std::expected<std::unique_ptr<ServeRuntime>, std::string>
ServeRuntime::start(std::size_t worker_threads) {
  std::unique_ptr<ServeRuntime> runtime(new ServeRuntime());
  const std::size_t count = worker_threads == 0 ? 1 : worker_threads;
  try {
    runtime->workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      runtime->workers_.emplace_back([io = &runtime->io_] { io->run(); });
    }
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what())); // the destructor joins the started ones
  }
  return runtime;
}

boost::asio::any_io_executor ServeRuntime::executor() noexcept {
  return io_.get_executor();
}

int ServeRuntime::block_on(boost::asio::awaitable<int> body) {
  std::promise<int> result;
  std::future<int> finished = result.get_future();
  boost::asio::co_spawn(io_, std::move(body), [&result](const std::exception_ptr& error, int code) {
    if (!error) {
      result.set_value(code);
      return;
    }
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
  work_.reset();
  io_.stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  workers_.clear();
  pool_.reset(); // finishes the work it holds, then joins its threads
}

} // namespace kestrum
