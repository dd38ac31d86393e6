#include "async/event_loop.hpp"

#include <array>
#include <atomic>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "async/read_mostly_mutex.hpp"
#include "async/thread_name.hpp"
#include "core/diagnostic_line.hpp"
#include "platform/thread_heap_reserve.hpp"

namespace kestrum {

namespace {

// What a loop's heap may grow to without a system call (platform/thread_heap_reserve.hpp):
// a logged-in connection keeps about 11 KiB on its loop, so about 3,000 connections a loop
// besides what loop 0 keeps from the start (some MiB). Address space only, within the
// 64 MiB glibc maps for each thread heap anyway.
constexpr std::size_t kLoopHeapReserve = std::size_t{48} << 20;

// The contexts of the loops that exist, for is_event_loop_context: a small table read
// without a lock (a spawn asks it), written as loops come and go. Slots up to `used` are
// scanned; a loop takes the first free one.
constexpr std::size_t kLoopSlots = 1024;
std::array<std::atomic<const boost::asio::execution_context*>, kLoopSlots> loop_contexts{};
std::atomic<std::size_t> used_loop_slots{0};

void enter_loop_context(const boost::asio::execution_context& context) {
  for (std::size_t i = 0; i < kLoopSlots; ++i) {
    const boost::asio::execution_context* expected = nullptr;
    if (loop_contexts[i].compare_exchange_strong(expected, &context)) {
      std::size_t used = used_loop_slots.load();
      while (used < i + 1 && !used_loop_slots.compare_exchange_weak(used, i + 1)) {
      }
      return;
    }
  }
  // More loops than slots: the rest are taken for shared contexts and keep strands.
}

void leave_loop_context(const boost::asio::execution_context& context) noexcept {
  const std::size_t used = used_loop_slots.load();
  for (std::size_t i = 0; i < used; ++i) {
    const boost::asio::execution_context* expected = &context;
    if (loop_contexts[i].compare_exchange_strong(expected, nullptr)) {
      return;
    }
  }
}

// The flush of the diagnostic lines held on a loop's thread (DiagnosticLine::emit_later),
// posted behind the handlers of the turn that held the first of them.
void schedule_later_line_flush(void* context) {
  boost::asio::post(*static_cast<boost::asio::io_context*>(context), [] { flush_later_lines(); });
}

} // namespace

EventLoop::EventLoop(std::size_t index)
    : index_(index),
      wake_queue_(&boost::asio::make_service<LoopWakeQueue>(io_, io_.get_executor(), index)),
      work_(boost::asio::make_work_guard(io_)) {
  enter_loop_context(io_);
}

EventLoop::~EventLoop() {
  stop();
  join();
  leave_loop_context(io_);
}

std::expected<void, std::string> EventLoop::start() {
  try {
    thread_ = std::thread([this] {
      set_current_thread_name("kestrum-loop-" + std::to_string(index_));
      ReadMostlyMutex::use_slot_for_loop(index_);
      reserve_thread_heap(kLoopHeapReserve);
      wake_queue_->enter_thread();
      install_later_line_flush(schedule_later_line_flush, &io_);
      io_.run();
      // A stopped loop runs no more flushes: what it held is written now.
      install_later_line_flush(nullptr, nullptr);
      flush_later_lines();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

void EventLoop::stop() {
  work_.reset();
  io_.stop();
}

void EventLoop::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void EventLoop::shut_down_context() { io_.shut_down(); }

bool is_event_loop_context(const boost::asio::execution_context& context) noexcept {
  const std::size_t used = used_loop_slots.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    if (loop_contexts[i].load(std::memory_order_acquire) == &context) {
      return true;
    }
  }
  return false;
}

} // namespace kestrum
