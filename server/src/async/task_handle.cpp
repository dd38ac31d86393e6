/*
 * Holds the non-template half of task spawning: each spawn function binds a cancellation slot to
 * the completion handler of a single co_spawn call. The erased form passes what escaped the task
 * to a callback, while the detached forms drop it. An escaped exception can be turned into a
 * TaskFailure, which the two text functions render.
 */
#include "async/task_handle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/diagnostic_line.hpp"

namespace kestrum {

std::string error_text(const TaskFailure& failure) {
  return failure.cancelled ? std::string("task was cancelled") : failure.what;
}

std::string error_debug(const TaskFailure& failure) {
  // The {:?} format quotes and escapes the text, so the message disk "x" becomes Failed("disk
  // \"x\"").
  return failure.cancelled ? std::string("Cancelled") : fmt::format("Failed({:?})", failure.what);
}

namespace task_handle_detail {

TaskFailure classify_task_exception(std::string_view name, std::exception_ptr error) {
  TaskFailure failure;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      // Returns before the log line and leaves `what` empty, since cancellation is a normal end.
      failure.cancelled = true;
      return failure;
    }
    failure.what = e.what();
  } catch (const std::exception& e) {
    failure.what = e.what();
  } catch (...) {
    failure.what = "unknown exception";
  }
  DiagnosticLine("KESTRUM_TASK_FAILED").field("task", name).field("error", failure.what).emit();
  return failure;
}

void spawn_erased(boost::asio::any_io_executor strand, boost::asio::cancellation_slot slot,
                  boost::asio::awaitable<void> task,
                  std::move_only_function<void(std::exception_ptr)> done) {
  // The handler lambda is mutable because calling a move_only_function<void(...)> needs a
  // non-const object.
  boost::asio::co_spawn(std::move(strand), std::move(task),
                        boost::asio::bind_cancellation_slot(
                            slot, [done = std::move(done)](std::exception_ptr error) mutable {
                              done(error);
                            }));
}

} // namespace task_handle_detail

void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                    boost::asio::cancellation_slot slot) {
  boost::asio::co_spawn(std::move(executor), std::move(task),
                        boost::asio::bind_cancellation_slot(slot, boost::asio::detached));
}

void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                    std::shared_ptr<boost::asio::cancellation_signal> signal) {
  // The slot is read first because the capture below moves `signal` away and leaves it null.
  const boost::asio::cancellation_slot slot = signal->slot();
  boost::asio::co_spawn(std::move(executor), std::move(task),
                        boost::asio::bind_cancellation_slot(
                            slot, [kept = std::move(signal)](const std::exception_ptr&) {}));
}

} // namespace kestrum
