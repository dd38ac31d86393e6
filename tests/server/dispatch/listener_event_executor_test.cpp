// The session-event executor: which events run at once under a given number of handler
// slots, which of them hold a permit, how a password step lends its permit, and how the
// executor ends.

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "async/wake_bell.hpp"
#include "dispatch/listener_event_executor.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// Runs one event to its end, as SessionEventOperations::run does.
using SessionEventRunner =
    std::function<asio::awaitable<EventCompletion>(SessionEvent&&, HandlerSlotScope* slot)>;

// A runner as a lane's operations: every event runs as its coroutine, none in the call.
class RunnerOperations final : public SessionEventOperations {
public:
  explicit RunnerOperations(SessionEventRunner runner) : runner_(std::move(runner)) {}

  asio::awaitable<EventCompletion> run(SessionEvent&& event,
                                       HandlerSlotScope* slot) const override {
    return runner_(std::move(event), slot);
  }
  std::optional<EventCompletion> run_now(SessionEvent& /*event*/) const override {
    return std::nullopt;
  }

private:
  SessionEventRunner runner_;
};

// The executor over a lane of `event_concurrency` permits whose operations are `runner`.
asio::awaitable<ExecutorOutcome> run_listener_event_executor(SessionEventReceiver events,
                                                             std::uint64_t event_concurrency,
                                                             SessionEventRunner runner,
                                                             asio::any_io_executor task_executor) {
  auto lane = std::make_shared<const InlineEventLane>(
      InlineEventLane{.slot = HandlerSlot(event_concurrency == 0 ? 1 : event_concurrency),
                      .operations = std::make_shared<const RunnerOperations>(std::move(runner))});
  co_return co_await run_listener_event_executor(std::move(events), std::move(lane),
                                                 std::move(task_executor));
}

// An event of the table: a client message of a type ("m200"), another variant ("v13"),
// or the refusal at the session limit ("refused").
SessionEvent make_event(const std::string& label) {
  if (label == "refused") {
    return SessionEvent::refused_at_session_limit({});
  }
  const auto number = static_cast<std::uint16_t>(std::stoi(label.substr(1)));
  if (label[0] == 'v') {
    return SessionEvent(static_cast<SessionEventKind>(number), {});
  }
  ShareCommandContent share;
  share.frames.push_back(protocol::Frame{number, protocol::SharedBytes{}});
  return SessionEvent(SessionEventKind::ShareCommand, std::move(share));
}

std::string label_of(const SessionEvent& event) {
  if (event.variant() == SessionEvent::kRefusedAtSessionLimit) {
    return "refused";
  }
  if (const auto type = event.client_message_type()) {
    return "m" + std::to_string(*type);
  }
  return "v" + std::to_string(event.variant());
}

