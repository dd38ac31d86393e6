// Searches across links, in process: three servers a - b - c whose linked command
// executors are wired to each other by a loopback link port (frames between them are
// posted to the peer's executor, as a link's receive task would run them; a flooded 200
// that an execution passed on goes on to the next server).
//
//   1. Time to the 202 of a local client's search on a, answered across two links (b and,
//      through b, c), against the same search with no link: p50 and p99 over the runs.
//      The local part is a canned answer of 10 results, so the figures are what the
//      link machinery adds (flood, relayed entry, ends, the coordinator), not the
//      catalogue.
//   2. Results per second through the middle server: linked 8018s from c for a search
//      that b passed on, each sent on towards a.
// Run by hand (confine it to two cores with taskset); nothing asserts on the figures.
//
// Usage: kestrum_linked_search_bench [searches] [results]   (defaults 2000, 200000)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "bench/server/bench_session_ids.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "linked_commands/link_command_executor.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "linked_share_query/local_search_coordinator.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kestrum;

struct BenchServer;

// The other end of one link: the peer and the generation of the link.
struct WireEnd {
  BenchServer* peer = nullptr;
  std::uint64_t generation = 0;
};

struct BenchServer {
  std::int32_t id = 0;
  std::shared_ptr<SessionRuntime> runtime;
  std::shared_ptr<NetworkUserDirectory> directory = std::make_shared<NetworkUserDirectory>();
  std::shared_ptr<PendingSearchTable> table = std::make_shared<PendingSearchTable>();
  std::shared_ptr<LinkSearchDesk> desk;
  std::shared_ptr<const LinkedCommandContext> context;
  std::map<std::int32_t, WireEnd> links; // by the neighbour's id
  std::uint64_t relayed_results = 0;     // 8018s sent on by this server
};

void deliver(boost::asio::io_context& io, BenchServer& from, const WireEnd& end, LinkFrame frame,
             std::uint8_t route, std::int32_t origin_id = 0);

// Every server reached over the link to `end` from `self`: the neighbour and the servers
// behind it, each under the generation of that first link.
void add_servers_over(const BenchServer& self, std::int32_t neighbour, const WireEnd& end,
                      std::vector<LinkRef>& out) {
  out.push_back(LinkRef{neighbour, end.generation});
  for (const auto& [id, next] : end.peer->links) {
    if (next.peer != &self) {
      add_servers_over(*end.peer, id, WireEnd{next.peer, end.generation}, out);
    }
  }
}

class WirePort final : public SearchLinkPort {
public:
  WirePort(boost::asio::io_context& io, BenchServer& self) : io_(io), self_(self) {}

  std::vector<LinkRef> flood(const LinkFrame& frame) override {
    std::vector<LinkRef> out;
    for (const auto& [id, end] : self_.links) {
      deliver(io_, self_, end, frame, kLinkRouteBroadcast);
      add_servers_over(self_, id, end, out);
    }
    return out;
  }
  bool server_reachable(std::int32_t) const override { return true; }
  std::vector<std::int32_t> servers_over(const std::vector<LinkRef>& links) const override {
    std::vector<LinkRef> reached;
    for (const LinkRef& link : links) {
      if (const auto found = self_.links.find(link.server_id); found != self_.links.end()) {
        add_servers_over(self_, link.server_id, found->second, reached);
      }
    }
    std::vector<std::int32_t> out;
    for (const LinkRef& server : reached) {
      out.push_back(server.server_id);
    }
    return out;
  }
  bool any_synchronized() const override { return !self_.links.empty(); }
  std::vector<LinkRef> downstream_of(const LinkRef& source) const override {
    std::vector<LinkRef> out;
    for (const auto& [id, end] : self_.links) {
      if (end.generation != source.generation) {
        out.push_back(LinkRef{id, end.generation});
      }
    }
    return out;
  }
  bool alive(const LinkRef&) const override { return true; }
  std::optional<LinkRef> link_of(std::uint64_t generation) const override {
    for (const auto& [id, end] : self_.links) {
      if (end.generation == generation) {
        return LinkRef{id, generation};
      }
    }
    return std::nullopt;
  }
  bool send(const LinkRef& link, LinkFrame frame) override { return send_as(link, 0, std::move(frame)); }
  // An origin of 0 sends in this server's own name; an 8018 is only counted while counting.
  bool send_as(const LinkRef& link, std::int32_t origin, LinkFrame frame) override {
    const auto found = self_.links.find(link.server_id);
    if (found == self_.links.end()) {
      return false;
    }
    if (frame.message_type == 8018 && counting_) {
      ++self_.relayed_results;
      return true;
    }
    deliver(io_, self_, found->second, std::move(frame), kLinkRouteAddressed, origin);
    return true;
  }
  bool gate_refuses(const LinkRef&) const override { return false; }
  void count_results() { counting_ = true; }

private:
  boost::asio::io_context& io_;
  BenchServer& self_;
  bool counting_ = false;
};

