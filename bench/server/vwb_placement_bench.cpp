// Placements and proof answers of the backup registry with 1,000 bound sessions, each
// serving its own device (10 MB offered, 10 fragments of 100 bytes held for the next
// owner), over a registry file in a temporary data root. Run by hand; nothing asserts on
// the figures.
//   placements: every session asks where to store 5 fragments of a new unit (9340, as
//     the dispatcher hands it to the handler under the registry lock); each answer is a
//     9341 with its offers drawn among the 999 other devices. The pending offers are
//     dropped between runs so that every run starts from the same state.
//   proof answers: one proof round challenges every device (9350), then every session
//     answers its challenge with the block and its path (9351), which marks the fragment
//     proved.
//   holder proofs: every session registers a file it shares as a shared unit (9334),
//     parked until it proves holding it; the proof's outcome (what the session reports
//     after checking the client's 9277) then registers the unit and answers its 9335.
//
// Usage: kestrum_vwb_placement_bench [runs]   (default 3)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "bench_arguments.hpp"
#include "bench_vwb_registry.hpp"
#include "bench_vwb_sessions.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "vwb/database/registry_open.hpp"
#include "vwb/registry/holders/holder_steps.hpp"
#include "vwb/registry/holders/shared_objects.hpp"
#include "vwb/registry/placement_request.hpp"
#include "vwb/registry/proofs/proof_answer.hpp"
#include "vwb/registry/proofs/proof_round.hpp"
#include "tests/support/xkp_root.hpp"

namespace {

using kestrum::bench::must;

using Clock = std::chrono::steady_clock;

using kestrum::bench::kNow;
constexpr int kPlacementSessions = 1'000;
constexpr int kFragmentsPerDevice = 10;
constexpr std::size_t kFragmentBytes = 100;

// The bytes of fragment `id` (one block), and its root.
std::string fragment_bytes(int id) { return fmt::format("{:0100d}", id); }

// Owner i + 1 has device i + 1 for PC i and a private unit of 10 fragments, all held by
// the next owner's device, each with the root of its own bytes.
void populate_placements(kestrum::Connection& connection) {
  must(connection.exec("BEGIN"), "begin");
  kestrum::bench::seed_vwb_owners_with_devices(connection, kPlacementSessions);
  kestrum::bench::seed_vwb_private_units(connection, kPlacementSessions, 1000);
  auto insert = connection.prepare(
      "INSERT INTO backup_fragments (id, object_id, fragment_index, device_id, size_bytes, "
      "merkle_root, created_at, earned_bytes) VALUES (?1, ?2, ?3, ?4, 100, ?5, 1, 100)");
  if (!insert) {
    throw std::runtime_error("prepare fragments");
  }
  for (int id = 1; id <= kPlacementSessions * kFragmentsPerDevice; ++id) {
    const int object = (id - 1) / kFragmentsPerDevice + 1;
    const auto root = *kestrum::test_xkp::xkp_root_of(fragment_bytes(id));
    const std::string_view root_bytes(reinterpret_cast<const char*>(root.data()), root.size());
    insert->reset();
    must(insert->bind_all(id, object, (id - 1) % kFragmentsPerDevice,
                          object % kPlacementSessions + 1, kestrum::as_blob(root_bytes)),
         "bind fragment");
    must(insert->run(), "insert fragment");
  }
  must(connection.exec("COMMIT"), "commit");
}

// Session i shares one file of 1,000 bytes whose hash is the run's byte and i, the
// others share nothing of it.
kestrum::BackupKey32 shared_hash(int run, int i) {
  kestrum::BackupKey32 hash{};
  hash[0] = static_cast<std::uint8_t>(run + 1);
  hash[1] = static_cast<std::uint8_t>(i >> 8);
  hash[2] = static_cast<std::uint8_t>(i);
  return hash;
}

class SharingSources final : public kestrum::bench::VwbBenchSources {
public:
  int run = 0;
  [[nodiscard]] std::expected<kestrum::ShareRootSet, std::string>
  share_roots(std::span<const kestrum::SessionHandle> sessions,
              std::span<const kestrum::SessionHandle>) const override {
    kestrum::ShareRootSet set;
    for (const kestrum::SessionHandle& session : sessions) {
      const int i = session.id.bytes[0] << 8 | session.id.bytes[1];
      set.roots.push_back({shared_hash(run, i), 1000});
    }
    return set;
  }
};

double per_second(std::size_t count, double ms) { return ms > 0 ? count * 1000.0 / ms : 0.0; }

} // namespace

