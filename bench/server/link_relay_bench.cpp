// Relayed server publications (8011) with a large network: four synchronized links, each
// with 5,000 servers behind it in the publication table and 5,000 remote users in the user
// directory (20,000 of each in all). Measures how many 8011s of a new server behind one
// link the runtime records and relays to the three others per second (each relay is then
// taken out again, so the table keeps its size), and the resident memory the network
// takes. Run by hand; nothing asserts on the figures.
//
// Usage: kestrum_link_relay_bench [relays]   (default 20000)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/server/bench_link_peers.hpp"
#include "bench/server/bench_resident_memory.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/admission/link_activation.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/frames/frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kestrum;
using bench::resident_mib;

constexpr int kRelayLinks = 4;
constexpr int kPerLink = 5'000;

ServerPublication server(std::string host, std::int32_t id, std::int32_t parent) {
  return bench::peer_server_publication(std::move(host), id, parent, "Kestrum 1.3");
}

std::int32_t link_id_of(int link) { return 1'000 + link; }
std::int32_t far_id(int link, int n) { return 100'000 * (link + 1) + n; }

} // namespace

int main(int argc, char** argv) {
  const long relays = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20'000;
  ScopedDiagnosticSink quiet{[](std::string_view) {}};
  const double start_mib = resident_mib();

  boost::asio::io_context io;
  const auto runtime = bench::bare_hub_runtime(io);

  std::vector<std::shared_ptr<LinkOutbox>> outboxes;
  std::vector<std::string> names;
  for (int i = 0; i < kRelayLinks; ++i) {
    names.push_back(fmt::format("peer-{}", i));
    auto outbox = std::make_shared<LinkOutbox>(names.back());
    outboxes.push_back(outbox);
    bench::add_synchronized_neighbour(runtime->registry(), names.back(), link_id_of(i),
                                      LinkSessionStart{1, {}, outbox, LinkDialect::Kestrum, {}});
  }

  NetworkUserDirectory directory;
  runtime->with_publications([&](ServerPublicationTable& table) {
    for (int i = 0; i < kRelayLinks; ++i) {
      (void)table.install_link_publication(names[i], 1, server(names[i], link_id_of(i), 7));
      for (int n = 0; n < kPerLink; ++n) {
        (void)table.add_further_publication(
            names[i], server(fmt::format("far-{}-{}.example", i, n), far_id(i, n), link_id_of(i)));
      }
    }
  });
  for (int i = 0; i < kRelayLinks; ++i) {
    for (int n = 0; n < kPerLink; ++n) {
      NetworkUserView user;
      user.name = fmt::format("user-{}-{}", i, n);
      user.link_id = i + 1;
      user.link_slot = far_id(i, n);
      user.client = "client 1.0";
      user.shared_files = 100;
      (void)directory.upsert_remote_user(std::move(user), nullptr);
    }
  }
  const double network_mib = resident_mib();

  // Each relayed server is taken out again (as its departure would), so the table keeps
  // its size; the relay and the removal are timed apart.
  long relayed = 0;
  std::uint64_t frames = 0;
  Clock::duration relaying{};
  Clock::duration removing{};
  for (long r = 0; r < relays; ++r) {
    const ServerPublication added = server("moving.example", 900'000, link_id_of(0));
    const Clock::time_point before_relay = Clock::now();
    if (relay_server_publication(*runtime, names[0], 1, added, link_id_of(0))) {
      ++relayed;
    }
    const Clock::time_point before_removal = Clock::now();
    runtime->with_publications([&](ServerPublicationTable& table) {
      (void)table.remove_further_subtree(names[0], added.server_id);
    });
    const Clock::time_point after = Clock::now();
    relaying += before_removal - before_relay;
    removing += after - before_removal;
    for (int i = 1; i < kRelayLinks; ++i) {
      frames += outboxes[i]->take().size();
    }
  }
  const double relay_seconds = std::chrono::duration<double>(relaying).count();
  const double removal_seconds = std::chrono::duration<double>(removing).count();

  std::printf("servers behind links: %d, remote users: %d, links: %d\n", kRelayLinks * kPerLink,
              kRelayLinks * kPerLink, kRelayLinks);
  std::printf("relayed 8011: %ld of %ld in %.3f s = %.0f per second (%llu frames queued)\n",
              relayed, relays, relay_seconds, relayed / relay_seconds,
              static_cast<unsigned long long>(frames));
  std::printf("removals of the relayed server: %.0f per second\n", relays / removal_seconds);
  std::printf("resident memory: %.1f MiB at start, %.1f MiB with the network (+%.1f MiB), "
              "%.1f MiB at the end\n",
              start_mib, network_mib, network_mib - start_mib, resident_mib());
  return relayed == relays ? 0 : 1;
}
