#pragma once

// The blocks that SharedBytes::build takes for its bytes and their reference count. An
// encoded frame lives from the read that made it to the write that sends it, often on
// two event loops, and the allocator's own per-thread cache holds only a few chunks of
// each size: past them, every frame of a busy loop paid the allocator's bins and merges
// once to take its block and once to free it. Blocks of up to 512 bytes are therefore
// kept in a few size classes per thread instead: a block given back goes to the cache
// of the thread that gives it, whichever thread took it, so two loops that exchange
// frames both ways each reuse what the other sent. A thread keeps at most 512 KiB of
// blocks, and at most half of that of one class (a loop given blocks of a size it never
// takes, as the parts of channel lines that other loops make for it, keeps room for the
// frames it does take); beyond that it gathers what it is given back in batches of one class and
// leaves them, up to 256 KiB of each class, in a depot that a thread with nothing of that class
// kept takes a batch from (a loop whose sessions receive more than they send feeds the
// loop of their senders). Past the depot, and for larger blocks, the allocator takes and
// frees as usual.
// A thread's cache is freed when the thread ends; a block given back after that goes
// straight to the allocator.
//
// Thread-safe: each thread touches only its own cache; the depot takes a lock once per
// batch. Under AddressSanitizer a cached
// block stays poisoned (but for its first word, which links the cache), so a read of
// freed bytes is still reported.

#include <cstddef>
#include <new>

namespace kestrum::protocol {

// A block of at least `bytes` bytes, aligned as operator new aligns; throws
// std::bad_alloc as operator new does.
[[nodiscard]] void* take_byte_block(std::size_t bytes);
// Gives back a block that take_byte_block returned for the same `bytes`.
void give_byte_block(void* block, std::size_t bytes) noexcept;

// The allocator over those blocks, for std::allocate_shared.
template <class T> struct ByteBlockAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;

  ByteBlockAllocator() = default;
  template <class U> ByteBlockAllocator(const ByteBlockAllocator<U>& /*other*/) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(take_byte_block(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { give_byte_block(block, n * sizeof(T)); }

  template <class U> friend bool operator==(const ByteBlockAllocator& /*a*/,
                                            const ByteBlockAllocator<U>& /*b*/) noexcept {
    return true;
  }
};

} // namespace kestrum::protocol
