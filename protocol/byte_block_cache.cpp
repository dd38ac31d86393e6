#include "protocol/byte_block_cache.hpp"

#include <array>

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

struct FreeBlock {
  FreeBlock* next;
};

// Set once the thread's cache is gone, so that a block given back later (by another
// thread-local object's destructor) goes to the allocator. Trivial, so it outlives the
// cache.
thread_local constinit bool cache_gone = false;

struct ThreadBlocks {
  std::array<FreeBlock*, kClassCount> heads{};
  std::size_t kept_bytes = 0;

  ThreadBlocks() = default;
  ThreadBlocks(const ThreadBlocks&) = delete;
  ThreadBlocks& operator=(const ThreadBlocks&) = delete;
  ~ThreadBlocks() {
    cache_gone = true;
    for (std::size_t size_class = 0; size_class < kClassCount; ++size_class) {
      while (FreeBlock* block = heads[size_class]) {
        KESTRUM_UNPOISON_BLOCK(block, class_bytes(size_class));
        heads[size_class] = block->next;
        ::operator delete(block, class_bytes(size_class));
      }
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
  if (!cache_gone) {
    if (FreeBlock* block = cache.heads[size_class]) {
      KESTRUM_UNPOISON_BLOCK(block, class_bytes(size_class));
      cache.heads[size_class] = block->next;
      cache.kept_bytes -= class_bytes(size_class);
      return block;
    }
  }
  return ::operator new(class_bytes(size_class));
}

void give_byte_block(void* block, std::size_t bytes) noexcept {
  const std::size_t size_class = class_of(bytes);
  if (size_class == kClassCount) {
    ::operator delete(block, bytes);
    return;
  }
  const std::size_t size = class_bytes(size_class);
  if (cache_gone || cache.kept_bytes + size > kKeptBytes) {
    ::operator delete(block, size);
    return;
  }
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = cache.heads[size_class];
  cache.heads[size_class] = free_block;
  cache.kept_bytes += size;
  KESTRUM_POISON_BLOCK(reinterpret_cast<char*>(block) + sizeof(FreeBlock),
                       size - sizeof(FreeBlock));
}

} // namespace kestrum::protocol
