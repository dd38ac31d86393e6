#pragma once

// Bound backup sessions for the registry benchmarks: session i is owner i + 1 serving
// device i + 1 (PC id: the 16 ASCII digits of i, as the benchmarks' SQL writes it), with
// an outbox of its own, and registry sources that give every session one address.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum::bench {

inline BackupKey16 vwb_pc_of(int i) {
  const std::string digits = fmt::format("{:016d}", i);
  BackupKey16 pc{};
  std::copy(digits.begin(), digits.end(), pc.begin());
  return pc;
}

class VwbBenchSources : public VwbRegistrySources {
public:
  [[nodiscard]] std::optional<UserAddress> address(std::string_view,
                                                   const SessionHandle&) const override {
    return UserAddress{0x0a000001, 6699, 0, {}, {}};
  }
  [[nodiscard]] std::expected<ShareRootSet, std::string>
  share_roots(std::span<const SessionHandle>, std::span<const SessionHandle>) const override {
    return ShareRootSet{};
  }
  [[nodiscard]] std::expected<std::map<std::string, double>, std::string>
  user_online_rates(std::span<const std::string>, std::int64_t) const override {
    return std::map<std::string, double>{};
  }
};

inline SessionHandle vwb_bench_handle(int i) {
  SessionHandle handle;
  handle.id.bytes[0] = static_cast<std::uint8_t>(i >> 8);
  handle.id.bytes[1] = static_cast<std::uint8_t>(i);
  handle.generation = static_cast<std::uint64_t>(i) + 1;
  return handle;
}

// Binds `count` sessions into `state`, each offering `offered` bytes; the receivers of
// their outboxes, in session order.
inline std::vector<BudgetedReceiver> bind_vwb_bench_sessions(VwbRegistryTables& state,
                                                             boost::asio::io_context& io, int count,
                                                             std::uint64_t offered) {
  std::vector<BudgetedReceiver> receivers;
  for (int i = 0; i < count; ++i) {
    const SessionHandle handle = vwb_bench_handle(i);
    auto [sender, receiver] = make_session_outbox(io.get_executor(), 1'000'000);
    VwbSessionRecord& record = state.table.records[handle];
    record.owner = i + 1;
    record.device = vwb_pc_of(i);
    record.offered = offered;
    record.username = "user" + std::to_string(i);
    record.user_key = record.username;
    record.generation = handle.generation;
    record.outlet = sender;
    record.payload_budget = 2048;
    state.table.device_index[{i + 1, vwb_pc_of(i)}] = handle;
    receivers.push_back(std::move(receiver));
  }
  return receivers;
}

// The frames waiting in `receivers`, taken as the sessions' writers would take them.
inline std::size_t drain_vwb_bench_receivers(std::vector<BudgetedReceiver>& receivers) {
  std::size_t frames = 0;
  for (BudgetedReceiver& receiver : receivers) {
    while (receiver.try_recv()) {
      ++frames;
    }
  }
  return frames;
}

// `count` sessions bound into fresh registry tables as bind_vwb_bench_sessions binds them,
// with the event loop their outboxes are bound to and the receivers of those outboxes.
struct VwbBenchSessions {
  boost::asio::io_context io;
  VwbRegistryTables state;
  std::vector<BudgetedReceiver> receivers;

  VwbBenchSessions(int count, std::uint64_t offered)
      : receivers(bind_vwb_bench_sessions(state, io, count, offered)) {}

  // drain_vwb_bench_receivers of the sessions' receivers.
  std::size_t drain() { return drain_vwb_bench_receivers(receivers); }
};

// The registry's context for a call at `now` over the registry file `path`: enabled,
// online rates over 7 days; `sources` (when given) answers for the sessions. No link
// outbox is set.
inline VwbRegistryContext vwb_bench_context(const std::filesystem::path& path, std::int64_t now,
                                            const VwbRegistrySources* sources = nullptr) {
  VwbRegistryContext call;
  call.settings.enabled = true;
  call.registry_path = path;
  call.now = now;
  call.online_rate_days = [] { return 7U; };
  call.sources = sources;
  return call;
}

} // namespace kestrum::bench
