// Content hashing of the extension protocol: how fast a file's root is built (bytes per
// second, fed in 64 KiB reads as a file is read) and how many piece proofs are checked
// per second against trees of growing depth.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/extension/xkp_hash.hpp"
#include "tests/support/xkp_root.hpp"

namespace {

using kestrum::protocol::kXkpPieceSize;
using kestrum::protocol::XkpHash;

// A generator with a fixed start, so equal sizes give equal bytes in every run. The unsigned
// arithmetic wraps modulo 2^32 by definition, and the top byte is taken because the low bits of
// such a generator repeat after short periods.
std::string bench_content(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 0x9e3779b9U;
  for (char& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

void BM_XkpRootHashing(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string content = bench_content(size);
  constexpr std::size_t kRead = 65536;
  // One hasher serves all iterations, so the loop relies on finish() leaving it ready for the next
  // content.
  kestrum::protocol::XkpTreeHasher hasher;
  for (auto _ : state) {
    for (std::size_t at = 0; at < content.size(); at += kRead) {
      // substr cuts the last read at the end of the content: 16384 bytes make one short read, 1 <<
      // 20 bytes make 16 full ones.
      hasher.update(std::string_view(content).substr(at, kRead));
    }
    auto root = hasher.finish();
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_XkpRootHashing)->Arg(16384)->Arg(1 << 20)->Arg(64 << 20);

// The proof of piece `piece` of `content`: its siblings, leaf level first.
std::vector<XkpHash> proof_of(const std::string& content, std::size_t piece) {
  std::vector<XkpHash> level;
  for (std::size_t at = 0; at < content.size(); at += kXkpPieceSize) {
    level.push_back(kestrum::protocol::xkp_sha256(std::string_view(content).substr(at, kXkpPieceSize)));
  }
  // The leaf level is filled up with zero hashes to the next power of two, so that every node
  // below the root has a sibling: 5 leaves become 8. Empty content gives a single zero leaf and no
  // siblings.
  std::size_t width = 1;
  while (width < level.size()) {
    width *= 2;
  }
  level.resize(width, XkpHash{});
  std::vector<XkpHash> siblings;
  std::size_t index = piece;
  while (level.size() > 1) {
    // Flipping the lowest bit of the index gives the other node of the pair, and halving it gives
    // the parent's place. Piece 2 of 4 takes leaf 3, then node 0 of the level above.
    siblings.push_back(level[index ^ 1U]);
    std::vector<XkpHash> parents;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      parents.push_back(kestrum::protocol::pair_digest(level[i], level[i + 1]));
    }
    level = std::move(parents);
    index /= 2;
  }
  return siblings;
}

void BM_XkpPieceCheck(benchmark::State& state) {
  const auto pieces = static_cast<std::size_t>(state.range(0));
  const std::string content = bench_content(pieces * kXkpPieceSize);
  const XkpHash root = *kestrum::test_xkp::xkp_root_of(content);
  const std::size_t piece = pieces / 2;
  const std::vector<XkpHash> siblings = proof_of(content, piece);
  const std::string_view data = std::string_view(content).substr(piece * kXkpPieceSize, kXkpPieceSize);
  // The proof is tried once before timing, because a check that fails may stop early and would
  // give a meaningless rate.
  if (!kestrum::protocol::verify_xkp_piece(root, content.size(), piece, siblings, data)) {
    state.SkipWithError("the proof does not verify");
    return;
  }
  for (auto _ : state) {
    const bool ok = kestrum::protocol::verify_xkp_piece(root, content.size(), piece, siblings, data);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
// These counts are powers of two and give proofs of 1, 6 and 12 siblings.
BENCHMARK(BM_XkpPieceCheck)->Arg(2)->Arg(64)->Arg(4096);

} // namespace
