// The meta port: the weighted choice with a seeded random source, the reply with a
// scripted resolver, and a listener on loopback that answers and closes.

#include "intake/meta_port.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/free_loopback_port.hpp"
#include "server/support/login_flow_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::run_coro;

// The closure shares one engine with its copies, so they all draw from a single sequence rather
// than each restarting it. The same seed gives the same draws on each run, which keeps the
// weighted tests repeatable.
RandomU64 seeded_random(std::uint64_t seed) {
  return [engine = std::make_shared<std::mt19937_64>(seed)] { return (*engine)(); };
}

// A candidate that has reported and is not excluded, so only its user count and limit decide
// whether it is eligible.
MetaRedirectCandidate linked(std::string host, std::int64_t users, std::int64_t limit) {
  return {std::move(host), users, limit, 8888, true, false};
}

// Answers set addresses per host; unknown hosts resolve to nothing.
class ScriptedResolver final : public HostResolver {
public:
  asio::awaitable<std::vector<asio::ip::address>> resolve(std::string host) override {
    const auto found = answers.find(host);
    co_return found == answers.end() ? std::vector<asio::ip::address>{} : found->second;
  }
  std::map<std::string, std::vector<asio::ip::address>> answers;
};

// The numbers are captured by value, so the load stays the same however often it is read.
std::shared_ptr<const MetaPortLoadSource> fixed_load(std::uint64_t users, std::uint64_t limit,
                                                     bool hub) {
  return std::make_shared<const MetaPortLoadSource>([users] { return users; },
                                                    [limit] { return limit; },
                                                    [hub]() -> std::uint8_t { return hub ? 1 : 0; });
}

TEST(MetaPortTest, EligibilityNeedsMoreThanTenFreePlaces) {
  const RandomU64 random = seeded_random(1);
  const MetaPortLoad full{100, 100};
  // Hub mode leaves this server out; only the linked server is in the pool.
  EXPECT_EQ(choose_meta_redirect_target({linked("a", 89, 100)}, full, true, "me", 8888, random),
            linked("a", 89, 100));
  // 100 - 90 leaves exactly ten places, which is not enough; the 89 users above leave eleven. An
  // empty result stands for this server.
  EXPECT_FALSE(choose_meta_redirect_target({linked("a", 90, 100)}, full, true, "me", 8888, random));
  auto unreported = linked("b", 0, 100);
  unreported.reported = false;
  auto excluded = linked("c", 0, 100);
  excluded.excluded = true;
  // Each of the three has plenty of room and is barred for a different reason: no report,
  // excluded, a negative user count.
  EXPECT_FALSE(choose_meta_redirect_target({unreported, excluded, linked("d", -1, 100)}, full,
                                           true, "me", 8888, random));
  // No linked servers: this server, eligible or not.
  EXPECT_FALSE(choose_meta_redirect_target({}, {0, 1000}, false, "me", 8888, random));
  EXPECT_FALSE(choose_meta_redirect_target({}, full, true, "me", 8888, random));
  // Weights that overflow choose nothing.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Three are needed to overflow even an unsigned 64-bit sum: two of these weights add up to 2^64
  // - 2, which still fits.
  EXPECT_FALSE(choose_meta_redirect_target({linked("e", 0, max), linked("f", 0, max),
                                            linked("g", 0, max)},
                                           full, true, "me", 8888, random));
}

// The weights are the free places, 100 - 67 = 33 here and 100 - 89 = 11 there, so this server
// should get 33 of 44 draws, or 3000 of 4000. The bounds of 2800 and 3200 leave room for chance.
TEST(MetaPortTest, ChoicesFollowTheWeights) {
  const RandomU64 random = seeded_random(42);
  // This server has weight 33, the linked one 11 (the least an eligible entry has).
  int own = 0;
  constexpr int kDraws = 4000;
  for (int i = 0; i < kDraws; ++i) {
    if (!choose_meta_redirect_target({linked("a", 89, 100)}, {67, 100}, false, "me", 8888, random)) {
      ++own;
    }
  }
  EXPECT_GT(own, kDraws * 70 / 100);
  EXPECT_LT(own, kDraws * 80 / 100);
}

