#include "protocol/frames/byte_block_cache.hpp"

#include <array>
#include <atomic>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KESTRUM_POISON_BLOCK(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define KESTRUM_UNPOISON_BLOCK(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define KESTRUM_POISON_BLOCK(address, size) ((void)(address), (void)(size))
#define KESTRUM_UNPOISON_BLOCK(address, size) ((void)(address), (void)(size))
#endif

namespace kestrum::protocol {
namespace {

// Class sizes double from 64 bytes: a frame of a private or channel line with its count
// takes one block of 128 or 256 bytes.
constexpr std::size_t kSmallestClassBytes = 64;
constexpr std::size_t kClassCount = 4; // 64, 128, 256, 512
// What one thread keeps: a loop that serves 250 pairs of busy chatters frees some 2,000
// frames in one burst before it reads the next lines.
constexpr std::size_t kKeptBytes = 512 * 1024;
// What one thread keeps of one class. A thread that is given blocks of a class it never
// takes (a loop that frees what others made for it) would otherwise fill its whole cache
// with them and keep no room for the classes it does take.
constexpr std::size_t kKeptBytesPerClass = kKeptBytes / 2;
// Blocks of one class that a thread with a full cache gathers before it hands them to
// the depot in one step: the depot's lock is then taken once for so many frames.
constexpr std::size_t kBatchBlocks = 64;
// What the depot holds at most of each class; past it a full batch goes to the
// allocator. Per class, so that a surplus of one size never crowds out another.
constexpr std::size_t kDepotBytesPerClass = 256 * 1024;

constexpr std::size_t class_bytes(std::size_t size_class) noexcept {
  return kSmallestClassBytes << size_class;
}

// The class that serves `bytes`; kClassCount when the block is too large for any.
constexpr std::size_t class_of(std::size_t bytes) noexcept {
  std::size_t size_class = 0;
  while (size_class < kClassCount && class_bytes(size_class) < bytes) {
    ++size_class;
  }
  return size_class;
}

// A kept block's first bytes, which stay readable under AddressSanitizer.
struct FreeBlock {
  FreeBlock* next;       // the next block of its list or batch
  FreeBlock* next_batch; // on a batch's first block in the depot: the next batch
};
static_assert(sizeof(FreeBlock) <= kSmallestClassBytes);

void poison(FreeBlock* block, std::size_t size) noexcept {
  KESTRUM_POISON_BLOCK(reinterpret_cast<char*>(block) + sizeof(FreeBlock),
                       size - sizeof(FreeBlock));
}

void free_list(FreeBlock* block, std::size_t size) noexcept {
  while (block != nullptr) {
    KESTRUM_UNPOISON_BLOCK(block, size);
    FreeBlock* next = block->next;
    ::operator delete(block, size);
    block = next;
  }
}

// Where threads trade whole batches: frames flow from the loops that read them to the
// loops that write them, so a loop whose sessions receive more than they send fills its
// cache and keeps freeing, while the loop of their senders keeps taking new blocks. Each
// such free and take went to the allocator, whose arena lock the two loops then fought
// over (a block freed on another thread than the one that took it goes back to the
// taker's arena, under that arena's lock). Through the depot the full loop's surplus
// reaches the empty loop instead, one lock for kBatchBlocks frames.
//
// It lives as long as the process: what it holds at exit stays reachable from here.
class Depot {
public:
  // Keeps the batch of kBatchBlocks blocks of `size_class` that starts at `batch`; false
  // (nothing kept) when the depot is full.
  bool deposit(std::size_t size_class, FreeBlock* batch) noexcept {
    const std::size_t bytes = kBatchBlocks * class_bytes(size_class);
    std::lock_guard lock(mutex_);
    if (bytes_[size_class] + bytes > kDepotBytesPerClass) {
      return false;
    }
    batch->next_batch = batches_[size_class].load(std::memory_order_relaxed);
    batches_[size_class].store(batch, std::memory_order_relaxed);
    bytes_[size_class] += bytes;
    return true;
  }

  // A batch of kBatchBlocks blocks of `size_class`, linked through `next`; null when the
  // depot has none.
  FreeBlock* withdraw(std::size_t size_class) noexcept {
    std::lock_guard lock(mutex_);
    FreeBlock* batch = batches_[size_class].load(std::memory_order_relaxed);
    if (batch != nullptr) {
      batches_[size_class].store(batch->next_batch, std::memory_order_relaxed);
      bytes_[size_class] -= kBatchBlocks * class_bytes(size_class);
    }
    return batch;
  }

