/*
 * Sends GET requests to the admin log routes and checks the answers, using an operation log that
 * starts each test with two events: a login, then an audit entry. The cursor tests depend on that
 * order, because they name events by the log's instance id and a sequence number. Each request
 * gets its own router over the shared log and runs to its end on the fixture's io context. A
 * stream answer needs a second step: its body is written only when the test runs it against a
 * sink.
 */
#include "admin/live/log_routes.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/live/log_feed.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// The chunk is kept before the count is compared, so with the default of 1 the first write stores
// its chunk and already returns false. That tells the stream to stop, and the test need not wait
// for further events.
class LogRoutesSink final : public AdminChunkSink {
public:
  boost::asio::awaitable<bool> write(std::string_view chunk) override {
    chunks.emplace_back(chunk);
    co_return chunks.size() < accept;
  }
  std::vector<std::string> chunks;
  std::size_t accept = 1;
};

class LogRoutesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to come first: the tests take the login as sequence 1 and the audit entry as sequence 2.
    ASSERT_TRUE(oplog_.log->record(
        LoginAccepted{"alice", "client 1.0", parse_ip_address("192.0.2.9").value(), std::nullopt}));
    ASSERT_TRUE(oplog_.log->record_audit("admin", AuditAction::ServerRestart, "server",
                                         AuditOutcome::Success, std::nullopt));
  }

  AdminResponse get(const std::string& path, std::string query = {},
                    std::optional<std::string> last_event = std::nullopt, bool with_log = true) {
    // State and router are locals that end with this call, while a stream body is run later by
    // first_event. What that body needs must therefore live elsewhere, as the log and the pool do
    // in the fixture.
    LogViewState state{with_log ? oplog_.log : std::nullopt, std::nullopt, &pool_};
    AdminRouter router = log_view_routes(state);
    AdminRequest request;
    request.method = "GET";
    request.path = path;
    request.query = std::move(query);
    // Without a value the header is left out entirely, which is a different request from one with
    // an empty header.
    if (last_event) {
      request.headers.set("last-event-id", *last_event);
    }
    return testing::run_coro_beside_tasks(oplog_.io, [&] { return router.handle(std::move(request)); });
  }

  // The first event the stream writes.
  std::string first_event(std::optional<std::string> last_event) {
    AdminResponse answer = get("/api/v1/logs/stream", {}, std::move(last_event));
    EXPECT_EQ(answer.header("content-type"), "text/event-stream");
    LogRoutesSink sink;
    testing::run_coro_beside_tasks(oplog_.io, [&]() { return answer.stream(sink); });
    // A stream that wrote nothing gives an empty string, so the caller's expectation fails instead
    // of front() being called on an empty vector.
    return sink.chunks.empty() ? std::string() : sink.chunks.front();
  }

  // Cursors have the form instance:sequence, and the instance is known only at run time.
  std::string run() const { return std::to_string(oplog_.log->instance_id()); }

  testing::OperationLogFixture oplog_;
  BlockingPool pool_{2};
};

TEST_F(LogRoutesTest, TheStreamStartsWithASnapshotAfterAUsableLastEventId) {
  const std::string all = first_event(std::nullopt);
  EXPECT_TRUE(all.starts_with("event: log_snapshot\ndata: [{")) << all;
  EXPECT_NE(all.find("alice"), std::string::npos);
  // The cursor names the login, so the snapshot begins after it: alice is gone and the audit entry
  // remains.
  const std::string after_first = first_event(run() + ":1");
  EXPECT_EQ(after_first.find("alice"), std::string::npos) << after_first;
  EXPECT_NE(after_first.find("audit.recorded"), std::string::npos);
  // A cursor that cannot be read does not fail the request; it gives the full snapshot, as if none
  // had been sent.
  EXPECT_NE(first_event("abc").find("alice"), std::string::npos);
}

TEST_F(LogRoutesTest, HistoryPagesBackwardsAndRefusesWhatItCannotRead) {
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  // A missing parameter is refused like a malformed one, and limit must lie within 1 to 1000. The
  // last case is well formed, so it gets an empty page and not an error.
  const std::vector<Case> cases{
      {"limit=50", 400, R"({"error":"invalid_before"})"},
      {"before=42:7", 400, R"({"error":"invalid_limit"})"},
      {"before=42:7&limit=0", 400, R"({"error":"invalid_limit"})"},
      {"before=42:7&limit=1001", 400, R"({"error":"invalid_limit"})"},
      {"before=abc&limit=10", 400, R"({"error":"invalid_before"})"},
      {"before=42:7&limit=1000", 200, R"({"events":[],"hasEarlier":false})"},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = get("/api/v1/logs/history", c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
  // This limit does not fit 16 bits either, and it must still be refused, not cut down to a
  // smaller number.
  EXPECT_EQ(get("/api/v1/logs/history", "before=42:7&limit=70000").status, 400u);

  // Sequences 1 and 2 both lie before 3. A limit of 1 takes the newer one, the audit entry, and
  // leaves the login, hence hasEarlier is true.
  const AdminResponse page = get("/api/v1/logs/history", "before=" + run() + ":3&limit=1");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_TRUE(page.body.starts_with(R"({"events":[{)")) << page.body;
  EXPECT_NE(page.body.find("audit.recorded"), std::string::npos);
  EXPECT_TRUE(page.body.ends_with(R"(],"hasEarlier":true})")) << page.body;
}

// The health counters as they stand at the request, the wallop's among them.
TEST_F(LogRoutesTest, HealthReportsTheLogAndWallopCounters) {
  oplog_.log->wallop_counters().attempted.fetch_add(3);
  oplog_.log->wallop_counters().full.fetch_add(1);
  const AdminResponse answer = get("/api/v1/logs/health");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // The whole body is compared, so field names, their order and the untouched zeros are fixed too.
  EXPECT_EQ(answer.body,
            R"({"file_unhealthy":false,"file_enqueue_dropped_events":0,)"
            R"("file_worker_io_failures":0,"operation_unhealthy":false,"operation_failures":0,)"
            R"("wallop_registry_snapshot_failed":0,"wallop_dispatch_degraded":0,)"
            R"("wallop_dispatch_attempted":3,"wallop_dispatch_enqueued":0,)"
            R"("wallop_dispatch_stale":0,"wallop_dispatch_full":1,"wallop_dispatch_closed":0})");
}

TEST_F(LogRoutesTest, WithoutAnOperationLogEveryRouteAnswers503) {
  // The queries are empty on purpose: with a log, history would answer 400 to a missing cursor, so
  // the 503 shows that the log is checked first.
  for (const auto& [path, query] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/logs/stream", ""},
           {"/api/v1/logs/history", ""},
           {"/api/v1/logs/health", ""}}) {
    const AdminResponse answer = get(path, query, std::nullopt, false);
    EXPECT_EQ(answer.status, 503u) << path;
    EXPECT_EQ(answer.body, R"({"error":"observability_unavailable"})") << path;
  }
}

} // namespace
} // namespace kestrum
