#include "admin/live/realtime_routes.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/uuid.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps what the stream writes; its first write takes `first_write_stall`, and
// `after_write` (when set) hears of each chunk kept.
class RealtimeRecordingSink final : public AdminChunkSink {
public:
  asio::awaitable<bool> write(std::string_view chunk) override {
    if (chunks.empty() && first_write_stall > 0ms) {
      asio::steady_timer stall(co_await asio::this_coro::executor, first_write_stall);
      co_await stall.async_wait(asio::use_awaitable);
    }
    chunks.emplace_back(chunk);
    if (after_write) {
      after_write();
    }
    co_return chunks.size() < accept;
  }
  std::vector<std::string> chunks;
  std::size_t accept = 1000;
  std::chrono::milliseconds first_write_stall{0};
  std::function<void()> after_write;
};

class RealtimeStreamTest : public ::testing::Test {
protected:
  void SetUp() override {
    RealtimeHubInputs inputs;
    inputs.process_samples = samples_;
    inputs.shutdown = shutdown_;
    started_.emplace(RealtimeHub::start(io_.get_executor(), std::move(inputs)));
  }

  // Runs the stream body until it ends, calling `during` after `after` of it.
  void run_stream(std::chrono::milliseconds heartbeat, std::chrono::milliseconds after,
                  std::function<void()> during) {
    AdminResponse response = stream_realtime_metrics(started_->hub, heartbeat);
    ASSERT_EQ(response.header("content-type"), "text/event-stream");
    ASSERT_EQ(response.header("cache-control"), "no-cache");
    auto body = [&]() -> asio::awaitable<void> { co_await response.stream(sink_); };
    asio::co_spawn(io_, body(), asio::detached);
    asio::steady_timer poke(io_, after);
    poke.async_wait([&](boost::system::error_code) { during(); });
    io_.run_for(5s);
  }

  asio::io_context io_;
  std::shared_ptr<WatchValue<ProcessSample>> samples_ =
      std::make_shared<WatchValue<ProcessSample>>(ProcessSample{});
  std::shared_ptr<ShutdownWatch> shutdown_ = make_shutdown_watch();
  std::optional<RealtimeHub::Started> started_;
  RealtimeRecordingSink sink_;
};

TEST_F(RealtimeStreamTest, TheLatestDocumentAtOnceThenEachPublishedOne) {
  run_stream(10s, 30ms, [&] {
    samples_->set(ProcessSample{});
    asio::post(io_, [&] { asio::post(io_, [&] { shutdown_->set(true); }); });
  });
  ASSERT_GE(sink_.chunks.size(), 2u);
  const std::string epoch = uuid_hyphenated(Uuid{started_->hub->epoch()});
  EXPECT_TRUE(sink_.chunks[0].starts_with("event: metrics\nid: " + epoch + ":0\nretry: 2000\n"
                                          "data: {\"epoch\":\"" + epoch + "\",\"sequence\":0,"))
      << sink_.chunks[0];
  EXPECT_TRUE(sink_.chunks[1].starts_with("event: metrics\nid: " + epoch + ":1\n"));
  EXPECT_EQ(started_->hub->subscribers(), 0u) << "the ended stream released its viewer";
}

TEST_F(RealtimeStreamTest, AStalledReaderGetsOneHeartbeatNotEveryMissedOne) {
  // Five heartbeats fall due while the first write stalls. A stream that caught up on
  // them would write them back to back as soon as the stall ends; the next regular one is
  // a whole period later. So the stream is stopped a fifth of a period after the first
  // heartbeat: however late a busy machine runs the timers, it cannot write a second.
  sink_.first_write_stall = 500ms;
  asio::steady_timer stop(io_);
  sink_.after_write = [&] {
    if (sink_.chunks.size() == 2) {
      stop.expires_after(20ms);
      stop.async_wait([&](boost::system::error_code) { shutdown_->set(true); });
    }
  };
  run_stream(100ms, 0ms, [] {});
  ASSERT_EQ(sink_.chunks.size(), 2u);
  EXPECT_TRUE(sink_.chunks[0].starts_with("event: metrics\n"));
  EXPECT_EQ(sink_.chunks[1], ": heartbeat\n\n");
}

TEST_F(RealtimeStreamTest, TheDashboardHistoryListsThirteenSeries) {
  const AdminResponse answer = dashboard_history(*started_->hub);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.body.starts_with(
      R"({"series":[{"id":"online_users","expectedCadenceSeconds":60,"points":[]},)"));
  EXPECT_TRUE(answer.body.ends_with(
      R"({"id":"browses","expectedCadenceSeconds":60,"points":[]}]})"));
  shutdown_->set(true);
  io_.run_for(100ms);
}

} // namespace
} // namespace kestrum
