#pragma once

// The values the share writer publishes after each committed round, for readers
// outside the writer.
//
// SharePreviewRowCounter: the server's total of visible files (over all sessions, files
// minus duplicates) as of the last committed round, and the highest value that total
// has reached. Only the writer's batch writes them.
//
// ShareMutationSequence: a sequence lock over the catalogue's share totals. Bit 0 of the
// word is set while a round is being applied; the rest counts committed requests (the
// word grows by 2 per committed request). A reader of the totals (the initial sync of a
// server link) reads the word, reads the totals, and reads the word again: an odd word
// means a round is in flight ("share-mutation-in-progress"), a changed one that a round
// committed meanwhile.
//
// Thread-safe (atomics).

#include <atomic>
#include <cstdint>

namespace kestrum {

struct SharePreviewRowCounter {
  std::atomic<std::uint64_t> visible_files{0};
  std::atomic<std::uint64_t> high_water{0};
};

class ShareMutationSequence {
public:
  [[nodiscard]] std::uint64_t load() const noexcept {
    return word_.load(std::memory_order_acquire);
  }
  // Marks a round in flight: the word goes from `expected` (even) to `expected | 1`.
  // False when the word was not `expected` any more.
  [[nodiscard]] bool try_begin(std::uint64_t expected) noexcept {
    return word_.compare_exchange_strong(expected, expected | 1, std::memory_order_acq_rel);
  }
  // Stores `word` (the new even word after a commit, or the old one after a rollback).
  void publish(std::uint64_t word) noexcept { word_.store(word, std::memory_order_release); }

private:
  std::atomic<std::uint64_t> word_{0};
};

} // namespace kestrum
