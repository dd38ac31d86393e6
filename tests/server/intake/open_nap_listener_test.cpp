// The listener task with an injected acceptor: which accept failures lead to a rebind,
// how many rebinds a task gets, and how it ends on a stop.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "intake/open_nap_listener.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// An acceptor that fails once with a scripted error (when it has one) and otherwise
// waits until it is closed.
class ScriptedAcceptor final : public ConnectionAcceptor {
public:
  ScriptedAcceptor(asio::any_io_executor executor, std::optional<boost::system::error_code> failure)
      : executor_(executor), failure_(failure), closed_(executor) {
    // With the expiry at the maximum the timer never fires by itself, so a wait in accept() lasts
    // until close() cancels it.
    closed_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<std::pair<boost::system::error_code, AcceptedSocket>> accept() override {
    // The scripted error is cleared before it is returned, so it comes out once and a further
    // accept() on the same acceptor goes on to wait. After close() it is passed over and
    // operation_aborted is returned.
    if (failure_ && !is_closed_) {
      const auto error = *failure_;
      failure_.reset();
      co_return std::pair(error, AcceptedSocket());
    }
    // Cancelling a timer ends just the waits already pending. Without this check an accept()
    // called after close() would start a wait that nothing ends.
    if (!is_closed_) {
      boost::system::error_code ignored;
      // Cancelling completes the wait with an error. redirect_error puts it into a variable in
      // place of throwing it, and either way accept() goes on to report operation_aborted.
      co_await closed_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return std::pair(boost::system::error_code(asio::error::operation_aborted), AcceptedSocket());
  }
  void close() override {
    // The flag answers accept() calls still to come, the cancel wakes the one now waiting.
    is_closed_ = true;
    closed_.cancel();
  }

private:
  asio::any_io_executor executor_;
  std::optional<boost::system::error_code> failure_;
  asio::steady_timer closed_;
  bool is_closed_ = false;
};

TEST(OpenNapListener, RetriesAndEnds) {
  struct Case {
    std::string name;
    // The accept failure of the first binding, then of each rebind (none: no failure).
    std::vector<std::optional<boost::system::error_code>> failures;
    // The binder then answers address_in_use in place of an acceptor.
    bool rebind_fails = false;
    // Set the stop watch when the status first reads Retrying (during the retry wait).
    bool stop_while_retrying = false;
    ListenerStatus end;
    // Calls of the binder, refused ones included. The first acceptor is handed in ready made and
    // does not count.
    int rebinds;
  };
  const auto reset = asio::error::connection_reset;
  const auto aborted = asio::error::connection_aborted;
  const auto timed_out = asio::error::timed_out;
  const auto denied = asio::error::access_denied;
  const Case cases[] = {
      {"one transient error rebinds, then a stop", {reset, std::nullopt}, false, false,
       ListenerStatus::Stopped, 1},
      {"a third transient error ends with error", {reset, aborted, timed_out}, false, false,
       ListenerStatus::Error, 2},
      {"a fatal error ends at once", {denied}, false, false, ListenerStatus::Error, 0},
      {"a failed rebind ends with error", {reset}, true, false, ListenerStatus::Error, 1},
      {"a stop during the retry wait", {reset}, false, true, ListenerStatus::Stopped, 0},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto executor = io.get_executor();
    // Index of the next acceptor to hand out: 0 is the first binding, 1 the first rebind. With
    // reset, aborted and timed_out scripted, acceptors 0, 1 and 2 fail in that order, and one past
    // the end of the list would simply wait.
    std::size_t binding = 0;
    int rebinds = 0;
    auto next_acceptor = [&]() {
      const auto failure = binding < c.failures.size() ? c.failures[binding] : std::nullopt;
      ++binding;
      return std::make_shared<ScriptedAcceptor>(executor, failure);
    };
    auto context = OpenNapListenerContext::create(1024, 1028, 1028, SettingsDuration{60, 0});
    ASSERT_TRUE(context);
    // Starts at 1 for the task about to be spawned. The check for 0 at the end shows that the task
    // takes itself off the count on each way out.
    auto task_count = std::make_shared<std::atomic<std::uint64_t>>(1);
    // The retry wait is 200 ms where the stop has to fall inside it, about a hundred 2 ms ticks of
    // the watcher below, and 5 ms elsewhere to keep the cases short. The policy's 2 matches the
    // two rebinds expected before a third transient error ends the task.
    OpenNapListenerRuntime runtime{std::move(*context),
                                   *AsyncSemaphore::create(4),
                                   4,
                                   task_count,
                                   60,
                                   10,
                                   nullptr,
                                   ListenerRetryPolicy{c.stop_while_retrying ? 200ms : 5ms, 2},
                                   SettingsDuration{60, 0},
                                   1,
                                   nullptr,
                                   nullptr};
    auto stop = std::make_shared<ConnectionStopWatch>(false);
    auto status = std::make_shared<ListenerStatusCell>(ListenerStatus::Listening);
    std::vector<ListenerStatus> seen{ListenerStatus::Listening};
    ListenerBinder rebind = [&](const tcp::endpoint&)
        -> std::expected<std::shared_ptr<ConnectionAcceptor>, boost::system::error_code> {
      // Counted before the outcome is chosen, so the case with the failed rebind still expects 1.
      ++rebinds;
      if (c.rebind_fails) {
        return std::unexpected(asio::error::address_in_use);
      }
      return next_acceptor();
    };
    // This call of next_acceptor() uses up the first scripted failure without raising rebinds. The
    // stop watch and the status cell are shared with the task: the test sets the one and reads the
    // other.
    OpenNapListenerInputs inputs{next_acceptor(), std::move(runtime), stop,    status,
                                 tcp::endpoint(), rebind,             {},      executor};
    // Set however the coroutine finishes, by returning or by an exception.
    bool ended = false;
    asio::co_spawn(asio::make_strand(io), run_open_nap_listener(std::move(inputs)),
                   [&](std::exception_ptr) { ended = true; });
    // Watches the status until the task ends; stops it once it has settled listening
    // after the scripted failures, or during the retry wait when the case asks.
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      // At 2 ms a tick, 400 rounds give the task at least 0.8 s. One that never ends then fails
      // the check on ended and does not hang the test.
      for (int i = 0; i < 400 && !ended; ++i) {
        const ListenerStatus now = status->load();
        // Keeps changes only, as sampled at each tick, so a state shorter than a tick can go
        // unseen.
        if (now != seen.back()) {
          seen.push_back(now);
        }
        if (now == ListenerStatus::Retrying && c.stop_while_retrying) {
          stop->set(true);
        }
        // Only the first case ends its list without a failure. Listening is also the status before
        // that case's first failure, so the stop waits until both acceptors are handed out and a
        // few ticks have passed; an earlier stop could leave the rebind out.
        if (now == ListenerStatus::Listening && !c.failures.back() &&
            binding >= c.failures.size() && i > 4) {
          stop->set(true);
        }
        asio::steady_timer tick(io, 2ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
    });
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(status->load(), c.end) << c.name;
    EXPECT_EQ(rebinds, c.rebinds) << c.name;
    EXPECT_EQ(task_count->load(), 0U) << c.name;
    // Holds for the first two cases, whose rebinds succeed: the task must have shown Retrying on
    // the way.
    if (c.rebinds > 0 && !c.rebind_fails) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), ListenerStatus::Retrying), seen.end())
          << c.name;
    }
  }
}