// Runs `frame` at the peer as arriving over the link from `from`; a flood it passes on
// goes to the peer's other links, as the receive loop does.
void deliver(boost::asio::io_context& io, BenchServer& from, const WireEnd& end, LinkFrame frame,
             std::uint8_t route, std::int32_t origin_id) {
  BenchServer* peer = end.peer;
  const LinkCommandOrigin origin{route, kLinkTextUtf8, origin_id != 0 ? origin_id : from.id,
                                 end.generation};
  auto receive = [&io, peer, origin, frame = std::move(frame)]() -> boost::asio::awaitable<void> {
    const LinkCommandOutcome outcome = co_await run_link_command(peer->context, origin, frame);
    if (origin.route == kLinkRouteBroadcast && outcome == LinkCommandOutcome::Executed) {
      for (const auto& [id, next] : peer->links) {
        if (next.generation != origin.generation) {
          deliver(io, *peer, next, frame, kLinkRouteBroadcast);
        }
      }
    }
  };
  // Posted, as a frame that crossed a socket arrives later: a spawn from inside the
  // running context would run the peer's whole answer before the sender's own next step.
  boost::asio::post(io, [&io, receive = std::move(receive)]() mutable {
    boost::asio::co_spawn(io, std::move(receive), boost::asio::detached);
  });
}

void build(boost::asio::io_context& io, BenchServer& server, std::int32_t id) {
  server.id = id;
  server.runtime = std::make_shared<SessionRuntime>();
  server.runtime->registry = std::make_shared<SessionRegistry>();
  server.runtime->user_directory = server.directory;
  server.runtime->max_payload = 8192;
  server.runtime->server_name = fmt::format("s{}.example", id);
  server.runtime->egress = std::make_shared<UserEgress>(server.runtime->registry, server.directory, 8192);
  LinkSearchDeskParts parts;
  parts.links = std::make_shared<WirePort>(io, server);
  parts.table = server.table;
  parts.egress = server.runtime->egress;
  parts.spawn = [&io](std::string_view, auto task) {
    boost::asio::co_spawn(io, task(io.get_executor()), boost::asio::detached);
    return true;
  };
  server.desk = std::make_shared<LinkSearchDesk>(std::move(parts));
  server.context = std::make_shared<const LinkedCommandContext>(
      LinkedCommandContext{server.runtime, nullptr, server.desk});
}

void connect(BenchServer& left, BenchServer& right, std::uint64_t generation) {
  left.links[right.id] = WireEnd{&right, generation};
  right.links[left.id] = WireEnd{&left, generation};
}

void add_remote(BenchServer& server, const std::string& nick, std::uint64_t generation, std::int32_t home) {
  NetworkUserView view;
  view.name = nick;
  view.link_id = static_cast<std::int64_t>(generation);
  view.link_slot = home;
  (void)server.directory->upsert_remote_user(view, nullptr);
}

SessionHandle log_in(boost::asio::io_context& io, SessionRegistry& registry, const std::string& nick) {
  const SessionHandle handle = registry.reserve(nick_key(nick), bench::session_id_of(1), 0).value();
  auto [outbox, receiver] = make_session_outbox(io.get_executor(), 1 << 20);
  CommitRequest request = bench::bench_commit_request(handle, nick);
  request.outbox = std::move(outbox);
  (void)registry.commit(std::move(request));
  return handle;
}