  // Whether a withdrawal could find a batch, without the lock: a stale answer only costs
  // one allocation or one look under the lock.
  [[nodiscard]] bool may_hold(std::size_t size_class) const noexcept {
    return batches_[size_class].load(std::memory_order_relaxed) != nullptr;
  }

private:
  std::mutex mutex_;
  // Written under the lock; atomic only for may_hold's look.
  std::array<std::atomic<FreeBlock*>, kClassCount> batches_{};
  std::array<std::size_t, kClassCount> bytes_{};
};

constinit Depot depot;

// Set once the thread's cache is gone, so that a block given back later (by another
// thread-local object's destructor) goes to the allocator. Trivial, so it outlives the
// cache.
thread_local constinit bool cache_gone = false;

struct ThreadBlocks {
  std::array<FreeBlock*, kClassCount> heads{};
  std::size_t kept_bytes = 0;
  std::array<std::size_t, kClassCount> class_kept_bytes{};
  // The batch of each class that blocks given back while the cache is full gather in,
  // and how many it holds; not counted in kept_bytes.
  std::array<FreeBlock*, kClassCount> gathering{};
  std::array<std::size_t, kClassCount> gathered{};

  ThreadBlocks() = default;
  ThreadBlocks(const ThreadBlocks&) = delete;
  ThreadBlocks& operator=(const ThreadBlocks&) = delete;
  ~ThreadBlocks() {
    cache_gone = true;
    for (std::size_t size_class = 0; size_class < kClassCount; ++size_class) {
      free_list(heads[size_class], class_bytes(size_class));
      free_list(gathering[size_class], class_bytes(size_class));
    }
  }
};

thread_local ThreadBlocks cache;

} // namespace

void* take_byte_block(std::size_t bytes) {
  const std::size_t size_class = class_of(bytes);
  if (size_class == kClassCount) {
    return ::operator new(bytes);
  }
  const std::size_t size = class_bytes(size_class);
  if (!cache_gone) {
    if (FreeBlock* block = cache.heads[size_class]) {
      KESTRUM_UNPOISON_BLOCK(block, size);
      cache.heads[size_class] = block->next;
      cache.kept_bytes -= size;
      cache.class_kept_bytes[size_class] -= size;
      return block;
    }
    if (FreeBlock* block = cache.gathering[size_class]) {
      KESTRUM_UNPOISON_BLOCK(block, size);
      cache.gathering[size_class] = block->next;
      --cache.gathered[size_class];
      return block;
    }
    // The rest of a withdrawn batch joins the cache, so only while it fits there.
    if (cache.kept_bytes + (kBatchBlocks - 1) * size <= kKeptBytes &&
        cache.class_kept_bytes[size_class] + (kBatchBlocks - 1) * size <= kKeptBytesPerClass &&
        depot.may_hold(size_class)) {
      if (FreeBlock* block = depot.withdraw(size_class)) {
        KESTRUM_UNPOISON_BLOCK(block, size);
        cache.heads[size_class] = block->next;
        cache.kept_bytes += (kBatchBlocks - 1) * size;
        cache.class_kept_bytes[size_class] += (kBatchBlocks - 1) * size;
        return block;
      }
    }
  }
  return ::operator new(size);
}

void give_byte_block(void* block, std::size_t bytes) noexcept {
  const std::size_t size_class = class_of(bytes);
  if (size_class == kClassCount) {
    ::operator delete(block, bytes);
    return;
  }
  const std::size_t size = class_bytes(size_class);
  if (cache_gone) {
    ::operator delete(block, size);
    return;
  }
  auto* free_block = static_cast<FreeBlock*>(block);
  if (cache.kept_bytes + size <= kKeptBytes &&
      cache.class_kept_bytes[size_class] + size <= kKeptBytesPerClass) {
    free_block->next = cache.heads[size_class];
    cache.heads[size_class] = free_block;
    cache.kept_bytes += size;
    cache.class_kept_bytes[size_class] += size;
    poison(free_block, size);
    return;
  }
  free_block->next = cache.gathering[size_class];
  poison(free_block, size);
  if (++cache.gathered[size_class] < kBatchBlocks) {
    cache.gathering[size_class] = free_block;
    return;
  }
  cache.gathering[size_class] = nullptr;
  cache.gathered[size_class] = 0;
  if (!depot.deposit(size_class, free_block)) {
    free_list(free_block, size);
  }
}

} // namespace kestrum::protocol
