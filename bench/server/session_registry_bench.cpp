// The session registry's hot paths with 20,000 users online: the reservation of a new
// nickname, the commit (which publishes the new row and waits for it), lookups by
// username key and by handle, the chat-flood check of one message, and a moderator's
// cloak toggle (which publishes its row and waits for it). Reservations and commits
// change the registry, so they run a fixed number of iterations on a registry rebuilt
// for each run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/server/bench_session_ids.hpp"
#include "registry/session_registry.hpp"
#include "settings/live_settings_cells.hpp"

namespace {

using kestrum::SessionHandle;
using kestrum::SessionRegistry;

constexpr std::uint32_t kSessionsOnline = 20'000;
constexpr std::uint32_t kChanges = 10'000;

std::string name_of(std::uint32_t n) {
  return "user" + std::to_string(n);
}

kestrum::CommitRequest commit_request(const SessionHandle& handle, std::uint32_t n) {
  kestrum::CommitRequest request = kestrum::bench::bench_commit_request(handle, name_of(n));
  request.identity.data_port = 6699;
  request.address.octets = {198, 51, 100, static_cast<std::uint8_t>(n)};
  return request;
}

SessionHandle reserve(SessionRegistry& registry, std::uint32_t n) {
  return registry.reserve(kestrum::nick_key(name_of(n)), kestrum::bench::session_id_of(n), 0).value();
}

// A registry with `kSessionsOnline` committed users, user0 to user19999.
// user0 is a Moderator when `moderator_first`.
std::unique_ptr<SessionRegistry> populated_registry(std::vector<SessionHandle>* handles,
                                                    bool moderator_first = false) {
  auto registry = std::make_unique<SessionRegistry>();
  for (std::uint32_t n = 0; n < kSessionsOnline; ++n) {
    const SessionHandle handle = reserve(*registry, n);
    kestrum::CommitRequest request = commit_request(handle, n);
    if (moderator_first && n == 0) {
      request.identity.level = kestrum::UserLevel::Moderator;
    }
    kestrum::bench::commit_or_throw(*registry, std::move(request));
    if (handles != nullptr) {
      handles->push_back(handle);
    }
  }
  return registry;
}

void ReserveWith20000Online(benchmark::State& state) {
  auto registry = populated_registry(nullptr);
  std::uint32_t n = kSessionsOnline;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reserve(*registry, n++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReserveWith20000Online)->Iterations(kChanges)->Unit(benchmark::kMicrosecond);

void CommitWith20000Online(benchmark::State& state) {
  auto registry = populated_registry(nullptr);
  std::vector<kestrum::CommitRequest> requests;
  requests.reserve(kChanges);
  for (std::uint32_t n = kSessionsOnline; n < kSessionsOnline + kChanges; ++n) {
    requests.push_back(commit_request(reserve(*registry, n), n));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto alive = registry->commit(std::move(requests[next++]));
    benchmark::DoNotOptimize(alive);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CommitWith20000Online)->Iterations(kChanges)->Unit(benchmark::kMicrosecond);

void LookupByUsernameWith20000Online(benchmark::State& state) {
  const auto registry = populated_registry(nullptr);
  std::vector<std::string> keys;
  for (std::uint32_t n = 0; n < kSessionsOnline; n += 7) {
    keys.push_back(kestrum::nick_key(name_of(n)));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry->snapshot_by_username(keys[next]));
    next = next + 1 == keys.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LookupByUsernameWith20000Online);

void LookupByHandleWith20000Online(benchmark::State& state) {
  std::vector<SessionHandle> handles;
  const auto registry = populated_registry(&handles);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry->session_summary(handles[next]));
    next = next + 7 >= handles.size() ? (next + 7) % handles.size() : next + 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LookupByHandleWith20000Online);

// One chat message of a user through the flood detector, with limits no user reaches:
// the common case of every channel line.
void CheckFloodWith20000Online(benchmark::State& state) {
  std::vector<SessionHandle> handles;
  const auto registry = populated_registry(&handles);
  const kestrum::ChatFloodSettings limits{.window_seconds = 10,
                                          .same_message_count = 1'000'000,
                                          .total_message_count = 1'000'000,
                                          .mute_minutes = 1,
                                          .enabled = true};
  auto now = std::chrono::steady_clock::now();
  std::size_t next = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(3);
    benchmark::DoNotOptimize(
        registry->check_flood(handles[next], "#lobby", "hello there", limits, now));
    next = next + 7 >= handles.size() ? (next + 7) % handles.size() : next + 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CheckFloodWith20000Online);

// A moderator toggles its cloak: the row is upserted into a new published directory of
// 20,000 rows, and the change waits for it.
void CloakToggleWith20000Online(benchmark::State& state) {
  std::vector<SessionHandle> handles;
  const auto registry = populated_registry(&handles, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        registry->set_cloak_state(handles.front(), kestrum::CloakRequest::Toggle));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CloakToggleWith20000Online)->Iterations(kChanges)->Unit(benchmark::kMicrosecond);

} // namespace
