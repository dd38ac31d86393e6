// The payload tokenizer and the free-text tail on typical payloads: a private message,
// a login, a share line with a quoted file name, and a long listing that spills past
// the token list's inline capacity.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "protocol/frames/payload_fields.hpp"

namespace {

using kestrum::protocol::payload_tail_after_tokens;
using kestrum::protocol::tokenize_payload;

const std::string& payload_for(std::int64_t which) {
  static const std::string payloads[] = {
      "joe hello there, how are you doing today?",
      "joe secret 6699 \"WinMX v3.31\" 3",
      "\"C:\\Shared\\Music\\Some Artist - Some Title (Live).mp3\" "
      "0123456789abcdef0123456789abcdef 5123456 128 44100 312",
      [] {
        std::string many;
        for (int i = 0; i < 64; ++i) {
          many += "token" + std::to_string(i) + ' ';
        }
        return many;
      }(),
  };
  return payloads[which];
}

void BM_TokenizePayload(benchmark::State& state) {
  const std::string& payload = payload_for(state.range(0));
  for (auto _ : state) {
    auto tokens = tokenize_payload(payload);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_TokenizePayload)->ArgName("payload")->DenseRange(0, 3);

void BM_PayloadTail(benchmark::State& state) {
  const std::string& payload = payload_for(0);
  for (auto _ : state) {
    auto tail = payload_tail_after_tokens(payload, 1);
    benchmark::DoNotOptimize(tail);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_PayloadTail);

} // namespace
