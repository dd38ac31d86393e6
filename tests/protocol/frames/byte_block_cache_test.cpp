#include "protocol/frames/byte_block_cache.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/shared_bytes.hpp"

namespace kestrum::protocol {
namespace {

// Bytes of `size` that tell apart buffers built with different seeds.
std::string pattern(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
  }
  return bytes;
}

SharedBytes built(std::size_t size, std::size_t seed) {
  const std::string bytes = pattern(size, seed);
  return SharedBytes::build(size,
                            [&bytes](char* out) { std::memcpy(out, bytes.data(), bytes.size()); });
}

// A block given back is taken again by the next request of its class on the same
// thread, and never while it is still held: buffers alive together keep their own
// bytes, whatever the order in which others were freed (sizes around every class edge
// and above the largest class).
TEST(ByteBlockCacheTest, ReusesFreedBlocksWithoutSharingLiveOnes) {
  const std::vector<std::size_t> sizes = {1, 20, 40, 48, 49, 100, 112, 113, 200, 240, 241,
                                          400, 496, 497, 600, 4000};
  std::vector<SharedBytes> live;
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      live.push_back(built(sizes[i], round * 100 + i));
    }
    // Free every other buffer, so the next round takes blocks between live ones.
    for (std::size_t i = live.size() - sizes.size(); i < live.size(); i += 2) {
      live[i] = SharedBytes();
    }
  }
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 1; i < sizes.size(); i += 2) {
      EXPECT_EQ(live[round * sizes.size() + i].view(), pattern(sizes[i], round * 100 + i))
          << "round " << round << " size " << sizes[i];
    }
  }

  // Empties the thread's cache of every class first (at most 8,192 blocks of the
  // smallest), so that whatever ran before on the thread cannot have left it too full to
  // take the freed block.
  std::vector<SharedBytes> drain;
  for (const std::size_t size :
       {std::size_t{40}, std::size_t{100}, std::size_t{200}, std::size_t{400}}) {
    for (std::size_t i = 0; i < 8200; ++i) {
      drain.push_back(built(size, i));
    }
  }
  const void* freed = nullptr;
  {
    const SharedBytes first = built(100, 1);
    freed = first.data();
  }
  const SharedBytes again = built(90, 2);
  EXPECT_EQ(again.data(), freed);
  EXPECT_EQ(again.view(), pattern(90, 2));
}

// Buffers built on one thread and dropped on another (a frame made by the sender's loop
// and written by the recipient's) go into the dropping thread's cache; each thread keeps
// serving its own builds with intact bytes, and a thread that ends frees what it kept
// (the sanitizer build reports a leak otherwise).
TEST(ByteBlockCacheTest, BuffersDroppedOnAnotherThreadServeThatThread) {
  constexpr std::size_t kCount = 3000; // past what one class keeps
  std::vector<SharedBytes> made;
  for (std::size_t i = 0; i < kCount; ++i) {
    made.push_back(built(60 + i % 150, i));
  }
  std::vector<SharedBytes> remade;
  std::thread other([&made, &remade] {
    made.clear();
    for (std::size_t i = 0; i < kCount; ++i) {
      remade.push_back(built(60 + i % 150, i + 1));
    }
  });
  other.join();
  std::vector<SharedBytes> mine;
  for (std::size_t i = 0; i < kCount; ++i) {
    mine.push_back(built(60 + i % 150, i + 2));
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(remade[i].view(), pattern(60 + i % 150, i + 1)) << i;
    ASSERT_EQ(mine[i].view(), pattern(60 + i % 150, i + 2)) << i;
  }
  std::thread dropper([&remade] { remade.clear(); });
  dropper.join();
}

// A thread whose cache is full hands what it gives back beyond it, in batches, to a
// thread that takes (the loop that writes frames to the loop that reads them) instead
// of to the allocator: a fresh thread's first blocks of the class are exactly the
// surplus of the thread that filled its cache, whole and writable.
TEST(ByteBlockCacheTest, SurplusOfAFullCacheServesAnotherThread) {
  constexpr std::size_t kBlockBytes = 512;
  constexpr std::size_t kCachedBlocks = 256 * 1024 / kBlockBytes; // what one thread keeps of it
  constexpr std::size_t kSurplus = 64;                            // one batch
  // First empties what earlier tests left in the depot for the class (it keeps 256 KiB
  // of it at most), so the surplus below finds room there and is all a taker finds.
  std::vector<void*> held;
  std::thread emptier([&held] {
    for (std::size_t i = 0; i < 256 * 1024 / kBlockBytes + kSurplus; ++i) {
      held.push_back(take_byte_block(kBlockBytes));
    }
  });
  emptier.join();
  std::vector<void*> surplus;
  std::thread filler([&surplus] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kCachedBlocks + kSurplus; ++i) {
      blocks.push_back(take_byte_block(kBlockBytes));
    }
    surplus.assign(blocks.end() - kSurplus, blocks.end());
    for (void* block : blocks) {
      give_byte_block(block, kBlockBytes);
    }
  });
  filler.join();
  std::vector<void*> taken;
  std::thread taker([&taken] {
    for (std::size_t i = 0; i < kSurplus; ++i) {
      void* block = take_byte_block(kBlockBytes);
      std::memset(block, static_cast<int>(i), kBlockBytes);
      taken.push_back(block);
    }
    for (void* block : taken) {
      give_byte_block(block, kBlockBytes);
    }
  });
  taker.join();
  std::sort(surplus.begin(), surplus.end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, surplus);
  for (void* block : held) {
    give_byte_block(block, kBlockBytes);
  }
}

// A thread given more blocks of one class than it keeps of it (a loop that frees what
// other loops made for it, and takes none of that size) still keeps what it gives back
// of the class it takes: a cache full of the other class sent those blocks on, in a
// batch to the depot that the thread could then not take back, and took new ones from
// the allocator.
TEST(ByteBlockCacheTest, AFloodOfOneClassLeavesRoomForAnother) {
  constexpr std::size_t kTakenBytes = 64;
  constexpr std::size_t kFloodBytes = 256;
  constexpr std::size_t kBatch = 64;
  // Empties the depot of the taken class (256 KiB at most), so that a batch finds room.
  std::vector<void*> held;
  std::thread emptier([&held] {
    for (std::size_t i = 0; i < 256 * 1024 / kTakenBytes + kBatch; ++i) {
      held.push_back(take_byte_block(kTakenBytes));
    }
  });
  emptier.join();
  std::vector<void*> given;
  std::vector<void*> taken;
  std::thread flooded([&given, &taken] {
    for (std::size_t i = 0; i < kBatch; ++i) {
      given.push_back(take_byte_block(kTakenBytes));
    }
    std::vector<void*> flood;
    for (std::size_t i = 0; i < 512 * 1024 / kFloodBytes; ++i) {
      flood.push_back(take_byte_block(kFloodBytes));
    }
    for (void* block : flood) {
      give_byte_block(block, kFloodBytes);
    }
    for (void* block : given) {
      give_byte_block(block, kTakenBytes);
    }
    for (std::size_t i = 0; i < kBatch; ++i) {
      taken.push_back(take_byte_block(kTakenBytes));
    }
    for (void* block : taken) {
      give_byte_block(block, kTakenBytes);
    }
  });
  flooded.join();
  std::sort(given.begin(), given.end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, given);
  for (void* block : held) {
    give_byte_block(block, kTakenBytes);
  }
}

} // namespace
} // namespace kestrum::protocol
