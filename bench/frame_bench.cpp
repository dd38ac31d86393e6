// Frame decode and encode at empty, small and large payloads. Decode is measured one
// frame per feed (a socket read per message) and as a run of frames fed in one chunk
// (a busy connection), with each frame dropped before the next feed, as a session does.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "protocol/frames/frame.hpp"

namespace {

using kestrum::protocol::encode_frame;
using kestrum::protocol::FrameDecoder;

std::string wire_frame(std::size_t payload_size) {
  return std::string(encode_frame(205, std::string(payload_size, 'p'), 65535)->view());
}

FrameDecoder make_decoder(std::size_t max_buffered) {
  return std::move(*FrameDecoder::create({65535, max_buffered}));
}

void BM_DecodeOneFramePerFeed(benchmark::State& state) {
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  const std::string wire = wire_frame(payload_size);
  FrameDecoder decoder = make_decoder(65539);
  for (auto _ : state) {
    if (!decoder.feed(wire)) {
      state.SkipWithError("feed failed");
      break;
    }
    auto frame = decoder.decode();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOneFramePerFeed)->Arg(0)->Arg(64)->Arg(8192);

void BM_DecodeManyFramesPerFeed(benchmark::State& state) {
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  const std::string one = wire_frame(payload_size);
  // About 64 KiB of frames per read, as a full socket buffer delivers them.
  const std::size_t count = std::max<std::size_t>(1, 65536 / one.size());
  std::string chunk;
  for (std::size_t i = 0; i < count; ++i) {
    chunk += one;
  }
  FrameDecoder decoder = make_decoder(chunk.size() + 65539);
  for (auto _ : state) {
    if (!decoder.feed(chunk)) {
      state.SkipWithError("feed failed");
      break;
    }
    while (true) {
      auto frame = decoder.decode();
      if (!frame || !frame->has_value()) {
        break;
      }
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DecodeManyFramesPerFeed)->Arg(0)->Arg(64)->Arg(8192);

void BM_EncodeFrame(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    auto wire = encode_frame(205, payload, 65535);
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (payload.size() + 4)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFrame)->Arg(0)->Arg(64)->Arg(8192);

} // namespace
