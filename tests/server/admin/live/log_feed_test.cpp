#include "admin/live/log_feed.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/unix_time.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

LoginAccepted feed_login(std::string name) {
  return LoginAccepted{std::move(name), "client 1.0", parse_ip_address("192.0.2.9").value(),
                       std::nullopt};
}

class LogFeedTest : public ::testing::Test {
protected:
  explicit LogFeedTest(std::size_t capacity = 64) : oplog_(capacity) {}

  LogSubscription subscribe(std::optional<EventId> cursor = std::nullopt,
                            LogStreamFilter filter = {}) {
    LogFeedOptions options;
    options.heartbeat = heartbeat_;
    return subscribe_log_feed(oplog_.io.get_executor(), pool_, *oplog_.log, cursor, filter,
                              options);
  }

  // The next item, running the feed until it comes (none after two seconds).
  std::optional<AdminLogItem> next(LogSubscription& feed) {
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (auto item = feed.try_next()) {
        return item;
      }
      oplog_.io.restart();
      oplog_.io.run_for(5ms);
    }
    return std::nullopt;
  }

  void record_login(const std::string& name) { ASSERT_TRUE(oplog_.log->record(feed_login(name))); }
  void record_audit() {
    ASSERT_TRUE(oplog_.log->record_audit("admin", AuditAction::ServerRestart, "server",
                                         AuditOutcome::Success, std::nullopt));
  }
  std::string id_of(std::uint64_t sequence) const {
    return event_id_text(EventId{oplog_.log->instance_id(), sequence});
  }

  testing::OperationLogFixture oplog_;
  BlockingPool pool_{2};
  std::chrono::milliseconds heartbeat_{10s};
};

TEST_F(LogFeedTest, AnEmptySnapshotThenLiveEvents) {
  LogSubscription feed = subscribe();
  auto item = next(feed);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->kind, AdminLogItemKind::Snapshot);
  EXPECT_EQ(item->json, "[]");
  record_login("alice");
  item = next(feed);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->kind, AdminLogItemKind::Entry);
  EXPECT_EQ(item->id, id_of(1));
  EXPECT_NE(item->json.find("\"login.accepted\""), std::string::npos);
}

TEST_F(LogFeedTest, AnEventInTheSnapshotIsNotSentAgainLive) {
  record_login("before");
  LogSubscription feed = subscribe();
  record_login("between"); // live already, and stored before the snapshot is read
  auto item = next(feed);
  ASSERT_TRUE(item.has_value());
  EXPECT_NE(item->json.find("between"), std::string::npos) << item->json;
  EXPECT_NE(item->json.find("before"), std::string::npos);
  record_audit();
  item = next(feed);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->id, id_of(3));
}

TEST_F(LogFeedTest, HiddenCategoriesAreSkippedUnlessCaptureRuns) {
  LogStreamFilter filter;
  filter.login_logout = false;
  LogSubscription hiding = subscribe(std::nullopt, filter);
  filter.diagnostic_log_expires_at = unix_seconds_now() + 3600;
  LogSubscription capturing = subscribe(std::nullopt, filter);
  ASSERT_EQ(next(hiding)->kind, AdminLogItemKind::Snapshot);
  ASSERT_EQ(next(capturing)->kind, AdminLogItemKind::Snapshot);
  record_login("alice");
  record_audit();
  EXPECT_EQ(next(hiding)->id, id_of(2));
  EXPECT_EQ(next(capturing)->id, id_of(1));
}

TEST_F(LogFeedTest, AResumeCursorOfThisRunStartsAfterItAndAnotherRunsGivesTheLatest) {
  record_login("a");
  record_login("b");
  LogSubscription resumed = subscribe(EventId{oplog_.log->instance_id(), 1});
  auto item = next(resumed);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->json.find("\"a\""), std::string::npos) << item->json;
  EXPECT_NE(item->json.find("\"b\""), std::string::npos);
  LogSubscription foreign = subscribe(EventId{oplog_.log->instance_id() + 1, 1});
  item = next(foreign);
  ASSERT_TRUE(item.has_value());
  EXPECT_NE(item->json.find("\"a\""), std::string::npos) << item->json;
}

TEST_F(LogFeedTest, HeartbeatsFollowTheSnapshot) {
  heartbeat_ = 20ms;
  LogSubscription feed = subscribe();
  EXPECT_EQ(next(feed)->kind, AdminLogItemKind::Snapshot);
  EXPECT_EQ(next(feed)->kind, AdminLogItemKind::Tick);
  EXPECT_EQ(next(feed)->kind, AdminLogItemKind::Tick);
}

class SmallLogFeedTest : public LogFeedTest {
protected:
  SmallLogFeedTest() : LogFeedTest(4) {}
};

TEST_F(SmallLogFeedTest, AViewerThatFellBehindGetsAFreshSnapshot) {
  LogSubscription feed = subscribe();
  ASSERT_EQ(next(feed)->kind, AdminLogItemKind::Snapshot);
  for (int i = 0; i < 12; ++i) {
    record_login("user" + std::to_string(i));
    oplog_.io.restart();
    oplog_.io.run_for(2ms);
  }
  // What the task held when the feed dropped entries comes first, then a fresh snapshot.
  std::optional<AdminLogItem> fresh;
  int entries = 0;
  while ((fresh = next(feed)) && fresh->kind == AdminLogItemKind::Entry) {
    ++entries;
  }
  EXPECT_LE(entries, 2);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->kind, AdminLogItemKind::Snapshot);
  EXPECT_NE(fresh->json.find("user11"), std::string::npos);
  record_audit();
  EXPECT_EQ(next(feed)->id, id_of(13));
}

TEST(EventIdText, ParsesRunAndSequence) {
  struct Case {
    const char* text;
    std::optional<EventId> id;
  };
  const std::vector<Case> cases{
      {"42:7", EventId{42, 7}},     {"+42:+7", EventId{42, 7}}, {"abc", std::nullopt},
      {"42", std::nullopt},         {":7", std::nullopt},       {"42:", std::nullopt},
      {"+:7", std::nullopt},        {"42:7x", std::nullopt},    {"4 2:7", std::nullopt},
      {"18446744073709551616:1", std::nullopt}, {"18446744073709551615:0", EventId{~0ULL, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_event_id(c.text), c.id) << c.text;
  }
  EXPECT_EQ(event_id_text(EventId{42, 7}), "42:7");
}

} // namespace
} // namespace kestrum