// Microseconds from the start of one search to its 202.
double one_search(boost::asio::io_context& io, BenchServer& a, const SessionHandle& handle,
                  std::vector<std::shared_ptr<SearchContributor>> contributors) {
  const PendingSearchKey key{"ann", handle};
  const std::uint64_t sequence = a.table->next_sequence();
  auto bell = std::make_shared<WakeBell>(io.get_executor());
  (void)a.table->insert(key, sequence, [bell] { bell->ring(); });
  std::vector<protocol::SharedBytes> local;
  for (int i = 0; i < 10; ++i) {
    local.push_back(protocol::encode_frame(201, fmt::format("\"local {}.mp3\" 1000 128 44100 300", i), 8192).value());
  }
  local.push_back(protocol::encode_frame(202, "", 8192).value());
  FrameStream client = FrameStream::create(io.get_executor(), 64);
  LocalSearchCoordination coordination{
      .table = a.table,
      .search = ForwardedSearch{key, sequence, "ann", "FILENAME CONTAINS \"song\"", 100, 0},
      .local = FrameStream::finished(io.get_executor(), std::move(local)),
      .client = std::move(client.sender),
      .registry = a.runtime->registry,
      .contributors = std::move(contributors),
      .bell = bell,
      .clock = make_steady_search_clock(),
      .max_payload = 8192,
  };
  const Clock::time_point start = Clock::now();
  Clock::time_point ended{};
  boost::asio::co_spawn(io, run_local_search_coordinator(std::move(coordination)), boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto frame = co_await client.receiver.next()) {
          std::string_view bytes = frame->view();
          if (protocol::next_packed_frame(bytes)->message_type == 202) {
            ended = Clock::now();
          }
        }
      },
      boost::asio::detached);
  io.restart();
  io.run();
  return std::chrono::duration<double, std::micro>(ended - start).count();
}

std::pair<double, double> p50_p99(std::vector<double> values) {
  std::ranges::sort(values);
  const auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

} // namespace

int main(int argc, char** argv) {
  const long searches = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2'000;
  const long results = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 200'000;
  ScopedDiagnosticSink quiet{[](std::string_view) {}};
  boost::asio::io_context io;
  BenchServer a;
  BenchServer b;
  BenchServer c;
  build(io, a, 1);
  build(io, b, 2);
  build(io, c, 3);
  connect(a, b, 11);
  connect(b, c, 12);
  const SessionHandle ann = log_in(io, *a.runtime->registry, "ann");
  add_remote(b, "ann", 11, 1);
  add_remote(c, "ann", 12, 2);

  std::vector<double> linked;
  std::vector<double> alone;
  for (long i = 0; i < searches; ++i) {
    linked.push_back(one_search(io, a, ann, {a.desk}));
    alone.push_back(one_search(io, a, ann, {std::make_shared<NoLinkContributor>()}));
  }
  const auto [linked_p50, linked_p99] = p50_p99(linked);
  const auto [alone_p50, alone_p99] = p50_p99(alone);
  fmt::print("search to 202, {} runs: across two links p50 {:.1f} us p99 {:.1f} us; one server p50 {:.1f} us "
             "p99 {:.1f} us\n",
             searches, linked_p50, linked_p99, alone_p50, alone_p99);

  // b passes a search of ann on to c; c's results go through b towards a.
  static_cast<WirePort&>(b.desk->links()).count_results();
  (void)b.desk->open_relayed("ann", "ann", LinkRef{1, 11}, {LinkRef{3, 12}});
  const LinkCommandOrigin from_c{kLinkRouteAddressed, kLinkTextUtf8, 3, 12};
  const LinkFrame result{8018, protocol::SharedBytes::copy_of(
                                   std::string("ann \"C:\\music\\far away song.mp3\" 0123456789abcdef0123456789abcdef "
                                               "4000000 128 44100 300 carol 16777343 3"))};
  const Clock::time_point start = Clock::now();
  Clock::time_point relayed_end{};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (long i = 0; i < results; ++i) {
          (void)co_await run_link_command(b.context, from_c, result);
        }
        relayed_end = Clock::now();
        // b's own part and c's end close the relayed search, whose watch would otherwise run
        // to its deadline.
        b.desk->end_own_part("ann", LinkRef{1, 11});
        const LinkFrame end{8019, protocol::SharedBytes::copy_of(std::string("ann"))};
        (void)co_await run_link_command(b.context, from_c, end);
      },
      boost::asio::detached);
  io.restart();
  io.run();
  // Up to the last result sent on (the relayed search's watch ends at its next tick).
  const double seconds = std::chrono::duration<double>(relayed_end - start).count();
  fmt::print("results through the middle server: {} in {:.3f} s, {:.0f} results/s\n", b.relayed_results, seconds,
             static_cast<double>(b.relayed_results) / seconds);
  return 0;
}
