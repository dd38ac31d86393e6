// Argon2id password verification at the stored parameters (m=19456 KiB, t=2, p=1): the
// ceiling that login throughput is measured against. "VerifyPasswordHash" runs on one
// thread, so its items_per_second is verifications per second per core; the threaded
// run shows what the whole machine gives with every core verifying (the process allows
// about one Argon2 run per hardware thread at a time).

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "persistence/passwords/password_hash.hpp"

namespace {

const std::string& stored_hash() {
  static const std::string hash = [] {
    auto hashed = kestrum::hash_password("correct horse battery staple");
    if (!hashed) {
      throw std::runtime_error(kestrum::error_debug(hashed.error()));
    }
    return std::move(*hashed);
  }();
  return hash;
}

void VerifyPasswordHash(benchmark::State& state) {
  const std::string& hash = stored_hash();
  for (auto _ : state) {
    auto verified = kestrum::verify_password_hash(hash, "correct horse battery staple");
    if (!verified || !*verified) {
      state.SkipWithError("verification failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(VerifyPasswordHash)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(VerifyPasswordHash)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->ThreadPerCpu()
    ->UseRealTime();

void HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hashed = kestrum::hash_password("correct horse battery staple");
    if (!hashed) {
      state.SkipWithError("hashing failed");
      return;
    }
    benchmark::DoNotOptimize(hashed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HashPassword)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
