// A newly linked pair: north, with 100,000 registered accounts and 10,000 users online,
// links to an empty south. North's initial sync is written to memory, once plain (frame
// by frame) and once bundled (a big-endian link with compression "max"); south then
// reads the plain burst through its receive loop until the closing 214 has applied it.
// Run by hand; nothing asserts on the figures.
//
// Reported (median of the runs, and the worst):
//   north  the burst from the start of the sync to its last byte, plain and bundled,
//          and its size in bytes;
//   south  from the first byte read to synchronised (the sync applied whole);
// and the growth of the peak resident set of each side (the peak is reset before each).
//
// Usage: kestrum_initial_link_sync_bench [runs]   (default 3)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include "async/blocking_pool.hpp"
#include "bench/server/bench_arguments.hpp"
#include "bench/server/bench_link_peers.hpp"
#include "bench/server/bench_milliseconds.hpp"
#include "bench/server/bench_replay_stream.hpp"
#include "bench/server/bench_resident_memory.hpp"
#include "bench/server/bench_sync_population.hpp"
#include "channels/registry/channel_registry.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/admission/link_activation.hpp"
#include "links/admission/link_admission_desk.hpp"
#include "links/inbound/link_receive_loop.hpp"
#include "links/initial_sync/initial_link_sync.hpp"
#include "links/link_event_sinks.hpp"
#include "links/local_link_identity.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrum;
using Clock = std::chrono::steady_clock;

// The write side of a link that keeps what is written.
class CollectingStream final : public LinkStream {
public:
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  read_some(std::span<char>) override {
    // Reports end of stream with no bytes, so any code that reads from this stream sees the peer
    // as gone at once. Only the write side carries anything.
    co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  write_some(std::span<const char> bytes) override {
    // Takes the whole span and reports its full size, so the writer never has to resume after a
    // short write. The string stays in memory until the burst is handed over, so its growth counts
    // towards north's peak resident figure.
    written.append(bytes.data(), bytes.size());
    co_return std::pair{boost::system::error_code(), bytes.size()};
  }
  asio::awaitable<boost::system::error_code> flush() override { co_return boost::system::error_code(); }

  std::string written;
};

ServerPublication publication_of(std::string host, std::int32_t id, std::int32_t parent) {
  return bench::peer_server_publication(std::move(host), id, parent, "bench");
}

// One side of the link: its stores, its runtime and the session of its peer, handshaken
// and activated as the link login leaves it.
struct LinkSide {
  // Builds the side in a fixed order: shared stores, event sinks, runtime, admission desk, then
  // the peer's session. A null registry gives the side an empty session registry of its own, as
  // south uses; north passes one that already has its users online.
  LinkSide(Database main, const std::string& name, std::int32_t id, std::string peer,
           std::int32_t peer_id, asio::io_context& io, BlockingPool& pool,
           std::shared_ptr<SessionRegistry> registry)
      : database(std::move(main)),
        sessions(registry ? std::move(registry) : std::make_shared<SessionRegistry>()),
        peer_name(std::move(peer)) {
    // The directory is built on the session registry's own lifecycle mutex, so the registry has to
    // exist first and both work under the same lock.
    directory = std::make_shared<NetworkUserDirectory>(sessions->lifecycle_mutex());
    directory->set_session_registry(sessions);
    LinkSinkHandles handles;
    handles.sessions = sessions;
    handles.directory = directory;
    handles.network_users = directory;
    handles.pool = &pool;
    handles.database = database;
    // The channels, capacity and shares members have default initialisers, so they are already
    // built when this body runs, although they are declared last.
    handles.channels = bench::cell_of(channels);
    handles.session_capacity = bench::cell_of(capacity);
    handles.frame_payload_limit = protocol::kWireMaxPayload;
    handles.shares = bench::cell_of(shares);
    const LocalLinkIdentity identity =
        LocalLinkIdentity::create(kLinkSoftwareText, kLinkNetworkBuild, static_cast<std::uint16_t>(id),
                                  name + ".example", "")
            .value();
    // One repository serves as the runtime's store, as its password source and as the source of
    // the registered sync.
    auto repository = std::make_shared<const LinkedServerRepository>(
        database, std::make_shared<const LinkSettingsStore>(database));
    ServerLinkRuntimeParts parts;
    parts.pool = &pool;
    parts.identity = identity;
    parts.store = repository;
    parts.passwords = repository;
    // The handles are passed on without a move because the registered sync sink below needs them
    // as well.
    parts.inbound = std::make_shared<LinkInboundSink>(handles, identity, LinkRuntimeSettings{});
    parts.registered_sync =
        std::make_shared<RegisteredSyncSink>(repository, handles, LinkRuntimeSettings{}, identity);
    runtime = bench::started_link_runtime(io, id, std::move(parts));
    desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{});
    {
      // The inner scope gives up the registry guard before activate_link is called on the same
      // runtime.
      auto guard = runtime->registry().lock();
      // The neighbour is added and given its id before its session is opened and its handshake
      // begun. The generation 1 used here must match the one given to activate_link, the one in
      // both start structures and the one main looks users up by.
      guard->topology().add_neighbour(peer_name);
      (void)guard->topology().set_announced_id(peer_name, peer_id);
      (void)guard->open_session(peer_name, LinkSessionStart{1, [](LinkSessionState) {},
                                                            std::make_shared<LinkOutbox>(peer_name),
                                                            LinkDialect::Kestrum, nullptr});
      (void)guard->begin_handshake(peer_name, 1);
    }
    // The peer is published with this side as its parent: for north that is south.example with id
    // 9 under id 7.
    if (!activate_link(*runtime, publication_of(peer_name + ".example", peer_id, id), peer_name, 1,
                       id)) {
      throw std::runtime_error("activation of " + peer_name + " refused");
    }
  }

