// A search across the guild, in process: south's user bob searches the 100,000 files that
// 100 users share on north. South relays the search (9050) to north, whose guild dispatch
// runs it through the share provider the service start installs (GuildShareAnswers over
// the catalogue's search worker), and north's results (9051) and end (9052) come back to
// south's dispatch, which hands them to the search's sink: the moment the sink has the
// end is the moment south's requester gets its 202. The frames between the two servers
// are moved by a task of this program as the sessions' writers and readers would move
// them (no sockets). Against it: the same search made on north by a local user (the
// search worker straight to its reply queue, up to the 202).
//
// Reports p50 and p99 of the time to the 202 (and the results per search) for each query
// of a small mix, local and across the guild. Run by hand (confine it with taskset);
// nothing asserts on the figures.
//
//   kestrum_guild_search_bench [files] [runs]   (defaults 100000 and 200)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/blocking_pool.hpp"
#include "async/watch_value.hpp"
#include "bench/load/share_file_names.hpp"
#include "bench/server/bench_guild.hpp"
#include "bench/server/bench_share_batch.hpp"
#include "bench/server/bench_session_ids.hpp"
#include "delivery/directory/user_directory.hpp"
#include "guild/guild_peer_dispatch.hpp"
#include "guild/guild_query_relay.hpp"
#include "guild/guild_service.hpp"
#include "linked_commands/guild_share_answers.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/shares/share.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/runtime/share_clock.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/search/search_conditions.hpp"
#include "shares/search/share_query_worker.hpp"
#include "shares/writer/share_batch_state.hpp"
#include "shares/writer/share_writer.hpp"
#include "shares/writer/share_writer_batch.hpp"
#include "shares/writer/share_writer_health.hpp"
#include "shares/writer/share_writer_queue.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrum;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileOwners = 100;
constexpr std::uint64_t kLimit = 100; // the results a search asks for, both ways

// Publishes `files` files of kFileOwners users (kestrum_load's names) straight into the catalogue.
void publish(ShareStorage& storage, SessionRegistry& registry, std::size_t files) {
  bench::BenchShareBatch batch(storage);
  // Integer division, with at least one file each: 100,000 files give 1,000 per owner, and 50
  // files give 50 / 100 = 0, raised to 1, so 100 in all.
  const std::size_t per_owner = std::max<std::size_t>(1, files / kFileOwners);
  std::vector<ShareWriterRequest> round;
  for (std::size_t owner = 0; owner < kFileOwners; ++owner) {
    const std::string name = fmt::format("owner{}", owner);
    // The owner logs in before the files are published because the chunk carries the session's
    // handle. The numbers run from 1 to 100.
    const SessionHandle handle =
        bench::log_in_numbered(registry, name, static_cast<std::uint32_t>(owner + 1));
    std::vector<SpoolOperation> entries;
    entries.reserve(per_owner);
    for (std::size_t i = 0; i < per_owner; ++i) {
      const bench::ShareFile file = bench::share_file(owner, i, per_owner);
      SpoolAddEntry entry;
      entry.file_name = file.directory + file.name;
      entry.size = file.size;
      entry.audio = ShareAudioFigures{128, 44100, 200};
      entries.emplace_back(std::move(entry));
    }
    auto shared = std::make_shared<const SpoolEntries>(std::move(entries));
    // Read before the next statement moves `shared` away. The chunk covers the range 0 to `end`,
    // which is the owner's whole list.
    const std::size_t end = shared->size();
    round.push_back(ShareWriterRequest{
        std::nullopt, share_command::PublishChunk{make_share_owner_key(name), std::move(shared), handle, 0, end}});
    // Owners are applied two to a batch, 50 batches for 100 owners; the second condition would
    // apply a last owner left alone if the number were odd.
    if (round.size() == 2 || owner + 1 == kFileOwners) {
      if (!apply_share_batch(batch.context, round)) {
        throw std::runtime_error("publishing failed");
      }
      round.clear();
    }
  }
}

