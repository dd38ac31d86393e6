// A guild session's attach snapshot with 10,000 local users online: north registers the
// session and queues its snapshot (9008, one 9010 per user, 9012), south's dispatch
// decodes and applies every frame, from the first 9010 to the 9012. Reports the time per
// snapshot and the resident memory each user announced to south takes there.
//
//   kestrum_guild_snapshot_bench [users] [rounds]   (defaults 10000 and 5)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/server/bench_guild.hpp"
#include "bench/server/bench_resident_memory.hpp"
#include "bench/server/bench_session_ids.hpp"
#include "delivery/directory/user_directory.hpp"
#include "guild/guild_peer_dispatch.hpp"
#include "guild/guild_service.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_registry.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrum;

// A directory without users behind links.
std::shared_ptr<SessionRegistry> registry_with(std::uint32_t users) {
  auto registry = std::make_shared<SessionRegistry>();
  for (std::uint32_t n = 0; n < users; ++n) {
    const std::string name = "user" + std::to_string(n);
    const SessionHandle handle = registry->reserve(nick_key(name), bench::session_id_of(n), 0).value();
    CommitRequest request = bench::bench_commit_request(handle, name);
    // Spreads the file counts from 0 to 499: user1234 shares 234.
    request.identity.shared_files = n % 500;
    request.identity.data_port = 6699;
    request.address.octets = {198, 51, 100, static_cast<std::uint8_t>(n)};
    bench::commit_or_throw(*registry, std::move(request));
  }
  return registry;
}

// Stands in for the result of a finished handshake, so no sockets are needed. `initiator` is
// passed apart from `peer` because both ends name the same initiator: main gives north.example for
// each.
GuildHandshakeOutcome outcome_for(std::string peer, std::string initiator) {
  GuildHandshakeOutcome outcome;
  outcome.peer_key = outcome.hostname = std::move(peer);
  outcome.initiator_key = std::move(initiator);
  outcome.abbreviation = "-";
  outcome.capabilities = {protocol::CapabilityCode::Chat, protocol::CapabilityCode::Im};
  outcome.direction = GuildDirection::Outbound;
  return outcome;
}

} // namespace

int main(int argc, char** argv) {
  const std::uint32_t users =
      argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  asio::io_context io;
  // north and its users are made once and serve every round; south is made anew in each round, so
  // the snapshot is applied to an empty directory.
  const auto north = bench::guild_named("north.example", registry_with(users));
  bench::add_guild_peer(*north, io, "south.example");

  for (int round = 0; round < rounds; ++round) {
    const auto south = bench::guild_named("south.example", std::make_shared<SessionRegistry>());
    bench::add_guild_peer(*south, io, "north.example");
    const GuildPeerSender to_south = GuildPeerSender::create();
    const double before_mib = bench::resident_mib();
    const auto start = std::chrono::steady_clock::now();

    // Registering the session queues the snapshot on to_south, so the frames can be taken below
    // without running the context first. The generation is kept for the release at the end of the
    // round.
    const auto generation =
        north->attach_peer_session(outcome_for("south.example", "north.example"), to_south,
                                   std::make_shared<PeerCloseSignal>(std::nullopt));
    if (!generation) {
      throw std::runtime_error("north refused the session");
    }
    const GuildHandshakeOutcome at_south = outcome_for("north.example", "north.example");
    const GuildPeerSender to_north = GuildPeerSender::create();
    const auto south_generation = south->attach_peer_session(
        at_south, to_north, std::make_shared<PeerCloseSignal>(std::nullopt));
    if (!south_generation) {
      throw std::runtime_error("south refused the session");
    }
    // The presence is told of north before any frame is applied, under the same generation that
    // the link carries, so both speak of one session.
    south->presence().attach_peer("north.example", "north.example", std::nullopt,
                                  *south_generation);
    auto link = std::make_shared<GuildPeerLink>(GuildPeerLink{"north.example", "north.example",
                                                              std::nullopt, *south_generation,
                                                              at_south.capabilities, to_north});
    const std::vector<protocol::Frame> frames = bench::take_guild_frames(to_south);
    // The coroutine refers to `frames` in place, so the vector must live until run() returns. Each
    // frame is awaited before the next is started, which keeps the order north queued them in.
    auto applying = asio::co_spawn(
        io,
        [south, link, &frames]() -> asio::awaitable<void> {
          for (const protocol::Frame& frame : frames) {
            (void)co_await handle_guild_peer_frame(south, link, frame);
          }
        },
        asio::use_future);
    // The context stopped at the end of the previous round's run and would run nothing without
    // this; in the first round it has no effect.
    io.restart();
    io.run();
    // The future is ready once run() has returned, so this does not block; it rethrows what the
    // coroutine threw, before any figure is printed.
    applying.get();
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    const double after_mib = bench::resident_mib();
    const std::size_t announced = south->presence().peer_user_count("north.example");
    // Growth in MiB is turned into bytes and shared among the announced users: 5 MiB over 10,000
    // users prints 524. With no user announced the figure is 0 in place of a division by zero.
    std::printf("round %d: %zu frames, %zu users applied in %.1f ms; resident +%.2f MiB (%.0f "
                "bytes per user)\n",
                round + 1, frames.size(), announced, elapsed.count(), after_mib - before_mib,
                announced == 0
                    ? 0.0
                    : (after_mib - before_mib) * 1024 * 1024 / static_cast<double>(announced));
    // north outlives the round, so its session to south.example is ended here, by generation,
    // before the next round attaches a new one under the same name.
    north->release_peer_session("south.example", true, *generation,
                                GuildFailure::network("bench", 0));
  }
  return 0;
}
