// The earlier server's users and ban list read at the import's file limit: 32 MiB files
// of well-formed lines, built here. Reports bytes per second; nothing asserts on it.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "import/folder/import_folder.hpp"
#include "import/readers/vantrel_bans.hpp"
#include "import/readers/vantrel_users.hpp"

namespace {

// Lines from `line(i)` until the next one would pass the file limit.
template <class Line>
std::string file_of_lines(std::string header, Line line) {
  std::string bytes = std::move(header);
  bytes.reserve(kestrum::kImportFileLimit);
  for (std::uint64_t i = 0;; ++i) {
    const auto next = line(i);
    if (bytes.size() + next.size() > kestrum::kImportFileLimit) {
      return bytes;
    }
    bytes += next;
  }
}

void VantrelUsersFileOf32MiB(benchmark::State& state) {
  const auto bytes = file_of_lines("# version 3\r\n", [](std::uint64_t i) {
    return fmt::format("user{} abcdefghijklmnop {} {} {} 10.{}.{}.{} 1700000000 0 {} x y z\r\n", i, i % 5,
                       i * 3, i * 7, (i >> 16) & 255, (i >> 8) & 255, i & 255, i % 1000);
  });
  for (auto _ : state) {
    auto readout = kestrum::parse_vantrel_users_file(bytes);
    benchmark::DoNotOptimize(readout);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(VantrelUsersFileOf32MiB)->Unit(benchmark::kMillisecond);

void VantrelBansFileOf32MiB(benchmark::State& state) {
  const auto bytes = file_of_lines("# bans\r\n", [](std::uint64_t i) {
    return fmt::format("user{} 10.{}.{}.{} admin 1700000000 {} \"reason {}\" 1700000000 web 0\r\n", i,
                       (i >> 16) & 255, (i >> 8) & 255, i & 255, i % 3 == 0 ? 0 : 1800000000, i);
  });
  for (auto _ : state) {
    auto readout = kestrum::import_vantrel_bans(bytes, 1750000000);
    benchmark::DoNotOptimize(readout);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(VantrelBansFileOf32MiB)->Unit(benchmark::kMillisecond);

} // namespace