// Both ends name north.example as the initiator, whichever peer is asked for. Search has to be
// among the capabilities, since guild_search picks the peers to relay to by it.
GuildHandshakeOutcome outcome_for(std::string peer) {
  GuildHandshakeOutcome outcome;
  outcome.peer_key = outcome.hostname = std::move(peer);
  outcome.initiator_key = "north.example";
  outcome.abbreviation = "-";
  outcome.capabilities = {protocol::CapabilityCode::Chat, protocol::CapabilityCode::Search,
                          protocol::CapabilityCode::Browse};
  outcome.direction = GuildDirection::Outbound;
  return outcome;
}

// The guild search's answers, as south's share query would take them.
class EndWatch final : public GuildQuerySink {
public:
  // Counts hits and stops on either an end or the loss of the peer; without the second case pump
  // would go on forever, waiting for an end that cannot come.
  void deliver(GuildQueryReply reply) override {
    if (std::holds_alternative<GuildSearchHit>(reply)) {
      ++results;
    } else if (std::holds_alternative<GuildQueryEnd>(reply) || std::holds_alternative<GuildPeerGone>(reply)) {
      // The time is taken on arrival, so what pump still does before it looks at `done` is not
      // counted.
      ended_at = Clock::now();
      done = true;
    }
  }
  std::size_t results = 0;
  bool done = false;
  Clock::time_point ended_at{};
};

// Holds pointers only, so the copy that pump takes shares the same services and links and keeps
// them alive while the coroutine runs.
struct Pair {
  std::shared_ptr<GuildService> north;
  std::shared_ptr<GuildService> south;
  std::shared_ptr<GuildPeerLink> at_north; // south's session as north handles it
  std::shared_ptr<GuildPeerLink> at_south; // north's session as south handles it
};

// Moves the frames both ways until `done` holds.
asio::awaitable<void> pump(Pair pair, const bool* done) {
  while (!*done) {
    // at_north's sender holds what north queued for south, so its frames go to south's dispatch,
    // and the loop below does the reverse. A search already queued by south reaches north in the
    // same pass; the results it causes go back in a later one.
    for (protocol::Frame& frame : bench::take_guild_frames(pair.at_north->sender)) {
      auto handled = handle_guild_peer_frame(pair.south, pair.at_south, std::move(frame));
      (void)co_await std::move(handled);
    }
    for (protocol::Frame& frame : bench::take_guild_frames(pair.at_south->sender)) {
      auto handled = handle_guild_peer_frame(pair.north, pair.at_north, std::move(frame));
      (void)co_await std::move(handled);
    }
    // Posting to the executor lets other work on the context run between passes. Without it,
    // passes over two empty queues would never give up the thread, and the coroutines that fill
    // them could not go on.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto yielded = asio::post(executor, asio::use_awaitable);
    co_await std::move(yielded);
  }
}

Pair attach(asio::io_context& io, std::shared_ptr<SessionRegistry> north_users,
            std::shared_ptr<SessionRegistry> south_users) {
  // The links start as null because they need the session generations, which exist only once both
  // services have accepted their sessions.
  Pair pair{bench::guild_named("north.example", std::move(north_users)),
            bench::guild_named("south.example", std::move(south_users)), nullptr, nullptr};
  bench::add_guild_peer(*pair.north, io, "south.example");
  bench::add_guild_peer(*pair.south, io, "north.example");
  const GuildPeerSender to_south = GuildPeerSender::create();
  const GuildPeerSender to_north = GuildPeerSender::create();
  const GuildHandshakeOutcome north_side = outcome_for("south.example");
  const GuildHandshakeOutcome south_side = outcome_for("north.example");
  const auto north_generation =
      pair.north->attach_peer_session(north_side, to_south, std::make_shared<PeerCloseSignal>(std::nullopt));
  const auto south_generation =
      pair.south->attach_peer_session(south_side, to_north, std::make_shared<PeerCloseSignal>(std::nullopt));
  if (!north_generation || !south_generation) {
    throw std::runtime_error("a session was refused");
  }
  pair.north->presence().attach_peer("south.example", "south.example", std::nullopt, *north_generation);
  pair.south->presence().attach_peer("north.example", "north.example", std::nullopt, *south_generation);
  // The link holds the same sender that the session was attached with, so pump takes the frames
  // north queues for this session.
  pair.at_north = std::make_shared<GuildPeerLink>(GuildPeerLink{"south.example", "south.example", std::nullopt,
                                                                *north_generation, north_side.capabilities, to_south});
  pair.at_north->pending_queries = pair.north->pending_queries_of("south.example", *north_generation);
  pair.at_south = std::make_shared<GuildPeerLink>(GuildPeerLink{"north.example", "north.example", std::nullopt,
                                                                *south_generation, south_side.capabilities, to_north});
  pair.at_south->pending_queries = pair.south->pending_queries_of("north.example", *south_generation);
  // The attach snapshots cross: north learns of bob.
  bool crossed = false;
  // pump reads `crossed` through a pointer to this local, so it must finish before attach returns;
  // setting the flag and running the context to its end below makes sure of that.
  asio::co_spawn(io, pump(pair, &crossed), asio::detached);
  // poll_one runs at most one ready handler and does not wait, so this gives the context up to
  // 1,000 steps to move both snapshots.
  for (int i = 0; i < 1000; ++i) {
    io.poll_one(); // the pump reposts itself: poll() would never return
  }
  crossed = true;
  io.run();
  io.restart();
  // Searches are relayed in bob's name, so a snapshot that did not get through stops the program
  // here, before anything is measured.
  if (!pair.north->presence().user_of_peer("south.example", *north_generation, "bob")) {
    throw std::runtime_error("north does not know bob");
  }
  return pair;
}

