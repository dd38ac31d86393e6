#include "async/read_mostly_mutex.hpp"

#include <atomic>
#include <mutex>

namespace kestrum {

namespace {

constexpr std::size_t kNoSlot = ReadMostlyMutex::kSlots;
// The top slots that threads other than the event loops' share. They read the registry
// seldom, and two of them in one slot only read one after the other: a reader holds one
// slot of the one lock and never waits while it holds it, and a writer takes slots in one
// order, so sharing cannot deadlock. More slots here would make every writer take more.
constexpr std::size_t kOtherSlots = 4;
static_assert(kOtherSlots >= 1 && kOtherSlots < ReadMostlyMutex::kSlots,
              "slot 0 is never one of the others'");
thread_local std::size_t thread_slot = kNoSlot;

} // namespace

void ReadMostlyMutex::use_slot_for_loop(std::size_t loop) noexcept { thread_slot = loop % kSlots; }

std::size_t ReadMostlyMutex::own_slot() noexcept {
  if (thread_slot == kNoSlot) {
    static std::atomic<std::size_t> next_other{0};
    const std::size_t turn = next_other.fetch_add(1, std::memory_order_relaxed) % kOtherSlots;
    thread_slot = kSlots - 1 - turn;
  }
  return thread_slot;
}

void ReadMostlyMutex::add_used_slot(std::size_t slot) {
  const std::lock_guard writers_out(slots_[0].mutex);
  used_slots_.fetch_or(std::uint32_t{1} << slot, std::memory_order_release);
}

} // namespace kestrum
