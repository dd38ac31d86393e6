#include "links/link_supervisor.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;

// A clock that moves only when the test says so. Each sleeper waits on a timer that
// never fires by itself; advancing past its deadline cancels the timer, which ends the
// sleep.
class SupervisorTestClock final : public LinkSupervisorClock {
public:
  [[nodiscard]] time_point now() const override { return now_; }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    if (deadline <= now_) {
      co_return;
    }
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, time_point::max());
    sleepers_.push_back({deadline, timer});
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.timer == timer; });
    // A sleep ended by the pass's own cancellation ends here as well.
  }
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    for (const auto& sleeper : sleepers_) {
      if (sleeper.deadline <= now_) {
        sleeper.timer->cancel();
      }
    }
  }
  // The earliest pending deadline, if any sleeper waits.
  [[nodiscard]] std::optional<time_point> next_deadline() const {
    std::optional<time_point> next;
    for (const auto& sleeper : sleepers_) {
      if (!next || sleeper.deadline < *next) {
        next = sleeper.deadline;
      }
    }
    return next;
  }
  [[nodiscard]] time_point start() const { return start_; }

private:
  struct Sleeper {
    time_point deadline;
    std::shared_ptr<asio::steady_timer> timer;
  };
  time_point start_ = time_point{} + 1000h;
  time_point now_ = start_;
  std::vector<Sleeper> sleepers_;
};

// The registry: answers for each key from a script (the last answer repeats), and
// records withdrawals, probes and removals.
class FakeRegistry final : public LinkRegistryAccess {
public:
  asio::awaitable<void> withdraw_server(std::string host) override {
    withdrawn.push_back(std::move(host));
    co_return;
  }
  LinkedServerPresence release_withdrawn(std::string_view key) override {
    probes.emplace_back(key);
    auto& script = answers[std::string(key)];
    LinkedServerPresence answer = LinkedServerPresence::Absent;
    if (!script.empty()) {
      answer = script.front();
      if (script.size() > 1) {
        script.pop_front();
      }
    }
    if (answer == LinkedServerPresence::Absent) {
      removed.emplace_back(key);
    }
    return answer;
  }
  std::map<std::string, std::deque<LinkedServerPresence>> answers;
  std::vector<std::string> withdrawn;
  std::vector<std::string> probes;
  std::vector<std::string> removed;
};

// What the fake link tasks did, per key.
struct TaskLog {
  std::map<std::string, int> started;
  std::map<std::string, int> running;
  int most_running_for_one_key = 0;
  std::map<std::string, std::vector<LinkedServerEntry>> woken_with;
  std::vector<std::string> stopped; // ended after seeing stop
  std::vector<std::string> aborted; // cancelled while ignoring stop
};

// A link task. One whose host is "stubborn" ignores stop and only ends when aborted;
// the others record each settings change and end on stop or when their values close.
asio::awaitable<void> fake_link_task(OutboundLinkTaskInputs inputs, std::shared_ptr<TaskLog> log) {
  const std::string key = inputs.settings.current().key;
  const bool stubborn = inputs.settings.current().host == "stubborn";
  ++log->started[key];
  log->most_running_for_one_key = std::max(log->most_running_for_one_key, ++log->running[key]);
  struct Leave {
    std::shared_ptr<TaskLog> log;
    std::string key;
    ~Leave() { --log->running[key]; }
  } leave{log, key};
  if (stubborn) {
    asio::steady_timer forever(co_await asio::this_coro::executor, 1000h);
    try {
      co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      log->aborted.push_back(key);
      throw;
    }
    co_return;
  }
  for (;;) {
    auto woke = co_await (inputs.settings.changed() || inputs.stop.changed());
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) {
        break;
      }
      log->woken_with[key].push_back(inputs.settings.current());
    } else if (!std::get<1>(woke) || inputs.stop.current()) {
      break;
    }
  }
  log->stopped.push_back(key);
}

LinkedServerEntry entry(std::string key, std::string host = "", std::uint16_t port = 8888) {
  LinkedServerEntry e;
  e.host = host.empty() ? key : host;
  e.key = std::move(key);
  e.port = port;
  return e;
}

