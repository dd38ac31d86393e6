// The backup service's link and login entry points: the hello both ways, the dump into a
// bounded queue, the greeting's score and the administration's figures.

#include "vwb/service/vwb_backup_service.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/operation_event_capture.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::vwb_link_entry_points_test {
namespace {

// Times are in seconds, as kDay shows. The moment is late enough that 45 days before it,
// 6,112,000, is still positive.
constexpr std::int64_t kNow = 10'000'000;
constexpr std::int64_t kDay = 86'400;
// The same text serves as an SQL hex literal in make and as the key in the hello, so it has to be
// lowercase: a hello with uppercase digits is malformed.
const std::string kLocalKey = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";

// An outbox that drops what it is given. The dump tests need just its payload budget, since dumped
// frames go into the queue passed to dump_to_link.
class FixedBudgetOutbox final : public VwbLinkOutbox {
public:
  [[nodiscard]] bool has_links() const override { return true; }
  void send_batch(std::uint64_t, std::uint64_t, std::vector<protocol::Frame>) override {}
  void send_one(std::uint64_t, protocol::Frame) override {}
  [[nodiscard]] std::uint64_t payload_budget() const override { return 60000; }
  [[nodiscard]] bool link_call(std::uint64_t) const override { return false; }
};

class VwbLinkEntryPointsTest : public ::testing::Test {
protected:
  // The service starts enabled even for a disabled case, because the registry file and its key row
  // exist only after a first open. The drawn key is then replaced by the known one, and the
  // feature is switched off last.
  std::shared_ptr<VwbBackupService> make(bool enabled) {
    VwbBackupSettings settings;
    settings.enabled = true;
    VwbBackupServiceHooks hooks;
    hooks.clock = [] { return kNow; };
    auto service = VwbBackupService::create(dir_.path(), settings, events_.recorder(), hooks);
    run_sql(db().raw(), "UPDATE backup_server_storage SET server_key = x'" + kLocalKey + "'");
    if (!enabled) {
      service->open_registry(VwbBackupSettings{});
    }
    return service;
  }
  // Opened on first use and kept, as the database must already have been created by a service.
  // Later calls in the same test share this connection.
  VwbConnection& db() {
    if (!connection_) {
      connection_.emplace(
          open_vwb_connection(VwbBackupDatabase::in_data_root(dir_.path())).value());
    }
    return *connection_;
  }

  testing::ScratchDir dir_;
  testing::OperationEventCapture events_;
  std::optional<VwbConnection> connection_;
};

TEST_F(VwbLinkEntryPointsTest, TheHelloCarriesTheServerKeyWhileTheFeatureIsOn) {
  EXPECT_EQ(make(true)->link_hello(), "4 " + kLocalKey);
  // The key is still stored in the registry; the hello hides it behind "-" while the feature is
  // off.
  EXPECT_EQ(make(false)->link_hello(), "4 -");
}

TEST_F(VwbLinkEntryPointsTest, APeersHelloIsJudgedByVersionFlagAndKey) {
  const std::string other = "4 " + std::string(32, 'e');
  // A link is accepted when both sides are on, both speak version 4 and their keys differ. A split
  // is reported when one side is on and the other is off or on another version. With both sides
  // off there is nothing to report, whatever the version.
  const struct {
    const char* why;
    bool local;
    std::string body;
    bool accepted;
    std::string line; // "" for none
    std::string event;
  } cases[] = {
      {"distinct keys", true, other, true, "", ""},
      {"the same key", true, "4 " + kLocalKey, false,
       "KESTRUM_VWB_BACKUP_LINK_DUPLICATE host=north.example\n",
       "system.vwb_backup_server_key_duplicate"},
      {"version 3", true, "3 " + std::string(32, 'e'), false,
       "KESTRUM_VWB_BACKUP_LINK_SPLIT host=north.example local=true peer=true version=3\n",
       "system.vwb_backup_link_split"},
      {"peer off", true, "4 -", false,
       "KESTRUM_VWB_BACKUP_LINK_SPLIT host=north.example local=true peer=false version=4\n",
       "system.vwb_backup_link_split"},
      {"local off", false, other, false,
       "KESTRUM_VWB_BACKUP_LINK_SPLIT host=north.example local=false peer=true version=4\n",
       "system.vwb_backup_link_split"},
      {"both off", false, "4 -", false, "", ""},
      {"both off, another version", false, "3 -", false, "", ""},
      {"malformed", true, "4 " + std::string(32, 'E'), false,
       "KESTRUM_VWB_BACKUP_LINK_DISCARDED message_type=8041 error_id=malformed\n", ""},
  };
  for (const auto& c : cases) {
    const auto service = make(c.local);
    // The fixture's event capture lives across the rows, so it is emptied for each one. The line
    // capture starts after make for the same reason: only the hello's own output counts.
    events_.events.clear();
    testing::CapturedLines captured;
    EXPECT_EQ(service->accept_link_hello(c.body, "north.example"), c.accepted) << c.why;
    EXPECT_EQ(captured.lines, c.line.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.line})
        << c.why;
    ASSERT_EQ(events_.events.size(), c.event.empty() ? 0u : 1u) << c.why;
    if (!c.event.empty()) {
      EXPECT_EQ(events_.events[0].key, c.event) << c.why;
      EXPECT_EQ(events_.events[0].fields, R"({"hostname":"north.example"})") << c.why;
    }
  }
}

