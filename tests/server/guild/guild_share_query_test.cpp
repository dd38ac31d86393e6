// A peer's browses and searches answered from the local shares through a fake provider:
// the entries within the request's maximum and the results limit, the end with its code
// and count, the deadlines, a cancel, and the admission's refusals; and the cancellation
// wait on its own.

#include "guild/guild_share_query.hpp"

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "guild/guild_peer_dispatch.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "server/guild/guild_test_support.hpp"

namespace kestrum::guild_share_query_test {
namespace {

namespace asio = boost::asio;
using protocol::CapabilityCode;

// Waits until cancelled (the race the task runs cancels the loser).
asio::awaitable<void> wait_forever() {
  // An expiry at the clock's maximum is never reached in practice, so only cancellation can
  // complete this wait.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  // Cancellation lands in this error code instead of being thrown, so the coroutine returns
  // normally and its caller carries on after the co_await.
  boost::system::error_code ignored;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Plays back a prepared queue as either kind of share stream; Base supplies the interface whose
// next() is overridden. An empty optional tells the reader that the entries are over.
template <class Entry, class Base>
class FakeStream : public Base {
public:
  FakeStream(std::deque<Entry> entries, bool stall) : entries_(std::move(entries)), stall_(stall) {}
  asio::awaitable<std::optional<Entry>> next() override {
    if (entries_.empty()) {
      // Stalling starts only once the queue is empty, so the prepared entries come out first and
      // the request then stays open until something cancels the wait.
      if (stall_) {
        co_await wait_forever();
      }
      co_return std::nullopt;
    }
    // The entry is moved out before pop_front, which destroys the element at the front.
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    co_return entry;
  }

private:
  std::deque<Entry> entries_;
  bool stall_;
};

// Adds the closing name and count of a browse to the shared playback. An empty completion is
// passed on as it is, which leaves the end line to the code under test.
class FakeBrowse final : public FakeStream<protocol::GuildBrowseEntry, GuildBrowseStream> {
public:
  FakeBrowse(std::deque<protocol::GuildBrowseEntry> entries, bool stall,
             std::optional<GuildBrowseCompletion> done)
      : FakeStream(std::move(entries), stall), done_(std::move(done)) {}
  asio::awaitable<std::optional<GuildBrowseCompletion>> completion() override { co_return done_; }

private:
  std::optional<GuildBrowseCompletion> done_;
};

using FakeSearch =
    FakeStream<protocol::GuildSearchEntry, GuildShareStream<protocol::GuildSearchEntry>>;

class FakeProvider final : public GuildShareQueryProvider {
public:
  asio::awaitable<std::expected<std::unique_ptr<GuildBrowseStream>, std::uint8_t>>
  browse(GuildShareAsk ask, std::string target) override {
    // The ask is recorded before the refusal check, so a test can inspect requests that were
    // refused too.
    asks.push_back(ask.requester + " " + target);
    last = ask;
    if (fail) {
      co_return std::unexpected(*fail);
    }
    std::deque<protocol::GuildBrowseEntry> made;
    for (int i = 0; i < entries; ++i) {
      // The target is repeated in each entry, which is why the expected 9041 lines carry the
      // browsed name.
      made.push_back({target, "f" + std::to_string(i) + ".mp3", "a b c d e"});
    }
    co_return std::make_unique<FakeBrowse>(std::move(made), stall, completion);
  }
  asio::awaitable<
      std::expected<std::unique_ptr<GuildShareStream<protocol::GuildSearchEntry>>, std::uint8_t>>
  search(GuildShareAsk ask, std::string query, std::uint32_t max_count) override {
    // The maximum is only recorded, not applied: the fake makes its full set of entries whatever
    // was asked for, so any cut to the maximum has to come from the code reading the stream.
    asks.push_back(ask.requester + " " + query + " " + std::to_string(max_count));
    last = ask;
    // Hanging takes precedence over a refusal. The code 0 below is reached only after the wait has
    // been cancelled, and the cancel test expects no line to be sent for it.
    if (hang) {
      co_await wait_forever();
      co_return std::unexpected(std::uint8_t{0});
    }
    if (fail) {
      co_return std::unexpected(*fail);
    }
    std::deque<protocol::GuildSearchEntry> made;
    for (int i = 0; i < entries; ++i) {
      made.push_back({"f" + std::to_string(i) + ".mp3", "a b c d e", "alice", 7, "t"});
    }
    co_return std::make_unique<FakeSearch>(std::move(made), stall);
  }

  std::vector<std::string> asks;
  GuildShareAsk last;
  // When set, both browse and search return this code as their error, and it reappears in the end
  // line: 9 gives "9052 north.example 7 9 0" for search 7.
  std::optional<std::uint8_t> fail;
  int entries = 5;
  bool stall = false; // the stream waits after its entries instead of ending
  bool hang = false;  // a search is never answered
  std::optional<GuildBrowseCompletion> completion;
};

// Sets up one linked peer, south.example, with one announced user, carol. Everything runs on the
// test's own thread through io, so coroutines advance only inside poll().
struct GuildShareQueryTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  std::shared_ptr<GuildService> guild =
      std::make_shared<GuildService>(testing::guild_test_parts(clock));
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<GuildPeerLink> link;

  GuildShareQueryTest() {
    // The peer is attached before its user is announced. Carol has to be present for the searches
    // to be admitted; a name that was not announced, such as dave, is answered with code 13.
    guild->presence().attach_peer("south.example", "south.example", std::nullopt, 1);
    (void)guild->presence().upsert_peer_user(
        "south.example", 1,
        protocol::GuildUserAnnounce{"south.example", "carol", 1,
                                    protocol::GuildUserLevel::Moderator, 0, 0, "c", 0},
        false, [](std::string_view) { return false; });
    link = std::make_shared<GuildPeerLink>(
        GuildPeerLink{"south.example",
                      "south.example",
                      std::nullopt,
                      1,
                      {CapabilityCode::Browse, CapabilityCode::Search},
                      GuildPeerSender::create()});
  }

  // Hands the frame to the session and runs what it started until nothing is ready.
  void handle(const protocol::GuildMessage& message) {
    asio::co_spawn(io, handle_guild_peer_frame(guild, link, testing::frame_of(message)), asio::detached);
    // A poll that runs out of work leaves the context stopped, and a later poll would then return
    // at once without running the new coroutine.
    io.restart();
    // poll() never blocks, so a request that hangs or stalls stays suspended and is still running
    // when this helper returns.
    io.poll();
  }
  // Takes the lines off the queue, so each call shows only what was sent since the one before.
  std::vector<std::string> answers() { return testing::take_queued_lines(link->sender); }
  // The default maximum of 3 is below the provider's default of 5 entries, so a plain search is
  // cut short by its maximum.
  static protocol::GuildMessage search(std::uint32_t id, std::uint32_t max_count = 3,
                                       std::string nick = "carol") {
    return protocol::GuildSearchRequest{"south.example", id, std::move(nick), max_count, "q"};
  }
  static protocol::GuildMessage browse(std::uint32_t id, std::uint32_t max_count = 10) {
    return protocol::GuildBrowseRequest{"south.example", id, "carol", max_count, "alice"};
  }
};

TEST_F(GuildShareQueryTest, RequestsAreAnsweredWithinTheirMaximumAndEndWithTheirCode) {
  struct Case {
    const char* why;
    std::function<void(FakeProvider&)> setup;
    protocol::GuildMessage request;
    std::vector<std::string> answers;
  };
  // The shared start of the result lines for search 7, up to the opening quote and the "f" of the
  // file name; each case adds the index and the rest.
  const std::string r = "9051 north.example 7 \"f";
  // The end of a search counts the entries sent, 3 out of 5 in the first case. The end of a browse
  // takes its name and count from the completion instead: without one, a browse that sent one
  // entry still ends with the requested name and 0.
  const std::vector<Case> cases = {
      {"a search of 3 over 5 entries",
       [](FakeProvider&) {},
       search(7),
       {r + "0.mp3\" a b c d e alice 7 t", r + "1.mp3\" a b c d e alice 7 t",
        r + "2.mp3\" a b c d e alice 7 t", "9052 north.example 7 0 3"}},
      {"a search the provider refuses",
       [](FakeProvider& p) { p.fail = 9; },
       search(7),
       {"9052 north.example 7 9 0"}},
      {"a browse the provider refuses",
       [](FakeProvider& p) { p.fail = 9; },
       browse(8),
       {"9042 north.example 8 9 alice 0"}},
      {"a browse whose completion names nobody",
       [](FakeProvider& p) { p.entries = 1; },
       browse(8),
       {"9041 north.example 8 alice \"f0.mp3\" a b c d e", "9042 north.example 8 0 alice 0"}},
      {"a browse whose completion names the user",
       [](FakeProvider& p) {
         // With no entries sent, the 42 and the capitalised "Alice" in the end line can only have
         // come from the completion.
         p.entries = 0;
         p.completion = GuildBrowseCompletion{"Alice", 42};
       },
       browse(8),
       {"9042 north.example 8 0 Alice 42"}},
  };
  ASSERT_TRUE(guild->install_share_query_provider(provider));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    *provider = FakeProvider{};
    // The reset above assigns into the installed object rather than creating another, so the
    // service keeps using the provider that setup changes, and no setting carries over from the
    // previous case.
    c.setup(*provider);
    handle(c.request);
    EXPECT_EQ(answers(), c.answers);
    // Refused requests must leave the table as well as completed ones. The cases reuse ids 7 and
    // 8, and an id still running would be refused as a duplicate.
    EXPECT_EQ(link->running_requests->running(), 0u);
  }
  // The provider is told who asks, for whom, and its deadline the margin before the task's.
  EXPECT_EQ(provider->last.requester, "carol");
  // These values come from the final case alone, since each round resets the provider. The level 2
  // belongs to carol, who was announced as a Moderator.
  EXPECT_EQ(provider->last.requester_qualified, "carol(south.example)");
  EXPECT_EQ(provider->last.peer, "south.example");
  EXPECT_EQ(provider->last.level, 2);
  // 55 seconds is five short of the 60-second sleep that the deadline test below finds recorded by
  // the clock.
  EXPECT_EQ(provider->last.deadline, clock->now() + std::chrono::seconds(55));
}

TEST_F(GuildShareQueryTest, TheDeadlineEndsTheEntriesAndFullQueuesDropOnlyResults) {
  ASSERT_TRUE(guild->install_share_query_provider(provider));
  // A stream that stalls after two entries: the deadline ends it with what was queued.
  provider->entries = 2;
  provider->stall = true;
  clock->instant = true;
  // True while fewer than two frames are queued, which holds the instant deadline back until both
  // entries are out. Without it the end could overtake them and report a lower count.
  clock->holds = [this] { return link->sender.queue()->frames.size() < 2; };
  // A maximum of 10 over two entries and a stalled stream leaves the deadline as the only thing
  // that can end this search.
  handle(search(3, 10));
  std::vector<std::string> lines = answers();
  ASSERT_EQ(lines.size(), 3u);
  // Running into the deadline is not reported as a failure: the code is 0 and the count covers the
  // two entries already queued.
  EXPECT_EQ(lines.back(), "9052 north.example 3 0 2");
  EXPECT_EQ(clock->instant_sleeps.back(), std::chrono::seconds(60));

  // Results past their limit are dropped and not counted; the end still goes out.
  clock->instant = false;
  clock->holds = nullptr;
  provider->stall = false;
  // Setting the byte count directly puts the queue at its result limit without having to fill it
  // with real frames.
  link->sender.queue()->queued_bytes = kGuildPeerResultLimit;
  handle(search(4, 10));
  // The provider still offers two entries, so the count of 0 shows that dropped results are left
  // out of it.
  EXPECT_EQ(answers(), (std::vector<std::string>{"9052 north.example 4 0 0"}));
}

TEST_F(GuildShareQueryTest, ACancelStopsARunningRequestWithoutAnEnd) {
  ASSERT_TRUE(guild->install_share_query_provider(provider));
  provider->hang = true;
  handle(search(5));
  EXPECT_EQ(link->running_requests->running(), 1u);
  handle(protocol::GuildQueryCancel{"south.example", 99}); // unknown: nothing
  handle(protocol::GuildQueryCancel{"south.example", 5});
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(link->running_requests->running(), 0u);
  io.restart();
  // Zero handlers run means nothing was left ready after the cancel. The restart matters here,
  // because a stopped context would return 0 whatever was pending.
  EXPECT_EQ(io.poll(), 0u) << "the task has ended";

  // A stream cancelled between entries sends nothing further either.
  provider->hang = false;
  provider->entries = 1;
  provider->stall = true;
  // One entry under a maximum of 10, followed by a stall, keeps the request open with its first
  // result already queued. The cancel then leaves that line in place and adds no 9052 line.
  handle(search(6, 10));
  handle(protocol::GuildQueryCancel{"south.example", 6});
  EXPECT_EQ(answers(),
            (std::vector<std::string>{"9051 north.example 6 \"f0.mp3\" a b c d e alice 7 t"}));
}

TEST_F(GuildShareQueryTest, TheAdmissionRefusesDuplicatesUnknownRequestersAndASeventeenth) {
  ASSERT_TRUE(guild->install_share_query_provider(provider));
  provider->hang = true;
  // Fills the table with hanging searches. The id 17 used below is the first one past this loop
  // only while the maximum is 16.
  for (std::uint32_t id = 1; id <= kMaxRunningGuildRequests; ++id) {
    handle(search(id));
  }
  EXPECT_TRUE(answers().empty());
  // The table is already full here, yet a repeated id draws the duplicate answer and, next, an
  // unknown requester draws 13. Both checks therefore win over the capacity refusal, code 4, which
  // only the valid search 17 reaches.
  handle(search(3));
  EXPECT_EQ(answers(), (std::vector<std::string>{"9007 9050 6"}));
  handle(search(17, 3, "dave"));
  EXPECT_EQ(answers(), (std::vector<std::string>{"9052 north.example 17 13 0"}));
  handle(search(17));
  EXPECT_EQ(answers(), (std::vector<std::string>{"9052 north.example 17 4 0"}));
  // Only the admitted searches were recorded, so the three refused ones never reached the
  // provider.
  EXPECT_EQ(provider->asks.size(), kMaxRunningGuildRequests);
  for (std::uint32_t id = 1; id <= kMaxRunningGuildRequests; ++id) {
    handle(protocol::GuildQueryCancel{"south.example", id});
  }
  EXPECT_EQ(link->running_requests->running(), 0u);
}

TEST(GuildRequestCancel, EndsWhenSetOrDroppedNotOnAnUnchangedValue) {
  asio::io_context io;
  struct Case {
    const char* why;
    std::function<void(GuildRunningRequests&)> act;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](GuildRunningRequests& table) { table.cancel_running(1); }, true},
      {"dropped by the table", [](GuildRunningRequests& table) { (void)table.finish_running(1); },
       true},
      {"nothing happens", [](GuildRunningRequests&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GuildRunningRequests table;
    auto cancel = table.register_running(1, io.get_executor()).value();
    auto waited = asio::co_spawn(io, wait_for_request_cancel(cancel), asio::use_future);
    io.restart();
    // Lets the wait start and suspend before the table is touched, so the case tests waking a
    // pending wait rather than its first look at the value.
    io.poll();
    c.act(table);
    // No restart is needed, because the suspended wait counts as outstanding work and keeps the
    // context from stopping.
    io.poll();
    // A zero timeout only asks whether the coroutine has finished, so one comparison covers both
    // the cases that end and the one that must not.
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready, c.ends);
    (void)table.finish_running(1);
    // Where nothing happened the wait is still pending; finishing the request drops it, and this
    // poll lets the coroutine end before its table goes away.
    io.poll();
  }
  // The same value written again wakes the wait, which goes on waiting.
  {
    GuildRequestCancel cell(false);
    auto cancel = cell.subscribe(io.get_executor());
    auto waited = asio::co_spawn(io, wait_for_request_cancel(cancel), asio::use_future);
    io.restart();
    io.poll();
    cell.set(false);
    io.poll();
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    cell.set(true);
    io.poll();
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  // A cell set before the wait starts ends it at once.
  GuildRunningRequests table;
  auto cancel = table.register_running(2, io.get_executor()).value();
  // The cancel comes before the coroutine has run at all, so no later change will wake it; the
  // wait has to look at the current value first.
  table.cancel_running(2);
  auto waited = asio::co_spawn(io, wait_for_request_cancel(cancel), asio::use_future);
  io.restart();
  io.poll();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

} // namespace
} // namespace kestrum::guild_share_query_test
