// The record sync of one link that accepted this server's backup hello: the
// announcements, the dumped records, the count (8044) and the SYNCED line with the
// link's host lower-cased; a link replaced meanwhile ends it without a word, and a link
// whose queue is full is waited for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "links/backup/vwb_link_carrier.hpp"
#include "links/link_backup_exchange.hpp"
#include "server/links/registry/link_registry_fixture.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::vwb_link_record_sync_test {
namespace {

using testing::link_frame;
using State = LinkSessionState;
using Strings = std::vector<std::string>;

// An exchange that announces `hello` and dumps `batches` (one frame each) as `records`.
class DumpingExchange final : public LinkBackupExchange {
public:
  std::vector<VwbLinkAnnouncement> hello;
  Strings batches;
  std::uint64_t records = 0;
  int dumps = 0;

  [[nodiscard]] bool is_enabled() const override { return true; }
  [[nodiscard]] std::string link_hello() override { return {}; }
  [[nodiscard]] bool accept_link_hello(std::string_view, std::string_view) override { return true; }
  [[nodiscard]] std::vector<VwbLinkAnnouncement> link_hello_messages() override { return hello; }
  [[nodiscard]] std::uint64_t dump_records_to_link(VwbLinkFrameQueue& queue) override {
    ++dumps;
    for (const std::string& batch : batches) {
      if (!queue.push(link_frame(8043, batch))) {
        break;
      }
    }
    queue.finish();
    return records;
  }
  [[nodiscard]] bool handle_link_message(std::int32_t, const LinkFrame&) override { return false; }
  void apply_link_handles(const std::set<std::int32_t>&) override {}
};

// "North.Example" (id 14) linked on generation 1 over TLS with the Kestrum dialect.
class VwbLinkRecordSyncTest : public testing::LinkRuntimeFixture {
protected:
  VwbLinkRecordSyncTest() {
    runtime->install_backup_exchange(exchange);
    outbox = link("North.Example", 14, State::Synchronized);
    auto guard = runtime->registry().lock();
    EXPECT_TRUE(guard->allow_backup_relay("North.Example", 1));
  }

  // Starts the sync for `generation`; `done` is set once it has ended.
  void start(std::uint64_t generation = 1) {
    boost::asio::co_spawn(io, run_vwb_link_record_sync(runtime, "North.Example", generation, 14),
                          [this](const std::exception_ptr&) { done = true; });
  }
  void run_to_end() {
    io.restart();
    while (!done && io.run_one() > 0) {
    }
  }
  Strings received() { return testing::runtime_test_received(*outbox); }
  Strings synced_lines() const {
    Strings synced;
    for (const std::string& line : lines) {
      if (line.rfind("KESTRUM_VWB_BACKUP_LINK_SYNCED", 0) == 0) {
        synced.push_back(line);
      }
    }
    return synced;
  }

  std::shared_ptr<DumpingExchange> exchange = std::make_shared<DumpingExchange>();
  std::shared_ptr<LinkOutbox> outbox;
  bool done = false;
};

TEST_F(VwbLinkRecordSyncTest, AnnouncementsRecordsAndTheCountGoToTheLink) {
  struct Case {
    const char* what;
    Strings batches;
    std::uint64_t records;
    Strings sent;
  };
  const Case cases[] = {
      {"nothing to dump", {}, 0, {"8045:pc in ours", "8044:0"}},
      {"two batches", {"b1", "b2"}, 3, {"8045:pc in ours", "8043:b1", "8043:b2", "8044:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exchange->hello = {{VwbLinkAnnouncement::From::ThisServer, 0, link_frame(8045, "pc in ours")}};
    exchange->batches = c.batches;
    exchange->records = c.records;
    lines.clear();
    done = false;
    start();
    run_to_end();
    EXPECT_EQ(received(), c.sent);
    EXPECT_EQ(synced_lines(), Strings{"KESTRUM_VWB_BACKUP_LINK_SYNCED host=north.example records=" +
                                      std::to_string(c.records) + "\n"});
  }
}

TEST_F(VwbLinkRecordSyncTest, AReplacedLinkGetsNothingAndNoLineIsWritten) {
  exchange->hello = {{VwbLinkAnnouncement::From::ThisServer, 0, link_frame(8045, "pc in ours")}};
  exchange->batches = {"b1"};
  exchange->records = 1;
  start(2); // the link runs generation 1 now
  run_to_end();
  EXPECT_EQ(received(), Strings{});
  EXPECT_EQ(synced_lines(), Strings{});
}

// While the link's queue holds more than half its budget no record goes out however long
// the sync waits; once the link drains it, the rest follows.
TEST_F(VwbLinkRecordSyncTest, AFullLinkIsWaitedForAndThenGetsTheRest) {
  exchange->batches = {"b1", "b2"};
  exchange->records = 2;
  const std::size_t filler = kLinkQueueBudgetBytes / 2 + 1;
  ASSERT_EQ(outbox->reserve_held(filler), LinkPush::Queued);
  start();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  EXPECT_EQ(received(), Strings{});

  outbox->release_held(filler);
  run_to_end();
  EXPECT_EQ(received(), (Strings{"8043:b1", "8043:b2", "8044:2"}));
  EXPECT_EQ(synced_lines().size(), 1U);
}

TEST(VwbLinkEnvelopeBudget, TheDigitsOfThisServersIdComeOffTheBudget) {
  EXPECT_EQ(backup_envelope_budget(2048, 1), 2048u - 7u);
  EXPECT_EQ(backup_envelope_budget(2048, 1234567890), 2048u - 16u) << "nine digits more";
}

} // namespace
} // namespace kestrum::vwb_link_record_sync_test