TEST_F(VwbLinkEntryPointsTest, AnUnreadableLocalKeyRefusesTheLink) {
  const auto service = make(true);
  // The table's checks would refuse a key of 3 bytes, so they are switched off for this one update
  // and then restored on the connection.
  run_sql(db().raw(), "PRAGMA ignore_check_constraints = ON; UPDATE backup_server_storage SET "
                      "server_key = zeroblob(3); PRAGMA ignore_check_constraints = OFF");
  testing::CapturedLines captured;
  EXPECT_FALSE(service->accept_link_hello("4 " + std::string(32, 'e'), "h"));
  ASSERT_EQ(captured.lines.size(), 1u);
  // Only the start of the line is compared, which leaves the error text at its end free to change.
  EXPECT_TRUE(captured.lines[0].starts_with(
      "KESTRUM_VWB_BACKUP_DEGRADED stage=link-hello error_id=server-key error="))
      << captured.lines[0];
  // The service's own hello also falls back to "-", so a peer is told that the feature is off
  // instead of getting a broken key.
  EXPECT_EQ(service->link_hello(), "4 -");
}

TEST_F(VwbLinkEntryPointsTest, TheDumpCountsRecordsAndStopsWhenTheQueueCloses) {
  const auto service = make(true);
  testing::seed_two_owners(db().raw());
  // The ledger, two owners, two devices, one object, one fragment and one holding.
  VwbLinkFrameQueue unsent;
  // The result counts the records read, not the frames queued, so it is 8 even though nothing
  // fitted. The pop below returns at once with nothing, as the dump has ended the queue.
  EXPECT_EQ(service->dump_to_link(unsent), 8u) << "no outbox: a budget of 0, nothing fits";
  EXPECT_EQ(unsent.pop(), std::nullopt);

  service->install_link_outbox(std::make_shared<FixedBudgetOutbox>());
  VwbLinkFrameQueue all;
  std::vector<protocol::Frame> frames;
  // The reader needs its own thread because a dump waits when the queue is full. It stops at the
  // empty pop after the last frame, and the join must come before frames is read here.
  std::thread reader([&] {
    while (auto frame = all.pop()) {
      frames.push_back(std::move(*frame));
    }
  });
  EXPECT_EQ(service->dump_to_link(all), 8u);
  reader.join();
  EXPECT_EQ(frames.size(), 8u);

  // A peer that stops reading after two frames: the dump blocks on the full queue, then
  // ends at the close.
  VwbLinkFrameQueue closing(2);
  std::thread closer([&] {
    ASSERT_TRUE(closing.pop().has_value());
    ASSERT_TRUE(closing.pop().has_value());
    closing.close();
  });
  // How far the dump gets before the close depends on the threads' timing, so the test asks only
  // for fewer than all 8 records.
  EXPECT_LT(service->dump_to_link(closing), 8u);
  closer.join();

  service->open_registry(VwbBackupSettings{});
  VwbLinkFrameQueue off;
  EXPECT_EQ(service->dump_to_link(off), 0u);
}

