/*
 * Tests the whole operation log: a recorded event gets a sequence number, is redacted and goes to
 * the log file, the store and the live feed. The file is written in the background, so tests call
 * shut_down() before they read it, while the store is queried right after recording. The tests
 * also cover how the sinks fail apart from each other: a full file queue or an absent store does
 * not stop the log. Numbering must stay gapless and in order even when many threads record
 * together.
 */
#include "observability/operation_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

using testing::member;
using testing::OperationLogFixture;

// A missing file gives an empty list, which the callers' checks on the number of lines then catch.
std::vector<std::string> oplog_test_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The id reads instance:sequence, so "7:12" gives 12. Sequences start at one, which leaves 0 free
// to mean that the event has no text id.
std::uint64_t oplog_test_sequence(const JsonValue& event) {
  const JsonValue held = member(event, "id"); // if_string points into it
  const std::string* id = held.if_string();
  return id == nullptr ? 0 : std::stoull(id->substr(id->find(':') + 1));
}

LoginAccepted oplog_test_login(std::string name) {
  return LoginAccepted{std::move(name), "client 1.0", parse_ip_address("192.0.2.9").value(),
                       std::nullopt};
}

TEST(OperationLog, EventsAreSequencedFromOneAndReachEverySink) {
  OperationLogFixture fixture;
  ASSERT_TRUE(fixture.log->record(oplog_test_login("alice")));
  // Goes through another entry point but must draw from the same sequence, hence the id ending in
  // :2 below.
  ASSERT_TRUE(fixture.log->record_audit("admin", AuditAction::ServerRestart, "server",
                                        AuditOutcome::Success, std::nullopt));
  const std::vector<JsonValue> events = fixture.events();
  ASSERT_EQ(events.size(), 2U);
  const std::string instance = std::to_string(fixture.log->instance_id());
  EXPECT_EQ(member(events[0], "id"), JsonValue(instance + ":1"));
  EXPECT_EQ(member(events[1], "id"), JsonValue(instance + ":2"));
  const JsonValue stamp_value = member(events[0], "timestampUtc");
  const std::string* stamp = stamp_value.if_string();
  ASSERT_NE(stamp, nullptr);
  EXPECT_TRUE(std::regex_match(*stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  // The store holds the same texts.
  auto page = fixture.log->query_store(
      {OperationStoreRead::Range::Newest, {}, {OperationCategory::Login, OperationCategory::Audit}, 10});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->events.size(), 2U);
  EXPECT_EQ(JsonValue::from_json_text(page->events[0].second).value(), events[0]);

  // The file, once the writer has drained: the same lines, members in order, fields
  // sorted by name.
  fixture.log->shut_down();
  // Reading is sound only after shut_down(), which lets the writer finish its queue.
  const std::vector<std::string> lines = oplog_test_lines(fixture.dir.file("logs") / "operations.jsonl");
  ASSERT_EQ(lines.size(), 2U);
  // The instance and the time stamp differ from run to run, so they are taken from the event seen
  // earlier; the rest is compared byte for byte.
  EXPECT_EQ(lines[0], "{\"id\":\"" + instance + ":1\",\"timestampUtc\":\"" + *stamp +
                          "\",\"level\":\"info\",\"category\":\"login\",\"messageKey\":\"login."
                          "accepted\",\"actor\":\"alice\",\"fields\":{\"client\":\"client 1.0\","
                          "\"ip\":\"192.0.2.9\",\"username\":\"alice\"},\"requestId\":null}");
  EXPECT_EQ(JsonValue::from_json_text(lines[1]).value(), events[1]);
}

// Both logs are alive at once, so the counter has to belong to the log and not to the process.
TEST(OperationLog, EachRunHasItsOwnInstanceAndStartsAtOne) {
  OperationLogFixture first;
  OperationLogFixture second;
  ASSERT_TRUE(first.log->record(oplog_test_login("a")));
  ASSERT_TRUE(second.log->record(oplog_test_login("b")));
  EXPECT_NE(first.log->instance_id(), second.log->instance_id());
  EXPECT_EQ(oplog_test_sequence(first.only_event()), 1U);
  EXPECT_EQ(oplog_test_sequence(second.only_event()), 1U);
}

TEST(OperationLog, QueueCapacityIsCappedAndSizesTheFeed) {
  // Each row is the capacity asked for, the queue's and the feed's. The queue stops at 10000, and
  // the feed takes the next power of two: 8192 is too small for 10000, so it gets 16384, and 3
  // gives 4.
  const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> cases = {
      {50000, 10000, 16384}, {10000, 10000, 16384}, {1, 1, 1}, {3, 3, 4}};
  for (const auto& [asked, queue, feed] : cases) {
    OperationLogFixture fixture(asked);
    EXPECT_EQ(fixture.log->queue_capacity(), queue) << asked;
    EXPECT_EQ(fixture.log->live_feed_capacity(), feed) << asked;
  }
}

TEST(OperationLog, SecretsAreRedactedBeforeAnySink) {
  OperationLogFixture fixture;
  // The secret ends at the space, so the words after it must survive.
  ASSERT_TRUE(fixture.log->record(
      AdminAction{"op", "changed password=hunter2 for bob", std::nullopt, std::nullopt}));
  EXPECT_EQ(member(member(fixture.only_event(), "fields"), "notice"),
            JsonValue("changed password=[REDACTED] for bob"));
}

TEST(OperationLog, AFullFileQueueStillRecordsAndCountsTheDrop) {
  testing::ScratchDir dir;
  const std::filesystem::path logs = dir.file("logs");
  std::filesystem::create_directories(logs);
  // A pipe in place of the file: the writer blocks in its write until the test reads.
  const std::filesystem::path fifo = logs / "operations.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is opened first and without blocking: it returns at once although nobody writes
  // yet, and with a reader present the writer's own open does not have to wait.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::filesystem::create_directories(dir.file("store"));
  // A queue of one is what makes the third event below overflow; the feed shrinks to one item with
  // it.
  auto started = OperationLog::start({Database::without_migration(dir.file("main.sqlite")), logs, 1,
                                      std::optional(dir.file("store"))});
  ASSERT_TRUE(started.has_value());
  OperationLog log = std::move(*started);
  boost::asio::io_context io;
  // Subscribed before the first record, so the feed can account for all three events.
  BroadcastSubscriber<PublishedEvent> feed = log.subscribe(io.get_executor());

  // The first event, far larger than the pipe holds, keeps the writer busy; once its
  // first byte arrives the writer has taken it from the queue.
  ASSERT_TRUE(log.record(AdminAction{"op", std::string(1 << 20, 'x'), std::nullopt, std::nullopt}));
  char byte = 0;
  // While the pipe is empty the read gives 0 or -1, so the loop ends only when a byte has really
  // come.
  while (::read(reader, &byte, 1) != 1) {
    std::this_thread::yield();
  }
  // This event takes the single free slot and the next one finds none. Both calls still return
  // true, because a drop at the file does not make record() fail.
  ASSERT_TRUE(log.record(oplog_test_login("queued")));
  ASSERT_TRUE(log.record(oplog_test_login("dropped")));
  OperationLogHealth health = log.health();
  EXPECT_TRUE(health.file_unhealthy);
  EXPECT_EQ(health.file_enqueue_dropped_events, 1U);

  // The dropped event still reached the store and the feed.
  auto page = log.query_store({OperationStoreRead::Range::Newest, {}, {OperationCategory::Login}, 5});
  ASSERT_TRUE(page.has_value());
  // The filter leaves out the admin action, and the dropped event is at index 1 because the page
  // runs from older to newer.
  ASSERT_EQ(page->events.size(), 2U);
  EXPECT_NE(page->events[1].second.find("\"actor\":\"dropped\""), std::string::npos);
  // The feed holds one item: the older two are reported as missed.
  std::uint64_t seen = 0;
  for (;;) {
    const BroadcastReceived<PublishedEvent> received = feed.try_recv();
    if (received.kind == BroadcastReceived<PublishedEvent>::Kind::Lagged) {
      // A lag notice stands for several events: two missed plus the one value still held make
      // three.
      seen += received.missed;
    } else if (received.kind == BroadcastReceived<PublishedEvent>::Kind::Value) {
      ++seen;
    } else {
      break;
    }
  }
  EXPECT_EQ(seen, 3U);

  // Drain the pipe so that the writer can end.
  std::thread drain([reader] {
    ::fcntl(reader, F_SETFL, 0);
    // With the non-blocking flag cleared, each read waits for data, and the loop ends when read
    // gives 0 because the write end is closed.
    char buffer[65536];
    while (::read(reader, buffer, sizeof buffer) > 0) {
    }
  });
  // The drain thread must already be running, as the writer is stuck in its write and could not
  // finish otherwise.
  log.shut_down();
  ::close(reader);
  drain.join();
  // The large event and the queued one; the dropped one never reached the file.
  EXPECT_EQ(log.health().file_written_events, 2U);
}

TEST(OperationLog, SixteenThreadsRecordingAtOnceGetEachSequenceOnceInOrder) {
  // The capacity exceeds the 3200 events recorded, so no line may be dropped however slow the
  // writer is.
  OperationLogFixture fixture(10000);
  constexpr int kThreads = 16;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&fixture, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(fixture.log->record(oplog_test_login("t" + std::to_string(t))));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  constexpr std::uint64_t kTotal = kThreads * kEach;
  // Asking for one more than the total lets a surplus event show in the size instead of being cut
  // off by the limit.
  auto page = fixture.log->query_store(
      {OperationStoreRead::Range::Newest, {}, {OperationCategory::Login}, kTotal + 1});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->events.size(), kTotal);
  for (std::uint64_t i = 0; i < kTotal; ++i) {
    // The store must hold 1 to 3200 without gap or repeat. ASSERT stops at the first mismatch
    // instead of printing thousands.
    ASSERT_EQ(page->events[i].first, i + 1);
  }
  fixture.log->shut_down();
  const std::vector<std::string> lines =
      oplog_test_lines(fixture.dir.file("logs") / "operations.jsonl");
  ASSERT_EQ(lines.size(), kTotal);
  for (std::uint64_t i = 0; i < kTotal; ++i) {
    // The file has to show the same order, so taking a number and queueing the event must act as
    // one step; otherwise two threads could swap their lines.
    ASSERT_EQ(oplog_test_sequence(JsonValue::from_json_text(lines[i]).value()), i + 1);
  }
}

