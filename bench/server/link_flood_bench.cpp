// The link registry under flood: one 8003 flooded to 16 synchronized links (each link's
// outbox drained as its writer would), and a flood relayed from one link to the other
// 15; then the memory of a link whose peer stops reading, from its first frame up to
// the moment its budget closes it. Prints floods per second and the resident memory.
// Run by hand; nothing asserts on the figures.
//
// Usage: kestrum_link_flood_bench [seconds per phase] [payload bytes]   (defaults 2, 200)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/server/bench_link_peers.hpp"
#include "bench/server/bench_resident_memory.hpp"
#include "core/diagnostic_line.hpp"
#include "links/registry/link_registry.hpp"
#include "protocol/links/link_envelope.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kestrum;
using bench::resident_mib;

constexpr int kFloodedLinks = 16;

struct FloodedLinks {
  SharedLinkRegistry registry{LinkRegistryConfig{1, protocol::kWireMaxPayload, {}}};
  std::vector<std::shared_ptr<LinkOutbox>> outboxes;

  FloodedLinks() {
    for (int i = 0; i < kFloodedLinks; ++i) {
      const std::string name = fmt::format("peer-{:02}", i);
      auto outbox = std::make_shared<LinkOutbox>(name);
      outboxes.push_back(outbox);
      bench::add_synchronized_neighbour(registry, name, 100 + i,
                                        LinkSessionStart{1, {}, outbox, LinkDialect::Kestrum, {}});
    }
  }

  std::size_t drain(std::size_t skip = kFloodedLinks) {
    std::size_t frames = 0;
    for (std::size_t i = 0; i < outboxes.size(); ++i) {
      if (i != skip) {
        frames += outboxes[i]->take().size();
      }
    }
    return frames;
  }
};

template <class Step>
void measure(const char* label, double seconds, Step step, FloodedLinks& links) {
  std::uint64_t floods = 0;
  std::size_t envelopes = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 256; ++i) {
      step(floods++);
    }
    envelopes += links.drain();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{}: {:.0f} floods/s, {:.0f} envelopes/s queued\n", label, floods / elapsed,
             envelopes / elapsed);
}

} // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::size_t payload = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  const ScopedDiagnosticSink quiet([](std::string_view line) { std::fputs(std::string(line).c_str(), stderr); });

  FloodedLinks links;
  const LinkFrame chat{404, protocol::SharedBytes::freeze(std::string(payload, 'x'))};
  measure("own flood to 16 links", seconds,
          [&](std::uint64_t) {
            auto guard = links.registry.lock();
            (void)guard->broadcast_per_dialect(1, chat);
          },
          links);
  // A flood that arrived over peer-00 from its own server (id 100), passed on to 15.
  const LinkFrame received = protocol::encode_link_message_8003(100, chat, 65535).value();
  measure("relayed flood to 15 links", seconds,
          [&](std::uint64_t) {
            auto guard = links.registry.lock();
            (void)guard->relay_received_frame("peer-00", 1, received, false);
          },
          links);

  // A peer that stops reading: peer-05 is never drained. Every flood carries its own
  // payload, as chat does, so the backlog holds real bytes.
  links.drain();
  const double before = resident_mib();
  double peak = before;
  std::uint64_t floods = 0;
  const auto start = Clock::now();
  for (;;) {
    const LinkFrame text{404, protocol::SharedBytes::freeze(fmt::format("{:0>{}}", floods, payload))};
    {
      auto guard = links.registry.lock();
      (void)guard->broadcast_per_dialect(1, text);
      if (guard->session("peer-05")->state == LinkSessionState::Closed) {
        break;
      }
    }
    if (++floods % 4096 == 0) {
      peak = std::max(peak, resident_mib());
      links.drain(5);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  peak = std::max(peak, resident_mib());
  fmt::print("stalled peer: closed after {} floods ({:.2f} s); its backlog {:.1f} MiB counted; "
             "resident {:.1f} MiB before, peak {:.1f} MiB\n",
             floods, elapsed, links.outboxes[5]->counted_bytes() / 1048576.0, before, peak);
  const std::size_t held = links.outboxes[5]->take().size();
  fmt::print("stalled peer: {} frames were queued for it; resident after its writer drained "
             "them {:.1f} MiB\n",
             held, resident_mib());
  return 0;
}