TEST_F(VwbLinkEntryPointsTest, GreetingScoresAndAdministrationFigures) {
  const auto service = make(true);
  // Bob has two owners; the one seen at 9,000,000 is kept and the one seen at 8,000,000, with its
  // 777 accepted bytes, must not show up. Alice's device holds both fragments of bob's object: one
  // absent and decaying with 1,000 earned bytes, one present with none.
  run_sql(db().raw(),
          "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at, "
          "accept_bytes, restore_bytes) VALUES "
          "(1, 'alice', x'abababababababababababababababababababababababababababababababab', "
          "9000000, 1, 1000, 0), "
          "(2, 'bob', x'babababababababababababababababababababababababababababababababa', "
          "9000000, 1, 0, 10), "
          "(3, 'bob', x'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', "
          "8000000, 1, 777, 0);"
          "INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, rate_updated_at, "
          "storage_seen_at, created_at) VALUES (1, 1, x'cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd', 0, 0, 1, "
          "1), (2, 2, x'dcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc', 0, 0, 1, 1);"
          "INSERT INTO backup_objects (id, owner_id, object_key, kind, pc_id, size_bytes, "
          "required_count, created_at) VALUES (1, 2, x'efefefefefefefefefefefefefefefef', "
          "'private', x'dcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc', 300, 1, 1);"
          "INSERT INTO backup_fragments (object_id, fragment_index, device_id, size_bytes, "
          "merkle_root, created_at, earned_bytes, absent_at, decay_started_at) VALUES "
          "(1, 0, 1, 400, x'9999999999999999999999999999999999999999999999999999999999999999', 1, "
          "1000, 1, " +
              std::to_string(kNow - 45 * kDay) +
              "), (1, 1, 1, 250, "
              "x'8888888888888888888888888888888888888888888888888888888888888888', 1, 0, NULL, "
              "NULL)");
  // Alice holds 1,000 bytes decaying for 45 of 90 days against 1,000 accepted: 500.
  EXPECT_EQ(service->motd_score("Alice"), 500);
  EXPECT_EQ(service->motd_score("bob"), -10) << "bob's newer owner: restore 10";
  // A user without an owner row has no score at all, which differs from a score of 0.
  EXPECT_EQ(service->motd_score("carol"), std::nullopt);

  const auto records = service->admin_records();
  ASSERT_TRUE(records.has_value());
  // Alice's 250 is the present fragment alone; the absent one of 400 bytes is left out, though its
  // earned bytes still count in her score.
  EXPECT_EQ(*records, (std::map<std::string, BackupFigures>{
                          {"alice", {250, 0, 0, 500}},
                          {"bob", {0, 0, 10, -10}},
                      }));

  // Another server's tally adds to the kept owner's totals.
  run_sql(db().raw(), "INSERT INTO backup_owner_tallies (owner_id, server_key, accept_bytes, "
                      "assist_bytes) VALUES (2, x'05050505050505050505050505050505', 5, 20)");
  // The tally's 5 accepted and 20 assisted bytes are added to bob's own figures: 5 + 20 - 10 = 15.
  EXPECT_EQ(service->admin_records()->at("bob"), (BackupFigures{0, 20, 10, 15}));

  service->open_registry(VwbBackupSettings{});
  EXPECT_EQ(service->motd_score("alice"), std::nullopt);
  EXPECT_EQ(service->admin_records(), std::nullopt);
}

// The link side takes what is queued without waiting, and learns of the end only once
// the queue is drained.
TEST(VwbLinkFrameQueueTake, TakesEverythingQueuedAndReportsTheEndAfterTheLastFrame) {
  VwbLinkFrameQueue queue(4);
  bool ended = true;
  // ended starts as true, so the false below proves that take_ready writes it even when it returns
  // nothing.
  EXPECT_TRUE(queue.take_ready(ended).empty());
  EXPECT_FALSE(ended) << "open and empty";
  ASSERT_TRUE(queue.push(protocol::Frame{8042, protocol::SharedBytes::copy_of("a")}));
  ASSERT_TRUE(queue.push(protocol::Frame{8042, protocol::SharedBytes::copy_of("b")}));
  // finish lets the queued frames out first: they come with ended still false, and the end is told
  // by the next, empty take.
  queue.finish();
  const std::vector<protocol::Frame> taken = queue.take_ready(ended);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].payload.view(), "b");
  EXPECT_FALSE(ended) << "frames came with this take";
  EXPECT_TRUE(queue.take_ready(ended).empty());
  EXPECT_TRUE(ended);

  VwbLinkFrameQueue closed;
  ASSERT_TRUE(closed.push(protocol::Frame{8042, protocol::SharedBytes::copy_of("c")}));
  // close drops what is still queued, so frame "c" is lost and the very first take already reports
  // the end.
  closed.close();
  EXPECT_TRUE(closed.take_ready(ended).empty());
  EXPECT_TRUE(ended);
}

} // namespace
} // namespace kestrum::testing::vwb_link_entry_points_test