// Going without a store is allowed: the start succeeds, and only a query reports the error.
TEST(OperationLog, WithoutAStoreDirectoryTheStoreIsUnavailable) {
  testing::ScratchDir dir;
  auto log = OperationLog::start(
      {Database::without_migration(dir.file("main.sqlite")), dir.file("logs"), 8, std::nullopt});
  ASSERT_TRUE(log.has_value());
  auto page = log->query_store({OperationStoreRead::Range::Newest, {}, {OperationCategory::Login}, 1});
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().code, 2);
}

TEST(OperationLog, ALogDirectoryThatCannotBeMadeFailsTheStart) {
  testing::ScratchDir dir;
  { std::ofstream(dir.file("file")) << "x"; }
  // The parent of logs is a regular file, so the directory cannot be made and the start fails
  // before there is any log to use.
  auto log = OperationLog::start(
      {Database::without_migration(dir.file("main.sqlite")), dir.file("file") / "logs", 8, std::nullopt});
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().kind, OperationLogStartError::Kind::Directory);
  EXPECT_TRUE(error_text(log.error()).starts_with("managed operation log directory is unavailable: "))
      << error_text(log.error());
}

TEST(OperationLog, AdminActionsNameTheirUserModeOrRecordNothing) {
  OperationLogFixture fixture;
  testing::CapturedLines captured;
  fixture.log->record_admin_action("op", std::nullopt, "plain", std::nullopt);
  // Bit 14 is the mode named WALLOP, and the extra value appears as display.
  fixture.log->record_admin_action("op", std::uint64_t{1} << 14, "wallop",
                                   JsonValue(JsonValue::Object{{"kind", JsonValue("kill")}}));
  // The value 8 is bit 3 alone, which has no name, so the action is not recorded.
  fixture.log->record_admin_action("op", std::uint64_t{8}, "bit three", std::nullopt);
  // Bits 14 and 4 together are refused too, although bit 14 alone has a name: the mode must be
  // exactly one known bit.
  fixture.log->record_admin_action("op", (std::uint64_t{1} << 14) | (std::uint64_t{1} << 4),
                                   "two bits", std::nullopt);
  const std::vector<JsonValue> events = fixture.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(member(events[0], "fields").to_json_text(),
            R"({"mode":null,"notice":"plain","username":"op"})");
  EXPECT_EQ(member(events[1], "fields").to_json_text(),
            R"({"display":{"kind":"kill"},"mode":"WALLOP","notice":"wallop","username":"op"})");
  const std::string unknown =
      "KESTRUM_OPERATION_LOG_DEGRADED event=admin.action reason=unknown-user-mode\n";
  // One line for each refused action, and none for the two that were recorded.
  EXPECT_EQ(captured.lines, (std::vector<std::string>{unknown, unknown}));
}

} // namespace
} // namespace kestrum