class LinkSupervisorPass : public ::testing::Test {
protected:
  LinkSupervisorPass() {
    state->load =
        [this]() -> std::expected<std::vector<LinkedServerEntry>, LinkedServerStoreError> {
      if (load_fails) {
        return std::unexpected(LinkedServerStoreError());
      }
      return rows;
    };
    state->pool = &pool;
    state->local_name = "local";
    state->local_port = 8888;
    state->registry = registry;
    state->timing = std::make_shared<LinkTiming>();
    state->timing->withdraw_wait_ms = 250;
    state->run_link = [log = log](OutboundLinkTaskInputs inputs) {
      return fake_link_task(std::move(inputs), log);
    };
    state->clock = clock;
    state->table.active = true;
  }

  // Runs one pass to its end. Whenever nothing is left to do but sleeping, the clock
  // jumps to the next deadline, so a pass runs through its waits at once.
  void run_pass() {
    bool done = false;
    asio::co_spawn(io, make_link_settings_applier(state)(), [&](std::exception_ptr error) {
      done = true;
      if (error) {
        std::rethrow_exception(error);
      }
    });
    drive_until([&] { return done; }, /*jump_clock=*/true);
  }

  template <class Predicate>
  void drive_until(Predicate predicate, bool jump_clock) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!predicate()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the pass got stuck";
      if (io.stopped()) {
        io.restart(); // it stops whenever it runs out of work, e.g. between passes
      }
      if (io.poll() == 0) {
        if (auto next = clock->next_deadline(); jump_clock && next) {
          clock->advance(
              std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock->now()));
        } else {
          io.run_one_for(1ms); // the load on the blocking pool
        }
      }
    }
  }

  std::vector<std::string> running_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, link] : state->table.links) {
      keys.push_back(key);
    }
    return keys;
  }

  asio::io_context io;
  BlockingPool pool{2};
  std::shared_ptr<SupervisorTestClock> clock = std::make_shared<SupervisorTestClock>();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<TaskLog> log = std::make_shared<TaskLog>();
  std::shared_ptr<LinkSupervisorState> state = std::make_shared<LinkSupervisorState>();
  std::vector<LinkedServerEntry> rows;
  bool load_fails = false;
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(LinkSupervisorPass, AddsChangesAndRemovesLinks) {
  rows = {entry("a"), entry("b")};
  run_pass();
  EXPECT_EQ(running_keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log->started, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));

  run_pass(); // unchanged: nothing stopped, started or woken
  EXPECT_EQ(log->started, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
  EXPECT_TRUE(log->woken_with.empty());
  EXPECT_TRUE(registry->withdrawn.empty());

  const auto changed_a = entry("a", "a", 9999);
  rows = {changed_a, entry("c")};
  run_pass();
  EXPECT_EQ(running_keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(log->started, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}))
      << "a changed option restarts nothing";
  EXPECT_EQ(log->woken_with["a"], std::vector<LinkedServerEntry>{changed_a});
  EXPECT_EQ(registry->withdrawn, std::vector<std::string>{"b"});
  EXPECT_EQ(log->stopped, std::vector<std::string>{"b"});
  EXPECT_EQ(registry->removed, std::vector<std::string>{"b"});
  EXPECT_EQ(clock->now(), clock->start()) << "a task that stops at once and a registry that "
                                             "lets go at once cost no waiting";

  rows.clear(); // nothing configured: everything is withdrawn
  run_pass();
  EXPECT_TRUE(running_keys().empty());
  EXPECT_EQ(registry->withdrawn, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(log->most_running_for_one_key, 1);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LinkSupervisorPass, TwoRowsWithOneKeyGiveOneTaskWithTheLaterSettings) {
  rows = {entry("a", "first"), entry("a", "second")};
  run_pass();
  EXPECT_EQ(running_keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(log->started["a"], 1);
  EXPECT_EQ(state->table.links.at("a").settings->get().host, "second");
}

TEST_F(LinkSupervisorPass, OverlappingPassesNeverStartTwoTasksForOneKey) {
  rows = {entry("a"), entry("b")};
  bool first_done = false;
  bool second_done = false;
  asio::co_spawn(io, run_link_supervisor_pass(state),
                 [&](std::exception_ptr) { first_done = true; });
  asio::co_spawn(io, run_link_supervisor_pass(state),
                 [&](std::exception_ptr) { second_done = true; });
  drive_until([&] { return first_done && second_done; }, true);
  EXPECT_EQ(log->started, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(log->most_running_for_one_key, 1);
}

TEST_F(LinkSupervisorPass, AFailedLoadOrAnInactiveTableChangesNothing) {
  rows = {entry("a")};
  run_pass();
  rows.clear();
  load_fails = true;
  run_pass();
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "KESTRUM_SERVER_LINKS_DEGRADED error_id=linked-server-settings-unavailable\n"});
  EXPECT_EQ(running_keys(), std::vector<std::string>{"a"});

  lines.clear();
  load_fails = false;
  state->table.active = false;
  run_pass();
  EXPECT_EQ(running_keys(), std::vector<std::string>{"a"});
  EXPECT_TRUE(registry->withdrawn.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(LinkSupervisorPass, ATaskThatIgnoresStopIsAbortedAtItsDeadline) {
  rows = {entry("s", "stubborn")};
  run_pass();
  rows.clear();
  bool done = false;
  asio::co_spawn(io, run_link_supervisor_pass(state), [&](std::exception_ptr) { done = true; });
  drive_until([&] { return clock->next_deadline().has_value(); }, /*jump_clock=*/false);
  EXPECT_EQ(*clock->next_deadline(), clock->start() + 60s);
  EXPECT_TRUE(state->table.links.empty()) << "taken out of the table before the wait";

  clock->advance(59999ms);
  io.poll();
  EXPECT_TRUE(log->aborted.empty()) << "still within its grace period";
  EXPECT_FALSE(done);

  clock->advance(1ms);
  drive_until([&] { return done; }, /*jump_clock=*/false);
  EXPECT_EQ(log->aborted, std::vector<std::string>{"s"});
  EXPECT_TRUE(log->stopped.empty());
  EXPECT_EQ(registry->removed, std::vector<std::string>{"s"});
  EXPECT_EQ(log->running["s"], 0);
}

TEST_F(LinkSupervisorPass, TheShutdownGivesAllTasksOneDeadline) {
  rows = {entry("a", "stubborn"), entry("b", "stubborn"), entry("c")};
  run_pass();
  bool done = false;
  asio::co_spawn(io, stop_running_links(state, 30s), [&](std::exception_ptr) { done = true; });
  drive_until([&] { return clock->next_deadline().has_value(); }, /*jump_clock=*/false);
  EXPECT_EQ(*clock->next_deadline(), clock->start() + 30s);
  EXPECT_FALSE(state->table.active);
  EXPECT_TRUE(state->table.links.empty());

  // The first stubborn task uses the whole limit; the second gets nothing more.
  clock->advance(30s);
  drive_until([&] { return done; }, /*jump_clock=*/false);
  EXPECT_EQ(clock->now(), clock->start() + 30s);
  EXPECT_EQ(log->aborted, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log->stopped, std::vector<std::string>{"c"});
  EXPECT_TRUE(registry->withdrawn.empty()) << "the registry is not asked at shutdown";
}

TEST_F(LinkSupervisorPass, RegistryReleaseWaitsAndTimesOut) {
  using P = LinkedServerPresence;
  struct Case {
    const char* name;
    std::deque<P> answers;
    std::size_t probes;
    bool removed;
    bool timed_out;
    std::chrono::milliseconds waited;
  };
  const std::vector<Case> cases = {
      {"let go at once", {P::Absent}, 1, true, false, 0ms},
      {"behind another link", {P::ReachedViaLink}, 1, false, false, 0ms},
      {"let go after two probes", {P::Linked, P::Linked, P::Absent}, 3, true, false, 200ms},
      // withdraw_wait_ms is 250: probes at 0, 100, 200 and 300 ms, the last past it.
      {"never lets go", {P::Linked}, 4, false, true, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rows = {entry("k", "host.example")};
    run_pass();
    registry->probes.clear();
    registry->removed.clear();
    registry->answers["k"] = c.answers;
    lines.clear();
    rows.clear();
    const auto before = clock->now();
    run_pass();
    EXPECT_EQ(registry->probes.size(), c.probes);
    EXPECT_EQ(!registry->removed.empty(), c.removed);
    EXPECT_EQ(clock->now() - before, c.waited);
    const std::vector<std::string> timeout_line = {
        "KESTRUM_SERVER_LINK_DEGRADED error_id=linked-server-withdraw-timeout host=host.example\n"};
    EXPECT_EQ(lines, c.timed_out ? timeout_line : std::vector<std::string>{});
  }
}

} // namespace
} // namespace kestrum
