// One page of the administration's online users list with 20,000 sessions online:
// the copy of the registry's published directory and muzzle states, and the page built
// from them (unsorted first page, a later page, and a page sorted by link speed).

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "admin/management/online_user_listing.hpp"
#include "bench/server/bench_session_ids.hpp"
#include "registry/session_registry.hpp"

namespace {

constexpr std::uint32_t kPageSessions = 20'000;

std::unique_ptr<kestrum::SessionRegistry> registry_with_sessions() {
  auto registry = std::make_unique<kestrum::SessionRegistry>();
  for (std::uint32_t n = 0; n < kPageSessions; ++n) {
    const std::string name = "user" + std::to_string(n);
    const kestrum::SessionHandle handle =
        registry->reserve(kestrum::nick_key(name), kestrum::bench::session_id_of(n), 0).value();
    kestrum::CommitRequest request = kestrum::bench::bench_commit_request(handle, name);
    request.identity.link_speed = static_cast<std::uint8_t>(n % 11);
    request.address.octets = {198, 51, static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n)};
    kestrum::bench::commit_or_throw(*registry, std::move(request));
  }
  return registry;
}

// What the backend does for one request: copy, then compute. A resumed computation
// gets the registry's current token.
void serve_page(benchmark::State& state, kestrum::ListComputation computation) {
  const auto registry = registry_with_sessions();
  if (computation.resumed) {
    computation.resumed->first =
        std::to_string(registry->directory_page(std::nullopt, 1, std::nullopt).revision) + ":0:0:0";
  }
  for (auto _ : state) {
    const kestrum::DirectoryPage directory =
        registry->directory_page(std::nullopt, 65535, std::nullopt);
    const auto muzzled = registry->muzzled_by_username();
    kestrum::OnlineListingSource source;
    source.directory = directory.rows;
    source.directory_revision = directory.revision;
    source.muzzled = &muzzled;
    source.server_name = "bench.example";
    source.level_name = [](std::uint8_t level) { return std::to_string(level); };
    auto page = kestrum::compute_online_user_page(source, computation);
    if (!page || page->rows.empty()) {
      state.SkipWithError("no page");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}

void FirstOnlineUsersPageOf20000(benchmark::State& state) {
  kestrum::ListComputation computation;
  serve_page(state, computation);
}
BENCHMARK(FirstOnlineUsersPageOf20000)->Unit(benchmark::kMillisecond);

void LaterOnlineUsersPageOf20000(benchmark::State& state) {
  kestrum::ListComputation computation;
  computation.resumed.emplace("", std::string("user5") + '\0');
  computation.limit = 500;
  serve_page(state, computation);
}
BENCHMARK(LaterOnlineUsersPageOf20000)->Unit(benchmark::kMillisecond);

void SortedOnlineUsersPageOf20000(benchmark::State& state) {
  kestrum::ListComputation computation;
  computation.sort = kestrum::ListSort{"speed", kestrum::SortDirection::Descending};
  serve_page(state, computation);
}
BENCHMARK(SortedOnlineUsersPageOf20000)->Unit(benchmark::kMillisecond);

} // namespace