int main(int argc, char** argv) {
  const int runs = kestrum::bench::count_argument(argc, argv, 1, 3);
  const auto folder = std::filesystem::temp_directory_path() / "kestrum-vwb-placement-bench";
  const auto seeded =
      kestrum::bench::seeded_vwb_registry(folder, folder, kNow, populate_placements);
  if (!seeded) {
    return 1;
  }
  const kestrum::VwbBackupDatabase& database = *seeded;
  std::map<kestrum::protocol::XkpHash, int> fragment_of_root;
  for (int id = 1; id <= kPlacementSessions * kFragmentsPerDevice; ++id) {
    fragment_of_root[*kestrum::test_xkp::xkp_root_of(fragment_bytes(id))] = id;
  }

  SharingSources sources;
  kestrum::VwbRegistryContext call = kestrum::bench::vwb_bench_context(database.path(), kNow, &sources);
  call.link_outbox = std::make_shared<kestrum::NoLinkOutbox>();
  call.random = [](std::span<std::uint8_t> bytes) {
    return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
  };
  kestrum::bench::VwbBenchSessions sessions(kPlacementSessions, 10'000'000);
  kestrum::VwbRegistryTables& state = sessions.state;
  const auto drain = [&] { return sessions.drain(); };

  std::vector<double> placement_rates;
  std::vector<double> answer_rates;
  std::vector<double> holder_rates;
  std::size_t registered = 0;
  std::size_t offers = 0;
  std::size_t items = 0;
  std::size_t proved = 0;
  std::size_t challenged = 0;
  for (int run = 0; run < runs; ++run) {
    state.placements.clear();
    offers = 0;
    items = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kPlacementSessions; ++i) {
      const std::string payload = fmt::format("{:016x}{:016x} 1000 200 5", run + 1, i);
      kestrum::VwbRequestContext request{
          state, call, kestrum::bench::vwb_bench_handle(i),
          kestrum::protocol::wire(kestrum::protocol::MessageType::BackupPlaceRequest)};
      const auto answered = kestrum::handle_place(request, payload);
      if (!answered || answered->replies.size() != 1 ||
          answered->replies[0].message_type !=
              kestrum::protocol::wire(kestrum::protocol::MessageType::BackupPlaceOffers)) {
        std::fprintf(stderr, "placement %d was not offered\n", i);
        return 1;
      }
      ++offers;
      // "<unit> 1800 <items> ...": the items offered.
      const std::string_view text = answered->replies[0].payload.view();
      items += static_cast<std::size_t>(std::atoi(std::string(text.substr(38, 3)).c_str()));
    }
    const double place_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    placement_rates.push_back(per_second(offers, place_ms));
    drain();

    // Every device is due: one round challenges them all.
    call.now = kNow + run * 1000;
    for (int i = 0; i < kPlacementSessions; ++i) {
      state.table.challenges[kestrum::bench::vwb_bench_handle(i)] = {call.now, std::nullopt};
    }
    (void)kestrum::run_vwb_proof_round(state, call);
    challenged = drain();
    std::vector<std::pair<kestrum::SessionHandle, std::string>> answers;
    for (int i = 0; i < kPlacementSessions; ++i) {
      const auto handle = kestrum::bench::vwb_bench_handle(i);
      const auto& pending = state.table.challenges.at(handle).pending;
      if (!pending) {
        std::fprintf(stderr, "session %d was not challenged\n", i);
        return 1;
      }
      answers.emplace_back(handle, fmt::format("proof {} 0 0 100 {}",
                                               kestrum::protocol::xkp_hash_to_hex(pending->merkle_root),
                                               fragment_bytes(fragment_of_root.at(pending->merkle_root))));
    }
    const auto answer_start = Clock::now();
    for (const auto& [handle, payload] : answers) {
      kestrum::VwbRequestContext request{
          state, call, handle,
          kestrum::protocol::wire(kestrum::protocol::MessageType::BackupProofAnswer)};
      const auto answered = kestrum::handle_proof_answer(request, payload);
      if (!answered || !answered->replies.empty()) {
        std::fprintf(stderr, "a proof answer failed\n");
        return 1;
      }
    }
    const double answer_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - answer_start).count();
    proved = 0;
    for (int i = 0; i < kPlacementSessions; ++i) {
      proved += state.table.challenges.at(kestrum::bench::vwb_bench_handle(i)).pending ? 0 : 1;
    }
    answer_rates.push_back(per_second(answers.size(), answer_ms));

    sources.run = run;
    for (int i = 0; i < kPlacementSessions; ++i) {
      const auto hash = shared_hash(run, i);
      const std::string payload =
          fmt::format("{:016x}{:016x} {} 1000", run + 1, i + kPlacementSessions,
                      kestrum::protocol::xkp_hash_to_hex(kestrum::protocol::XkpHash(hash)));
      kestrum::VwbRequestContext request{
          state, call, kestrum::bench::vwb_bench_handle(i),
          kestrum::protocol::wire(kestrum::protocol::MessageType::BackupRegisterRoots)};
      const auto parked = kestrum::handle_register_roots(request, payload);
      if (!parked || parked->flag != 1) {
        std::fprintf(stderr, "registration %d was not parked\n", i);
        return 1;
      }
    }
    registered = 0;
    const auto holder_start = Clock::now();
    for (int i = 0; i < kPlacementSessions; ++i) {
      const auto frames = kestrum::register_vwb_holder_proof(
          state, call, kestrum::bench::vwb_bench_handle(i), shared_hash(run, i),
          kestrum::HolderProofVerdict::Proven);
      registered +=
          frames.size() == 1 &&
          frames[0].message_type ==
              kestrum::protocol::wire(kestrum::protocol::MessageType::BackupRegisteredObject);
    }
    const double holder_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - holder_start).count();
    if (registered != kPlacementSessions) {
      std::fprintf(stderr, "%zu of %d holder proofs registered their unit\n", registered,
                   kPlacementSessions);
      return 1;
    }
    holder_rates.push_back(per_second(registered, holder_ms));
    std::printf("run %d: %zu placements (%zu fragments offered) in %.1f ms, %zu proof answers in %.1f ms, %zu holder "
                "proofs in %.1f ms\n",
                run + 1, offers, items, place_ms, answers.size(), answer_ms, registered, holder_ms);
  }
  std::sort(placement_rates.begin(), placement_rates.end());
  std::sort(answer_rates.begin(), answer_rates.end());
  std::sort(holder_rates.begin(), holder_rates.end());
  std::printf("placements (9340 -> 9341, 5 fragments each) with %d bound sessions: median %.0f/s, "
              "min %.0f/s, max %.0f/s (%d runs)\n",
              kPlacementSessions, placement_rates[placement_rates.size() / 2],
              placement_rates.front(), placement_rates.back(), runs);
  std::printf("proof answers (9351, proved) with %d bound sessions: median %.0f/s, min %.0f/s, "
              "max %.0f/s (%zu challenged, %zu proved in the last run)\n",
              kPlacementSessions, answer_rates[answer_rates.size() / 2], answer_rates.front(),
              answer_rates.back(), challenged, proved);
  std::printf("holder proofs (proved 9277 -> 9335) with %d bound sessions: median %.0f/s, "
              "min %.0f/s, max %.0f/s\n",
              kPlacementSessions, holder_rates[holder_rates.size() / 2], holder_rates.front(),
              holder_rates.back());
  std::filesystem::remove_all(folder);
  return 0;
}