double guild_search(asio::io_context& io, const Pair& pair, const std::string& query, std::size_t* results) {
  auto watch = std::make_shared<EndWatch>();
  const auto start = Clock::now();
  bool relayed = false;
  for (const GuildService::RelayPeer& peer : pair.south->peers_for_relay(protocol::CapabilityCode::Search)) {
    // The relay call stands left of ||, so it is made for each peer even after one has accepted;
    // the other way round, the first success would skip the rest.
    relayed = relay_guild_search_to(*pair.south, peer, "bob", query, kLimit, watch).has_value() || relayed;
  }
  // With no peer asked, no end would come and pump would never stop.
  if (!relayed) {
    throw std::runtime_error("the search went to no peer");
  }
  asio::co_spawn(io, pump(pair, &watch->done), asio::detached);
  // Returns once pump has seen `done` and no other work is left on the context; `watch` is held
  // here until then, as pump points into it.
  io.run();
  io.restart();
  *results = watch->results;
  return std::chrono::duration<double, std::milli>(watch->ended_at - start).count();
}

// The same search as north's own user makes it: the search worker up to its 202.
double local_search(asio::io_context& io, const SessionRuntime& runtime, const ShareQueryRequester& requester,
                    const std::vector<protocol::SearchClause>& clauses, std::size_t* results) {
  const ShareRuntimeHandle& shares = runtime.shares->runtime;
  // Worker and reader share this queue and run side by side on the context, so the reader can
  // empty it while the worker is still producing.
  auto replies = std::make_shared<ShareReplyQueue>(io.get_executor(), kShareReplyQueueCapacity);
  ShareQueryJob job{ShareQuerySources{shares.storage, runtime.registry.get(), shares.pool}, requester,
                    ShareQueryLimits{}, replies, {}};
  // The relayed search has the same limit, which lets main compare the two result counts. The cap
  // of 1,000 per owner set below is above these 100 results, so it never decides the outcome.
  job.limits.search_results = kLimit;
  job.limits.per_owner_cap_enabled = true;
  job.limits.per_owner_cap = 1000;
  const auto start = Clock::now();
  Clock::time_point ended{};
  std::size_t lines = 0;
  asio::co_spawn(io, run_share_search_worker(std::move(job), clauses), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          std::optional<protocol::SharedBytes> item = co_await replies->pop();
          if (!item) {
            co_return;
          }
          std::string_view bytes = item->view();
          // One queue item can pack several frames; each pass takes the next one from `bytes`
          // until none is left.
          while (const auto frame = protocol::next_packed_frame(bytes)) {
            // The 202 closes the reply, so it stops the clock and is not counted; every other
            // frame counts as one result.
            if (frame->message_type == 202) {
              ended = Clock::now();
              co_return;
            }
            ++lines;
          }
        }
      },
      asio::detached);
  io.run();
  io.restart();
  *results = lines;
  return std::chrono::duration<double, std::milli>(ended - start).count();
}