  bool synchronized() {
    const LinkSession* session = runtime->registry().lock()->session(peer_name);
    return session != nullptr && session->state == LinkSessionState::Synchronized;
  }

  Database database;
  std::shared_ptr<SessionRegistry> sessions;
  std::string peer_name;
  std::shared_ptr<NetworkUserDirectory> directory;
  std::shared_ptr<ChannelRegistry> channels = std::make_shared<ChannelRegistry>();
  // The capacity equals the number of users online at north and is the same on both sides; nothing
  // changes it during a run.
  std::shared_ptr<const std::atomic<std::uint64_t>> capacity =
      std::make_shared<const std::atomic<std::uint64_t>>(bench::kOnline);
  std::shared_ptr<const LinkShareSource> shares = std::make_shared<bench::QuietShares>();
  std::shared_ptr<ServerLinkRuntime> runtime;
  std::shared_ptr<LinkAdmissionDesk> desk;
};

// Runs one coroutine to its end on the calling thread. The work may capture the caller's locals by
// reference, because run() returns only when the context has nothing left to do. An exception from
// the work is dropped by detached, so callers judge success by state the work leaves behind.
template <class Work>
void run_on(asio::io_context& io, Work work) {
  asio::co_spawn(io, std::move(work), asio::detached);
  // A context that ran out of work stays stopped, and run() would then return at once without
  // starting the new coroutine. Every call after the first depends on this.
  io.restart();
  io.run();
}

// North's burst towards south; its bytes, and false when the sync failed.
std::pair<bool, std::string> north_burst(asio::io_context& io, LinkSide& north, bool bundled) {
  auto stream = std::make_shared<CollectingStream>();
  InitialLinkSyncStart start;
  start.writer = stream;
  start.server_name = "south";
  start.generation = 1;
  start.dialect = LinkDialect::Kestrum;
  // Byte order and compression are the only settings that differ between the two bursts, so their
  // times and sizes can be compared directly.
  start.big_endian = bundled;
  start.compression = bundled ? LinkCompressionMode::Max : LinkCompressionMode::Auto;
  start.frame_limit = protocol::kWireMaxPayload;
  start.time_limit = std::chrono::minutes(5);
  start.desk = north.desk;
  bool sent = false;
  // The flag turns true only when the sync returns a value; an error or an exception leaves it
  // false.
  run_on(io, [&]() -> asio::awaitable<void> { sent = (co_await run_initial_link_sync(std::move(start))).has_value(); });
  return {sent, std::move(stream->written)};
}

using kestrum::bench::millis;

// Collects one time and one memory growth per run. The two lists are sorted separately, so a
// printed median time and median growth may come from different runs. At least one add must come
// before print, which reads the last element.
struct Figures {
  std::vector<double> times;
  std::vector<double> memory;
  void add(Clock::duration took, double grown) {
    times.push_back(millis(took));
    memory.push_back(grown);
  }
  void print(const char* what) {
    std::ranges::sort(times);
    std::ranges::sort(memory);
    // Index size / 2 is the middle of an odd count: 3 runs give index 1. With an even count it is
    // the upper of the two middle values: 4 runs give index 2, with no averaging.
    std::printf("%-14s median %8.1f ms  worst %8.1f ms  peak resident +%.1f MiB (worst +%.1f)\n", what,
                times[times.size() / 2], times.back(), memory[memory.size() / 2], memory.back());
  }
};

} // namespace

