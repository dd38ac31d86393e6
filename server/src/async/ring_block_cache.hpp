#pragma once

// RingBlockCache<T, FirstCapacity, KeptBytes>: the rings of one kind of RingQueue
// (async/ring_queue.hpp) that each thread keeps for reuse. A queue gives its ring back
// whenever it empties, so a queue that fills in bursts takes a ring for every burst; and
// the queue of a session is filled on the sender's thread and emptied on the
// recipient's, so the allocator would take the ring on one thread and free it on
// another, each time through the allocator's locked arena. Instead a ring given back
// goes to a small list of the thread that gives it, whichever thread took it, and the
// next ring of that size taken on that thread comes from there: two event loops that
// exchange messages both ways each reuse the rings the other filled.
//
// Two sizes are kept, the first ring (`FirstCapacity` slots) and the one it grows into
// once, up to `KeptBytes` of rings a thread; other sizes, and rings beyond that, are
// taken from and given to the allocator as usual. A thread's rings are freed
// when the thread ends; a ring given back after that (by another thread-local object's
// destructor) goes straight to the allocator.
//
// Thread-safe: each thread touches only its own lists. Under AddressSanitizer a kept
// ring stays poisoned (but for its first word, which links the list), so a read of a
// slot of a ring given back is still reported.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kestrum {

template <class T, std::size_t FirstCapacity, std::size_t KeptBytes>
class RingBlockCache {
public:
  // The largest capacity kept: a ring one growth past the first.
  static constexpr std::size_t kLargestKept = FirstCapacity * 2;

  // Room for `capacity` slots, none of them holding an object: a ring this thread kept
  // when it has one of that size, else new storage (which may throw std::bad_alloc).
  [[nodiscard]] static T* take(std::size_t capacity) {
    const std::size_t shelf = shelf_of(capacity);
    if (shelf < kShelves) {
      Shelves& shelves = shelves_;
      if (Link* link = shelves.top[shelf]) {
        unpoison(link, capacity);
        shelves.top[shelf] = link->next;
        shelves.kept_bytes -= capacity * sizeof(T);
        return static_cast<T*>(static_cast<void*>(link));
      }
    }
    return std::allocator<T>().allocate(capacity);
  }

  // Gives back `slots`, taken by take(capacity) on any thread, with no slot holding an
  // object.
  static void give(T* slots, std::size_t capacity) noexcept {
    const std::size_t shelf = shelf_of(capacity);
    Shelves& shelves = shelves_;
    if (shelf < kShelves && shelves.kept_bytes + capacity * sizeof(T) <= KeptBytes &&
        open(shelves)) {
      Link* link = std::construct_at(static_cast<Link*>(static_cast<void*>(slots)),
                                     Link{shelves.top[shelf]});
      shelves.top[shelf] = link;
      shelves.kept_bytes += capacity * sizeof(T);
      poison(link, capacity);
      return;
    }
    std::allocator<T>().deallocate(slots, capacity);
  }

private:
  static_assert(KeptBytes > 0);
  static constexpr std::size_t kShelves = 2;

  // A kept ring's first bytes: the next ring of its list.
  struct Link {
    Link* next;
  };
  static_assert(sizeof(T) * FirstCapacity >= sizeof(Link));
  static_assert(alignof(Link) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  enum class State : std::uint8_t {
    Unused, // nothing kept yet: the thread's emptier is not set up
    Open,   // the emptier frees the lists when the thread ends
    Gone,   // the thread is ending and its lists are freed
  };

  // Trivial, so it stays readable after the emptier has run.
  struct Shelves {
    std::array<Link*, kShelves> top;
    std::size_t kept_bytes;
    State state;
  };

  struct Emptier {
    Emptier() = default;
    Emptier(const Emptier&) = delete;
    Emptier& operator=(const Emptier&) = delete;
    ~Emptier() {
      Shelves& shelves = shelves_;
      shelves.state = State::Gone;
      for (std::size_t shelf = 0; shelf < kShelves; ++shelf) {
        const std::size_t capacity = FirstCapacity << shelf;
        while (Link* link = shelves.top[shelf]) {
          unpoison(link, capacity);
          shelves.top[shelf] = link->next;
          std::allocator<T>().deallocate(static_cast<T*>(static_cast<void*>(link)), capacity);
        }
      }
      shelves.kept_bytes = 0;
    }
    // Touching the emptier is what registers its destructor for this thread.
    void arm() noexcept { armed = true; }
    bool armed = false;
  };

  [[nodiscard]] static constexpr std::size_t shelf_of(std::size_t capacity) noexcept {
    return capacity == FirstCapacity ? 0 : capacity == kLargestKept ? 1 : kShelves;
  }

  // Whether this thread may keep a ring: its lists will be freed when it ends.
  [[nodiscard]] static bool open(Shelves& shelves) noexcept {
    if (shelves.state == State::Unused) {
      emptier_.arm();
      shelves.state = State::Open;
    }
    return shelves.state == State::Open;
  }

  static void poison([[maybe_unused]] Link* link, [[maybe_unused]] std::size_t capacity) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(link + 1, capacity * sizeof(T) - sizeof(Link));
#endif
  }
  static void unpoison([[maybe_unused]] Link* link,
                       [[maybe_unused]] std::size_t capacity) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(link, capacity * sizeof(T));
#endif
  }

  static inline thread_local constinit Shelves shelves_{};
  static inline thread_local Emptier emptier_;
};

} // namespace kestrum