// Picks the value at the nearest rank from a sorted copy, as main uses the same list twice. Of 200
// values, 0.99 * 199 + 0.5 = 197.51 gives index 197, and a share of 0.5 gives index 100. The list
// must not be empty, since size() - 1 would wrap around.
double rank(std::vector<double> values, double share) {
  std::ranges::sort(values);
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  // Line buffering shows each query's figures as soon as they are printed, even when the output
  // goes to a file or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kestrum-guild-search-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  int status = 0;
  {
    // The block ends the use of the catalogue before the folder is removed. The context and the
    // pool come first in it because the runtime below keeps an executor of the one and a pointer
    // to the other, so they must be destroyed last.
    asio::io_context io;
    BlockingPool pool(4);
    auto storage = open_share_storage(dir / "shares.sqlite").value();
    auto north_users = std::make_shared<SessionRegistry>();
    publish(storage, *north_users, files);
    auto south_users = std::make_shared<SessionRegistry>();
    (void)bench::log_in_numbered(*south_users, "bob", 1);

    auto watch = std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
    ShareWriterShared shared;
    shared.health = std::make_shared<ShareWriterHealth>(storage.health(), watch);
    auto writer = make_share_writer_queue();
    auto runtime = std::make_shared<SessionRuntime>();
    runtime->registry = north_users;
    runtime->max_payload = 8192;
    runtime->shares = std::make_shared<ShareServices>(ShareServices{
        ShareRuntimeHandle{storage, writer.first, shared, std::make_shared<std::atomic<std::uint64_t>>(0),
                           LockedCell<ShareCaps>(ShareCaps{}), io.get_executor(), &pool, nullptr,
                           steady_share_clock()}});
    auto answers = std::make_shared<GuildShareAnswers>(runtime);

    const Pair pair = attach(io, north_users, south_users);
    (void)pair.north->install_share_query_provider(answers);
    ShareQueryRequester requester;
    requester.handle = bench::log_in_numbered(*north_users, "alice", 9999);
    requester.nick = "alice";
    requester.data_port = 6699;

    const std::vector<std::string> queries = {"FILENAME CONTAINS \"love\"", "FILENAME CONTAINS \"night dream\"",
                                              std::string("FILENAME CONTAINS \"") + std::string(bench::kShareLastWord) +
                                                  "\""};
    fmt::print("{} files of {} users on north; {} runs per query; at most {} results\n", files,
               kFileOwners, runs, kLimit);
    for (const std::string& query : queries) {
      // The query text is decoded as a client's 200 request would be, since the local worker takes
      // parsed clauses while the guild relay takes the text itself.
      const protocol::Frame request{200, protocol::SharedBytes::copy_of(query)};
      const auto decoded = protocol::decode_share_request(request);
      const auto* parsed = decoded ? std::get_if<protocol::ShareMessage::Search>(&decoded->value) : nullptr;
      if (parsed == nullptr) {
        throw std::runtime_error("not a search: " + query);
      }
      const SplitSearch split = split_search_conditions(parsed->clauses);
      std::vector<double> local;
      std::vector<double> guild;
      std::size_t local_results = 0;
      std::size_t guild_results = 0;
      // Local and guild searches take turns, so a slow spell of the machine is likely to fall on
      // both and not on one.
      for (int run = 0; run < runs; ++run) {
        local.push_back(local_search(io, *runtime, requester, split.clauses, &local_results));
        guild.push_back(guild_search(io, pair, query, &guild_results));
      }
      fmt::print("{:<36} local p50 {:7.2f} ms p99 {:7.2f} ms ({} results) | across the guild p50 {:7.2f} ms "
                 "p99 {:7.2f} ms ({} results)\n",
                 query, rank(local, 0.5), rank(local, 0.99), local_results, rank(guild, 0.5), rank(guild, 0.99),
                 guild_results);
      // The counts are those of the last run. If the two ways differ, the exit code becomes 1, but
      // the remaining queries are still run and printed.
      if (local_results != guild_results) {
        status = 1;
      }
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