// Each event runs until the test opens its gate; "m999" throws.
struct Gates {
  explicit Gates(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  std::map<std::string, std::shared_ptr<WakeBell>> bells;
  std::set<std::string> started;
  std::set<std::string> finished;
  std::set<std::string> scoped; // ran with a handler-slot scope that held its permit

  std::shared_ptr<WakeBell> bell(const std::string& label) {
    auto& slot = bells[label];
    if (!slot) {
      slot = std::make_shared<WakeBell>(io.get_executor());
    }
    return slot;
  }
  void open(const std::string& label) { bell(label)->ring(); }

  SessionEventRunner runner() {
    return [this](SessionEvent event, HandlerSlotScope* slot) -> asio::awaitable<EventCompletion> {
      const std::string label = label_of(event);
      started.insert(label);
      if (slot != nullptr && slot->holds_permit()) {
        scoped.insert(label);
      }
      if (label == "m999") {
        throw std::runtime_error("event failed");
      }
      auto gate = bell(label);
      co_await gate->wait();
      finished.insert(label);
      co_return EventCompletion::Completed;
    };
  }
};

void settle(asio::io_context& io) {
  testing::poll_rounds(io, 50);
}

TEST(ListenerEventExecutor, ConcurrencyByLane) {
  struct Case {
    std::string name;
    std::uint64_t concurrency;
    std::vector<std::string> events; // posted in this order
    std::set<std::string> running;   // started while no gate is open
    std::string opened;              // the gate then opened ("" for none)
    std::set<std::string> then;      // started after that
    std::set<std::string> scoped;    // of all events, those that ran holding a permit
  };
  const Case cases[] = {
      {"one slot: ordinary events queue, a share message does not wait",
       1, {"m205", "m100", "m206"}, {"m205", "m100"}, "m205", {"m205", "m100", "m206"},
       {"m205", "m206"}},
      {"a search runs under a slot, not as a share message",
       1, {"m205", "m200"}, {"m205"}, "m205", {"m205", "m200"}, {"m205", "m200"}},
      {"every share-family type bypasses the slots",
       1, {"m205", "m100", "m102", "m110", "m870", "m10300"},
       {"m205", "m100", "m102", "m110", "m870", "m10300"}, "", {}, {"m205"}},
      {"two slots run two ordinary events",
       2, {"m205", "m206", "m207"}, {"m205", "m206"}, "m206", {"m205", "m206", "m207"},
       {"m205", "m206", "m207"}},
      {"direct variants need no slot",
       1, {"v40", "v0", "v2", "v3", "v4", "v5", "v10", "v13", "v41"},
       {"v40", "v0", "v2", "v3", "v4", "v5", "v10", "v13"}, "v40",
       {"v40", "v0", "v2", "v3", "v4", "v5", "v10", "v13", "v41"}, {"v40", "v41"}},
      {"the refusal notice runs inside the executor and holds the queue",
       4, {"refused", "m205"}, {"refused"}, "refused", {"refused", "m205"}, {"m205"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    Gates gates(io);
    auto channel = SessionEventChannel::create(io.get_executor(), c.events.size());
    for (const std::string& label : c.events) {
      ASSERT_TRUE(channel.sender.try_post(make_event(label))) << c.name;
    }
    std::optional<ExecutorOutcome> outcome;
    asio::co_spawn(asio::make_strand(io),
                   run_listener_event_executor(std::move(channel.receiver), c.concurrency,
                                               gates.runner(), io.get_executor()),
                   [&](std::exception_ptr, ExecutorOutcome end) { outcome = end; });
    settle(io);
    EXPECT_EQ(gates.started, c.running) << c.name;
    if (!c.opened.empty()) {
      gates.open(c.opened);
      settle(io);
      EXPECT_EQ(gates.started, c.then) << c.name;
    }
    // The executor drains once the last sender is gone and every event has ended.
    channel.sender = SessionEventSender();
    settle(io);
    EXPECT_FALSE(outcome) << c.name << ": ended before its events";
    for (const std::string& label : c.events) {
      gates.open(label);
      settle(io);
    }
    settle(io);
    EXPECT_EQ(outcome, ExecutorOutcome::Drained) << c.name;
    EXPECT_EQ(gates.finished.size(), std::set<std::string>(c.events.begin(), c.events.end()).size())
        << c.name;
    EXPECT_EQ(gates.scoped, c.scoped) << c.name;
  }
}

// A slot event whose work waits in a password step of the login authority lends its
// permit back: with one permit, a second slot event runs meanwhile, and the first goes
// on only once it has a permit again.
TEST(ListenerEventExecutor, APasswordStepLendsThePermitToAnotherEvent) {
  asio::io_context io;
  BlockingPool pool(2);
  auto authority = LoginAuthority::create(pool, Database::without_migration("unused.sqlite"), 1);
  ASSERT_TRUE(authority.has_value());
  std::promise<void> storage_done;
  std::shared_future<void> storage = storage_done.get_future().share();
  Gates gates(io);
  bool step_returned = false;
  SessionEventRunner runner = [&](SessionEvent event,
                                  HandlerSlotScope* slot) -> asio::awaitable<EventCompletion> {
    if (label_of(event) != "v6") {
      co_return co_await gates.runner()(std::move(event), slot);
    }
    gates.started.insert("v6");
    auto job = [storage]() -> std::expected<int, AccountStoreError> {
      storage.wait();
      return 1;
    };
    auto waited = co_await authority->run_password_work(slot, std::move(job));
    EXPECT_TRUE(waited.has_value());
    EXPECT_TRUE(slot->holds_permit());
    step_returned = true;
    co_return EventCompletion::Completed;
  };
  auto channel = SessionEventChannel::create(io.get_executor(), 4);
  ASSERT_TRUE(channel.sender.try_post(make_event("v6")));
  ASSERT_TRUE(channel.sender.try_post(make_event("v7")));
  std::optional<ExecutorOutcome> outcome;
  asio::co_spawn(asio::make_strand(io),
                 run_listener_event_executor(std::move(channel.receiver), 1, runner,
                                             io.get_executor()),
                 [&](std::exception_ptr, ExecutorOutcome end) { outcome = end; });
  settle(io);
  EXPECT_EQ(gates.started, (std::set<std::string>{"v6", "v7"}))
      << "the password step gave its permit to the second event";

  // The storage work ends while the second event holds the permit: the first waits.
  storage_done.set_value();
  for (int i = 0; i < 15; ++i) {
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
  }
  EXPECT_FALSE(step_returned);

  gates.open("v7");
  for (int i = 0; i < 50 && !step_returned; ++i) {
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
  }
  EXPECT_TRUE(step_returned);
  channel.sender = SessionEventSender();
  settle(io);
  EXPECT_EQ(outcome, ExecutorOutcome::Drained);
}

TEST(ListenerEventExecutor, AFailingEventEndsItAndAbortsTheOthers) {
  asio::io_context io;
  Gates gates(io);
  auto channel = SessionEventChannel::create(io.get_executor(), 4);
  ASSERT_TRUE(channel.sender.try_post(make_event("m100")));
  ASSERT_TRUE(channel.sender.try_post(make_event("m999")));
  std::optional<ExecutorOutcome> outcome;
  asio::co_spawn(asio::make_strand(io),
                 run_listener_event_executor(std::move(channel.receiver), 2, gates.runner(),
                                             io.get_executor()),
                 [&](std::exception_ptr, ExecutorOutcome end) { outcome = end; });
  settle(io);
  EXPECT_EQ(outcome, ExecutorOutcome::TaskFailed);
  EXPECT_TRUE(gates.finished.empty()) << "the share message was aborted, not finished";
}

// The label of an event of `kind`, by its name: a new kind before Noop moves Noop's number.
std::string kind_label(SessionEventKind kind) {
  return "v" + std::to_string(std::to_underlying(kind));
}

TEST(ListenerEventExecutor, LaneTable) {
  using Kind = SessionEventKind;
  const std::pair<std::string, EventLane> cases[] = {
      {"refused", EventLane::Inline},
      {kind_label(Kind::Login), EventLane::Direct},
      {kind_label(Kind::RegisterAccount), EventLane::Direct},
      {kind_label(Kind::Ghost), EventLane::Direct},
      {kind_label(Kind::NicknameCheck), EventLane::Slot},
      {"m870", EventLane::Share},
      {"m200", EventLane::Slot},
      {kind_label(Kind::Noop), EventLane::Inline},
      {kind_label(Kind::ShareCommand), EventLane::Slot},
  };
  for (const auto& [label, lane] : cases) {
    EXPECT_EQ(event_lane(make_event(label)), lane) << label;
  }
}

} // namespace
} // namespace kestrum
