// A storm of relayed departures: a peer (north) behind which 10,000 remote users are
// online sends the departure (8014, enveloped from their server) of every one of them at
// once, and this hub applies each (the directory entry goes, the departure is settled)
// and passes it on to its three other synchronized links. The peer's bytes are replayed
// from memory into north's receive loop, which runs as in the server, with the inbound
// sink over a real session registry, directory, channel registry, blocking pool (two
// threads) and main database. Measured from the moment the storm is let in: the server
// CPU (every thread of the process but the one that watches), the time until the last
// departure is in the other links' outboxes (what a peer knows once its writer has sent
// it), and the time of the middle one. Run by hand; nothing asserts on the figures.
//
// Usage: kestrum_link_departure_bench [departures]   (default 10000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "async/blocking_pool.hpp"
#include "bench/server/bench_cpu_time.hpp"
#include "bench/server/bench_link_peers.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/admission/link_admission_desk.hpp"
#include "links/frames/server_publication.hpp"
#include "links/inbound/link_receive_loop.hpp"
#include "links/link_event_sinks.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "persistence/database/database.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_registry.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace kestrum;

constexpr std::int32_t kNorthId = 11;
constexpr std::int32_t kFarId = 20; // the users' server, behind north
constexpr std::uint64_t kNorthGeneration = 5;
constexpr int kOtherLinks = 3;

std::string nick_of(long n) { return fmt::format("remote{:05}", n); }

// The peer's bytes: the closing 214 of its sync, then (once let in) the departures.
class StormStream final : public LinkStream {
public:
  StormStream(asio::io_context& io, std::string sync, std::string storm)
      : gate_(io, Clock::time_point::max()), parts_{std::move(sync), std::move(storm)} {}

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  read_some(std::span<char> into) override {
    while (at_ == parts_[part_].size()) {
      if (part_ == 1) {
        co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
      }
      synced_ = true;
      boost::system::error_code ignored;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      part_ = 1;
      at_ = 0;
    }
    const std::size_t n = std::min(into.size(), parts_[part_].size() - at_);
    std::memcpy(into.data(), parts_[part_].data() + at_, n);
    at_ += n;
    co_return std::pair{boost::system::error_code{}, n};
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  write_some(std::span<const char> bytes) override {
    co_return std::pair{boost::system::error_code{}, bytes.size()};
  }
  asio::awaitable<boost::system::error_code> flush() override {
    co_return boost::system::error_code{};
  }

  [[nodiscard]] bool synced() const { return synced_; }
  void let_in() { gate_.cancel(); }

private:
  asio::steady_timer gate_;
  std::string parts_[2];
  std::size_t part_ = 0;
  std::size_t at_ = 0;
  bool synced_ = false;
};

} // namespace