TEST(MetaPortTest, TheReplyNamesAnIpv4TargetOrFallsBackToThisServer) {
  asio::io_context io;
  testing::LineCapture lines;
  auto resolver = std::make_shared<ScriptedResolver>();
  // The IPv6 address comes first on purpose: a reply that simply took the first address would
  // fail.
  resolver->answers["me.example"] = {asio::ip::make_address("2001:db8::1"),
                                     asio::ip::make_address("192.0.2.10")};
  resolver->answers["v4.example"] = {asio::ip::make_address("192.0.2.20")};
  resolver->answers["v6only.example"] = {asio::ip::make_address("2001:db8::2")};
  MetaPortContext context;
  context.advertised_host = "me.example";
  context.advertised_port = 8888;
  // This server is full, so a single eligible linked server is the whole pool and gets chosen
  // whatever the random source returns.
  context.load = fixed_load(100, 100, false);
  context.resolver = resolver;
  context.random = seeded_random(3);
  const asio::ip::address peer = asio::ip::make_address("198.51.100.1");

  struct Row {
    std::vector<MetaRedirectCandidate> candidates;
    std::string advertised;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {{}, "me.example", "192.0.2.10:8888\r"},
      {{linked("v4.example", 0, 100)}, "me.example", "192.0.2.20:8888\r"},
      {{linked("v6only.example", 0, 100)}, "me.example", "192.0.2.10:8888\r"},
      {{}, "unknown.example", "127.0.0.1:8888\r"},
  };
  for (const Row& row : rows) {
    // The list is copied into the closure, and the coroutine reads it from there, so the closure
    // must stay in place until the reply is done; `run_coro` finishes it within the same pass.
    context.candidates = [candidates = row.candidates]()
        -> asio::awaitable<std::vector<MetaRedirectCandidate>> { co_return candidates; };
    context.advertised_host = row.advertised;
    EXPECT_EQ(run_coro(io, [&] { return meta_port_reply(context, peer); }), row.reply);
  }
  const auto redirects = lines.with_event("KESTRUM_META_PORT_REDIRECT");
  ASSERT_EQ(redirects.size(), 4u);
  // The third line names this server, not the linked one that was drawn first, so the log agrees
  // with the address the peer was given.
  EXPECT_EQ(redirects[2], "KESTRUM_META_PORT_REDIRECT peer_ip=198.51.100.1 server=me.example "
                          "target=192.0.2.10:8888");
}

TEST(MetaPortTest, AListenerAnswersEachConnectionAndStopsOnItsSignal) {
  asio::io_context io;
  testing::LineCapture lines;
  // The port is picked beforehand because both listeners have to be given the same number for the
  // second bind to fail.
  const std::uint16_t port = testing::free_loopback_port(io);
  MetaPortContext context;
  context.advertised_host = "unknown.example";
  context.advertised_port = 7777;
  context.stop = std::make_shared<WatchValue<bool>>(false);
  context.load = fixed_load(1, 100, false);
  context.resolver = std::make_shared<ScriptedResolver>();
  context.random = seeded_random(5);
  // The second bind of the same address fails with one line; the first serves.
  const std::vector<TaskHandle<void>> tasks =
      start_meta_port_listeners(io.get_executor(),
                                {asio::ip::address_v4::loopback(), asio::ip::address_v4::loopback()},
                                {port}, context);
  ASSERT_EQ(tasks.size(), 2u);

  auto client = [&]() -> asio::awaitable<std::string> {
    tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    std::string reply;
    // The buffer has no size limit, so the read ends only when the listener closes the connection.
    // `as_tuple` returns that end of stream as a value, where it would otherwise be thrown and
    // lose the reply.
    auto [error, read] = co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                                                   asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(error, asio::error::eof);
    co_return reply;
  };
  // The listeners run on; each client runs until it has its reply.
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> reply;
    asio::co_spawn(io, client(), [&](std::exception_ptr, std::string text) { reply = text; });
    // `run()` would not come back here, as the serving listener always has another accept pending.
    // The loop also keeps `reply` alive until the handler that writes to it has run.
    while (!reply && io.run_one() > 0) {
    }
    EXPECT_EQ(reply, "127.0.0.1:7777\r");
  }
  EXPECT_EQ(lines.with_event("KESTRUM_META_PORT_DEGRADED").size(), 1u);

  context.stop->set(true);
  // With the stop set, the listener drops its pending accept, so the context runs out of work and
  // `run()` returns.
  io.run();
  for (const TaskHandle<void>& task : tasks) {
    // Holds for both tasks: one ended at its failed bind, the other on the stop.
    EXPECT_TRUE(task.outcome().has_value());
  }
}

} // namespace
} // namespace kestrum