TEST(OpenNapListener, TransientAcceptErrorKinds) {
  // The transient kinds concern a single connection or a call that can be repeated. Missing
  // rights, no free descriptors and a bad descriptor must count as fatal.
  const std::pair<boost::system::error_code, bool> kinds[] = {
      {asio::error::connection_reset, true}, {asio::error::connection_aborted, true},
      {asio::error::would_block, true},      {asio::error::timed_out, true},
      {asio::error::interrupted, true},      {asio::error::access_denied, false},
      {asio::error::no_descriptors, false},  {asio::error::bad_descriptor, false},
  };
  for (const auto& [error, transient] : kinds) {
    EXPECT_EQ(is_transient_accept_error(error), transient) << error.message();
  }
}

TEST(OpenNapListener, BindsIpv6WithoutIpv4MappedPeersBesideAnIpv4Wildcard) {
  asio::io_context io;
  auto v4 = bind_tcp_listener(io.get_executor(), {asio::ip::address_v4::any(), 0});
  ASSERT_TRUE(v4) << v4.error().message();
  const auto port = v4->local_endpoint().port();
  // Takes the port number the system chose for the IPv4 wildcard. On Linux an IPv6 wildcard socket
  // that also took IPv4-mapped peers would clash with it, so this bind depends on v6_only.
  auto v6 = bind_tcp_listener(io.get_executor(), {asio::ip::address_v6::any(), port});
  // Only a missing address family skips the test; another bind error fails it at the next
  // assertion.
  if (!v6 && v6.error() == asio::error::address_family_not_supported) {
    GTEST_SKIP() << "no IPv6 on this host";
  }
  ASSERT_TRUE(v6) << v6.error().message();
  asio::ip::v6_only only;
  v6->get_option(only);
  EXPECT_TRUE(only.value());
  // The first IPv4 listener is still open here, so a second one on the same address and port has
  // to be refused.
  auto busy = bind_tcp_listener(io.get_executor(), {asio::ip::address_v4::any(), port});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), asio::error::address_in_use);
}

} // namespace
} // namespace kestrum