int main(int argc, char** argv) {
  const long departures = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10'000;
  ScopedDiagnosticSink quiet{[](std::string_view) {}};
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    fmt::format("kestrum-link-departure-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto database = Database::open(dir / "main.sqlite");
  if (!database) {
    throw std::runtime_error(error_debug(database.error()));
  }

  asio::io_context io;
  BlockingPool pool(2);
  auto sessions = std::make_shared<SessionRegistry>();
  auto directory = std::make_shared<NetworkUserDirectory>(sessions->lifecycle_mutex());
  directory->set_session_registry(sessions);
  auto channels = std::make_shared<ChannelRegistry>();
  auto channels_cell = std::make_shared<SetOnceWeak<ChannelRegistry>>();
  (void)channels_cell->set(channels);
  LinkSinkHandles handles;
  handles.sessions = sessions;
  handles.directory = directory;
  handles.network_users = directory;
  handles.database = *database;
  handles.pool = &pool;
  handles.channels = channels_cell;

  ServerLinkRuntimeParts parts;
  parts.pool = &pool;
  parts.identity = LocalLinkIdentity::create("Kestrum 1.3", "19", 7, "hub.example", "").value();
  parts.inbound = std::make_shared<LinkInboundSink>(std::move(handles), *parts.identity,
                                                    LinkRuntimeSettings{});
  const auto runtime = bench::started_link_runtime(io, 7, std::move(parts));

  std::vector<std::shared_ptr<LinkOutbox>> others;
  {
    auto guard = runtime->registry().lock();
    bench::begin_neighbour_sync(guard, "north", kNorthId,
                                LinkSessionStart{kNorthGeneration, {},
                                                 std::make_shared<LinkOutbox>("north"),
                                                 LinkDialect::Kestrum, {}});
    (void)guard->topology().add_remote_server("north", kFarId, "far.example");
  }
  for (int i = 0; i < kOtherLinks; ++i) {
    const std::string name = fmt::format("peer-{}", i);
    others.push_back(std::make_shared<LinkOutbox>(name));
    bench::add_synchronized_neighbour(runtime->registry(), name, 1'000 + i,
                                      LinkSessionStart{1, {}, others.back(), LinkDialect::Kestrum, {}});
  }
  runtime->with_publications([&](ServerPublicationTable& table) {
    (void)table.install_link_publication(
        "north", kNorthGeneration,
        bench::peer_server_publication("north.example", kNorthId, 7, "Kestrum 1.3"));
    (void)table.add_further_publication(
        "north", bench::peer_server_publication("far.example", kFarId, kNorthId, "Kestrum 1.3"));
  });

  auto stats = make_link_frame(214, protocol::SharedBytes::copy_of("0 0 0"));
  const std::string sync = bench::peer_enveloped_bytes(kNorthId, *stats);
  std::string storm;
  for (long n = 0; n < departures; ++n) {
    storm += bench::peer_enveloped_bytes(kFarId, *encode_link_name_message(nick_of(n), true));
  }
  auto stream = std::make_shared<StormStream>(io, sync, std::move(storm));

  auto desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{});
  LinkInboundStart start;
  start.reader = stream;
  start.server_name = "north";
  start.generation = kNorthGeneration;
  start.peer_server_id = kNorthId;
  start.dialect = LinkDialect::Kestrum;
  start.frame_limit = protocol::kWireMaxPayload;
  start.desk = desk;
  start.sync_time_limit = std::chrono::seconds(600);
  LinkClose code{}; // 0 until the loop ends
  auto loop = [&]() -> asio::awaitable<void> { code = co_await run_link_inbound(std::move(start)); };
  asio::co_spawn(io, loop(), asio::detached);
  std::thread server([&io] { io.run(); });

  // The users arrive once north's sync is committed (an earlier entry would be replaced
  // by the empty sync).
  while (!stream->synced()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!runtime->inbound()->record_route(kFarId, kNorthGeneration, "far.example", "")) {
    throw std::runtime_error("route refused");
  }
  for (long n = 0; n < departures; ++n) {
    NetworkUserView user;
    user.name = nick_of(n);
    user.link_id = static_cast<std::int64_t>(kNorthGeneration);
    user.link_slot = kFarId;
    user.client = "client 1.0";
    user.shared_files = 100;
    user.ipv4_address = 0x0902'00C0;
    // Recorded as a live link's announcement of a user is.
    if (!runtime->inbound()->report_remote_user(RemoteUserRecord{.entry = std::move(user)}, true)) {
      throw std::runtime_error("report refused");
    }
  }
  const std::size_t online_before = directory->users_of_link(static_cast<std::int64_t>(kNorthGeneration)).size();

  for (const std::shared_ptr<LinkOutbox>& outbox : others) {
    (void)outbox->take(); // what north's sync passed on
  }
  // The storm: let in, then watched from this thread (its CPU is not the server's).
  const bench::ServerCpuClock server_clock;
  const Clock::time_point let_in = Clock::now();
  asio::post(io, [stream] { stream->let_in(); });
  std::vector<std::size_t> relayed(kOtherLinks, 0);
  std::optional<double> middle;
  const auto want = static_cast<std::size_t>(departures);
  std::optional<double> applied;
  while (std::ranges::min(relayed) < want || !applied) {
    for (int i = 0; i < kOtherLinks; ++i) {
      relayed[i] += others[i]->take().size();
    }
    if (!applied && std::ranges::min(relayed) >= want &&
        directory->users_of_link(static_cast<std::int64_t>(kNorthGeneration)).empty()) {
      applied = std::chrono::duration<double>(Clock::now() - let_in).count();
    }
    if (!middle && std::ranges::min(relayed) >= want / 2) {
      middle = std::chrono::duration<double>(Clock::now() - let_in).count();
    }
    if (Clock::now() - let_in > std::chrono::seconds(120)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double server_cpu = server_clock.seconds();
  const std::size_t online_after =
      directory->users_of_link(static_cast<std::int64_t>(kNorthGeneration)).size();
  server.join();

  std::printf("departures %ld from behind one link, relayed to %d links\n", departures, kOtherLinks);
  std::printf("remote users online: %zu before, %zu after; receive loop closed %u\n",
              online_before, online_after, static_cast<unsigned>(code));
  std::printf("frames relayed per link: %zu (min)\n", std::ranges::min(relayed));
  std::printf("server CPU %.3f s (%.1f us a departure); the middle departure relayed after "
              "%.3f s, all relayed and applied after %.3f s\n",
              server_cpu, server_cpu * 1e6 / static_cast<double>(departures), middle.value_or(-1),
              applied.value_or(-1));
  std::filesystem::remove_all(dir);
  return std::ranges::min(relayed) == want && online_after == 0 ? 0 : 1;
}
