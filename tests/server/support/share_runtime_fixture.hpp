#pragma once

// A share runtime for tests: a real catalogue in a scratch folder, a clock that moves only
// when the test says so, and either the real share writer on a blocking-work pool or a
// scripted one whose answers the test decides. The test drives the io_context with
// drive_until / run, which also serves the scripted writer.

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/async_test_support.hpp"
#include "shares/runtime/share_catalogue.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/writer/share_writer_queue.hpp"

namespace kestrum::testing {

// Sleepers wait on timers that never fire by themselves; advance() wakes those whose
// deadline has come. A sleep ended otherwise (a cancellation) throws operation_aborted.
class ManualShareClock final : public ShareClock {
public:
  [[nodiscard]] time_point now() const override { return now_; }

  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    if (deadline <= now_) {
      co_return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, time_point::max());
    sleepers_.push_back(Sleeper{deadline, timer});
    (void)co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::erase_if(sleepers_, [&](const Sleeper& sleeper) { return sleeper.timer == timer; });
    if (deadline > now_) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  void advance(std::chrono::nanoseconds by) {
    now_ += std::chrono::duration_cast<time_point::duration>(by);
    for (const Sleeper& sleeper : sleepers_) {
      if (sleeper.deadline <= now_) {
        sleeper.timer->cancel();
      }
    }
  }
  [[nodiscard]] std::size_t sleepers() const { return sleepers_.size(); }

private:
  struct Sleeper {
    time_point deadline;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  time_point now_ = std::chrono::steady_clock::now();
  std::vector<Sleeper> sleepers_;
};

// A writer queue the test answers. Every request is recorded in arrival order; `answer`
// (Applied unless set) replies to it, unless the writer holds its replies, in which case
// they wait for release().
class ScriptedShareWriter {
public:
  ScriptedShareWriter() {
    auto [sender, receiver] = make_share_writer_queue();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  [[nodiscard]] const ShareWriterSender& sender() const { return *sender_; }

  // Takes every waiting request; answers it now unless held.
  void serve() {
    while (receiver_) {
      std::optional<ShareWriterRequest> request = receiver_->try_pop();
      if (!request) {
        return;
      }
      seen.push_back(request->command);
      if (hold) {
        held.push_back(std::move(*request));
      } else {
        reply(*request);
      }
    }
  }
  void release() {
    std::deque<ShareWriterRequest> waiting = std::move(held);
    held.clear();
    for (ShareWriterRequest& request : waiting) {
      reply(request);
    }
  }
  // The writer ends: the queue closes and what it held goes unanswered.
  void close() {
    held.clear();
    receiver_.reset();
  }

  template <class Command>
  [[nodiscard]] std::vector<Command> seen_of() const {
    std::vector<Command> found;
    for (const ShareWriterCommand& command : seen) {
      if (const auto* one = std::get_if<Command>(&command)) {
        found.push_back(*one);
      }
    }
    return found;
  }

  std::function<ShareWriterReply(ShareWriterRequest&)> answer;
  std::vector<ShareWriterCommand> seen;
  bool hold = false;
  std::deque<ShareWriterRequest> held;

private:
  void reply(ShareWriterRequest& request) {
    answer_share_writer_request(request, answer ? answer(request) : ShareWriterReply{});
  }

  std::optional<ShareWriterSender> sender_;
  std::optional<ShareWriterReceiver> receiver_;
};

// The catalogue, a clock, a writer (scripted, or the real one after start_real_writer)
// and the share services over them.
class ShareRuntimeFixture {
public:
  // Runs the io_context (and the scripted writer) until `done` holds.
  template <class Done>
  void drive_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the share runtime got stuck";
        return;
      }
      scripted_.serve();
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
  }
  // Spawns the coroutine made by `make` and drives until it ends; its value.
  template <class Make>
  auto run(Make make) {
    using Result = typename decltype(make())::value_type;
    if constexpr (std::is_void_v<Result>) {
      run_step(make());
    } else {
      // The value is kept here, so the spawned task answers nothing (a result without a
      // default value could not be spawned itself).
      std::optional<Result> result;
      run_step(detail::keep_result(make(), &result));
      return std::move(*result);
    }
  }

  // Spawns `step` and drives until it ends; rethrows what it threw. Every run() spawns
  // through it, so the spawn is compiled once per unit instead of once per step.
  void run_step(boost::asio::awaitable<void> step) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(step), [&](std::exception_ptr error) {
      failure = error;
      done = true;
    });
    drive_until([&] { return done; });
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

  // Admits a request of `session` as a session that spooled a file has, so the writer
  // hears of its end (a session that never asked it for anything ends without a request).
  void admit_request(const SessionHandle& session) {
    EXPECT_TRUE(check_share_submission(runtime(), session).has_value());
  }

  ShareRuntimeFixture()
      : storage_(open_share_storage(dir_.file("shares.sqlite")).value()) {
    shared_.health = std::make_shared<ShareWriterHealth>(storage_.health(), watch_);
    services_ = std::make_shared<ShareServices>(ShareServices{make_runtime(scripted_.sender())});
  }

  ~ShareRuntimeFixture() {
    // The runtime's tasks end first (their sleeps are cancelled), then the real writer.
    (void)run([&]() { return tasks_->shutdown(std::chrono::seconds(5)); });
    if (writer_task_) {
      shared_.shutdown->store(true);
      (void)real_sender_->push(ShareWriterRequest{std::nullopt, share_command::Shutdown{}});
      (void)run([&]() { return writer_task_->join(); });
    }
  }

  // Replaces the scripted writer with the real one, on the pool.
  void start_real_writer() {
    auto started = run([&]() {
      return start_share_writer(io.get_executor(), pool, storage_, watch_, nullptr);
    });
    ASSERT_TRUE(started.has_value());
    real_sender_.emplace(started->writer);
    writer_task_.emplace(std::move(started->writer_task));
    shared_ = started->shared;
    services_ = std::make_shared<ShareServices>(ShareServices{make_runtime(*real_sender_)});
  }

  ShareServices& services() { return *services_; }
  // The same services, as a session's share holds them.
  std::shared_ptr<const ShareServices> shared_services() { return services_; }
  ShareRuntimeHandle& runtime() { return services_->runtime; }
  ScriptedShareWriter& scripted() { return scripted_; }
  ManualShareClock& clock() { return *clock_; }
  ShareStorage& storage() { return storage_; }
  std::uint64_t admitted() const { return admitted_->load(); }
  const ShareAdmittedFiles& admitted_files() const { return admitted_; }

  // Lets whatever is ready run, without a condition.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      scripted_.serve();
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
  }

  boost::asio::io_context io;

private:
  ShareRuntimeHandle make_runtime(const ShareWriterSender& writer) {
    return ShareRuntimeHandle{storage_,    writer,     shared_, admitted_,
                              LockedCell<ShareCaps>(ShareCaps{}), io.get_executor(), &pool,
                              tasks_,      clock_};
  }

  // Ends before the io_context: pool work holds work guards of it.
  BlockingPool pool{2};
  ScratchDir dir_;
  ShareStorage storage_;
  std::shared_ptr<WatchValue<ShareStorageState>> watch_ =
      std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
  ShareWriterShared shared_;
  ShareAdmittedFiles admitted_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ManualShareClock> clock_ = std::make_shared<ManualShareClock>();
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>(io.get_executor());
  ScriptedShareWriter scripted_;
  std::optional<ShareWriterSender> real_sender_;
  std::optional<TaskHandle<ShareWriterOutcome>> writer_task_;
  std::shared_ptr<ShareServices> services_;
};

} // namespace kestrum::testing
