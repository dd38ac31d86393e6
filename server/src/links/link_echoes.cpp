/*
 * Keeps the awaited numbers, each with a flag for its return, and the counter that deals them out
 * under one mutex.
 */
#include "links/link_echoes.hpp"

namespace kestrum {

namespace {

constexpr std::uint32_t kFirstEcho = std::uint32_t{1} << 31U;

} // namespace

std::uint32_t LinkEchoes::expect() {
  const std::lock_guard lock(mutex_);
  std::uint32_t number = 0;
  do {
    // The top bit is fixed and the low 31 bits count: next_ 0 gives 2147483648, 1 gives
    // 2147483649. After a wrap, numbers still awaited are skipped.
    number = kFirstEcho | (next_++ & (kFirstEcho - 1));
  } while (awaited_.contains(number));
  awaited_.emplace(number, false);
  return number;
}

bool LinkEchoes::arrived(std::uint32_t number) {
  const std::lock_guard lock(mutex_);
  const auto found = awaited_.find(number);
  if (found == awaited_.end()) {
    return false;
  }
  found->second = true;
  return true;
}

bool LinkEchoes::take(std::uint32_t number) {
  const std::lock_guard lock(mutex_);
  const auto found = awaited_.find(number);
  // A number not yet back stays awaited, so the caller can ask again.
  if (found == awaited_.end() || !found->second) {
    return false;
  }
  awaited_.erase(found);
  return true;
}

void LinkEchoes::forget(std::uint32_t number) {
  const std::lock_guard lock(mutex_);
  awaited_.erase(number);
}

} // namespace kestrum