int main(int argc, char** argv) {
  const int runs = kestrum::bench::count_argument(argc, argv, 1, 3);
  // The process id in the name keeps benchmarks running at the same time out of each other's
  // databases.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrum-initial-link-sync-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    asio::io_context io;
    // The pool and the context are declared before both sides, which hold a pointer to the pool,
    // and so are destroyed after them.
    BlockingPool pool(2);
    auto north_db = Database::open(dir / "north.sqlite").value();
    const std::vector<AccountId> ids = bench::fill_accounts(north_db);
    bench::seal_link_credentials(north_db);
    // Ids and names mirror south's below: north is 7 with peer 9, south is 9 with peer 7.
    LinkSide north(north_db, "north", 7, "south", 9, io, pool, bench::online_registry(ids));

    Figures plain;
    Figures bundled;
    Figures south_side;
    std::size_t plain_bytes = 0;
    std::size_t bundled_bytes = 0;
    std::size_t users = 0;
    for (int run = 0; run < runs; ++run) {
      // Resetting the peak before taking the baseline leaves out what filling the accounts used,
      // so the figure is only what the burst adds.
      bench::reset_peak_memory();
      double before = bench::peak_memory_mib();
      auto started = Clock::now();
      auto [sent, burst] = north_burst(io, north, false);
      plain.add(Clock::now() - started, bench::peak_memory_mib() - before);
      if (!sent) {
        std::fprintf(stderr, "north's plain sync failed\n");
        return 1;
      }
      plain_bytes = burst.size();

      // The plain burst is still held for south to read, so it belongs to this baseline and not to
      // the bundled growth.
      bench::reset_peak_memory();
      before = bench::peak_memory_mib();
      started = Clock::now();
      auto [sent_bundled, packed] = north_burst(io, north, true);
      bundled.add(Clock::now() - started, bench::peak_memory_mib() - before);
      if (!sent_bundled) {
        std::fprintf(stderr, "north's bundled sync failed\n");
        return 1;
      }
      // Only the size of the bundled burst is used; south replays the plain one.
      bundled_bytes = packed.size();

      // A fresh, empty south each run.
      LinkSide south(Database::open(dir / ("south-" + std::to_string(run) + ".sqlite")).value(),
                     "south", 9, "north", 7, io, pool, nullptr);
      LinkInboundStart start;
      start.reader = std::make_shared<bench::ReplayStream>(burst);
      start.server_name = "north";
      start.generation = 1;
      // This is north's id, as given to its LinkSide and recorded as the peer id in south's
      // topology.
      start.peer_server_id = 7;
      start.dialect = LinkDialect::Kestrum;
      start.inbound = true;
      // Has to agree with the burst being replayed, which north_burst wrote with big_endian false.
      start.big_endian = false;
      start.frame_limit = protocol::kWireMaxPayload;
      start.desk = south.desk;
      start.sync_time_limit = std::chrono::minutes(5);
      // Reset only after south's stores and the replay reader exist, so the time and the growth
      // cover receiving and applying the burst, not opening the database.
      bench::reset_peak_memory();
      before = bench::peak_memory_mib();
      started = Clock::now();
      // The loop's result is dropped; whether the sync was applied is read from the session state
      // afterwards.
      run_on(io, [&]() -> asio::awaitable<void> { (void)co_await run_link_inbound(std::move(start)); });
      south_side.add(Clock::now() - started, bench::peak_memory_mib() - before);
      if (!south.synchronized()) {
        std::fprintf(stderr, "south did not synchronise\n");
        return 1;
      }
      // The 1 is the link's generation. Counting happens after the timing has been taken, and the
      // last run's count is the one printed.
      users = south.directory->users_of_link(1).size();
    }
    std::printf("north: %d accounts, %u online; south took %zu users; %d runs\n", bench::kAccounts,
                bench::kOnline, users, runs);
    // The sizes are those of the last run. A bundled burst of 10 MB against a plain one of 40 MB
    // prints 25.0%; the casts keep the division from being an integer one.
    std::printf("burst bytes    plain %zu  bundled %zu (%.1f%%)\n", plain_bytes, bundled_bytes,
                100.0 * static_cast<double>(bundled_bytes) / static_cast<double>(plain_bytes));
    plain.print("north plain");
    bundled.print("north bundled");
    south_side.print("south applies");
  }
  // The block above has closed by now, so both sides and their databases are gone before their
  // files are deleted.
  std::filesystem::remove_all(dir);
  return 0;
}
