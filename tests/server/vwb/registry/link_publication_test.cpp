// Publishing committed records to the linked servers: one batch per transaction in the
// change list's order, nothing without links, and lines cut by the link payload.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/vwb/registry_files.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/link/sync_record_loading.hpp"
#include "vwb/registry/link_notices.hpp"

namespace kestrum::testing::link_publication_test {
namespace {

// Every batch as its routing numbers and frames "<type> <payload>".
class BatchOutbox final : public VwbLinkOutbox {
public:
  // Both routing numbers are kept as passed in, while each frame becomes text, so a test compares
  // a whole batch as plain strings.
  struct Batch {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::vector<std::string> frames;
  };
  [[nodiscard]] bool has_links() const override { return links; }
  void send_batch(std::uint64_t first, std::uint64_t second,
                  std::vector<protocol::Frame> frames) override {
    // The payload text is copied into the batch, so it outlives the frames, which end with this
    // call.
    Batch batch{first, second, {}};
    for (const protocol::Frame& frame : frames) {
      batch.frames.push_back(std::to_string(frame.message_type) + " " +
                             std::string(frame.payload.view()));
    }
    batches.push_back(std::move(batch));
  }
  // Drops what it gets: a publication that went out frame by frame would leave batches empty and
  // fail the size checks.
  void send_one(std::uint64_t, protocol::Frame) override {}
  [[nodiscard]] std::uint64_t payload_budget() const override { return budget; }
  [[nodiscard]] bool link_call(std::uint64_t) const override { return false; }

  bool links = true;
  // Wide enough that no line of the ordering test is cut; the length test lowers it.
  std::uint64_t budget = 4096;
  std::vector<Batch> batches;
};

class VwbLinkPublicationTest : public ::testing::Test {
protected:
  // registry_path names the file behind seeded_.registry, so both forms of publish_vwb_records
  // read the same rows. The tombstone row is written here because its revision, 17, has to show up
  // in the published line.
  VwbLinkPublicationTest() {
    call_.now = 5000;
    call_.link_outbox = outbox_;
    call_.registry_path = VwbBackupDatabase::in_data_root(seeded_.dir.path()).path();
    run_sql(seeded_.registry.raw(), "INSERT INTO backup_sync_tombstones (kind, record_key, "
                                    "sync_revision, deleted_at) VALUES ('owner', 'carol " +
                                        std::string(64, '0') + "', 17, 1)");
  }
  // Builds the expected frame with the production loader and encoder, so the tests check
  // selection, order and length but not the encoding itself. The outer value of record is the
  // success of the read, the inner one whether the row exists.
  std::string line_of(const RecordChange& change) {
    auto record = vwb_records::load_sync_record(seeded_.registry, change);
    EXPECT_TRUE(record.has_value() && record->has_value());
    return "8042 " + encode_vwb_link_record_line(**record).value_or("");
  }

  testing::SeededRegistry seeded_;
  std::shared_ptr<BatchOutbox> outbox_ = std::make_shared<BatchOutbox>();
  VwbRegistryContext call_;
  // The key has to equal the record_key inserted by the constructor, or the deletion finds no row
  // and is not published.
  const record_change::Tombstone carol_{RecordKind::Owner, "carol " + std::string(64, '0')};
};

TEST_F(VwbLinkPublicationTest, ATransactionsChangesGoOutAsOneBatchInListOrder) {
  const std::vector<RecordChange> changes{record_change::Owner{1}, record_change::Device{1},
                                          record_change::Fragment{1}, carol_};
  publish_vwb_records(call_, seeded_.registry, changes);
  ASSERT_EQ(outbox_->batches.size(), 1u);
  const BatchOutbox::Batch& batch = outbox_->batches[0];
  EXPECT_EQ(batch.first, kVwbBatchToAllLinks);
  ASSERT_EQ(batch.frames.size(), 4u);
  EXPECT_EQ(batch.frames[0], line_of(record_change::Owner{1}));
  EXPECT_EQ(batch.frames[1], line_of(record_change::Device{1}));
  EXPECT_EQ(batch.frames[2], line_of(record_change::Fragment{1}));
  // The revision comes from the tombstone row and stands between kind and key; deleted_at is not
  // part of the line.
  EXPECT_EQ(batch.frames[3], "8043 owner 17 carol " + std::string(64, '0'));

  // The variant that opens its own connection reads the same.
  const std::vector<std::string> first = batch.frames;
  // The frames were copied before this call because it appends to batches, which may reallocate
  // and leave the batch reference dangling.
  publish_vwb_records(call_, changes);
  ASSERT_EQ(outbox_->batches.size(), 2u);
  EXPECT_EQ(outbox_->batches[1].frames, first);
}

TEST_F(VwbLinkPublicationTest, NothingIsSentWithoutLinksOrWithNothingToPublish) {
  struct Case {
    const char* name;
    bool links;
    std::vector<RecordChange> changes;
  };
  const std::vector<Case> cases{
      {"no link", false, {record_change::Owner{1}}},
      {"empty list", true, {}},
      {"rows gone without a tombstone", true,
       {record_change::Owner{99}, record_change::Tombstone{RecordKind::Device, "x"}}},
  };
  // Both forms run before the one check, so a batch from either fails the case. The last case has
  // links and a list with entries, and still no empty batch may go out.
  for (const Case& c : cases) {
    outbox_->links = c.links;
    outbox_->batches.clear();
    publish_vwb_records(call_, seeded_.registry, c.changes);
    publish_vwb_records(call_, c.changes);
    EXPECT_TRUE(outbox_->batches.empty()) << c.name;
  }
}

TEST_F(VwbLinkPublicationTest, ALineLongerThanTheLinkPayloadIsLeftOut) {
  const std::string owner = line_of(record_change::Owner{1});
  // The outbox puts the type and a space before the payload, five characters that the budget does
  // not count.
  const std::uint64_t length = owner.size() - 5; // without "8042 "
  struct Case {
    std::uint64_t budget;
    std::size_t frames;
  };
  // The limit is inclusive: a budget of exactly the owner line's length passes both frames, one
  // byte less leaves just the deletion.
  for (const Case c : {Case{length, 2}, Case{length - 1, 1}}) {
    outbox_->budget = c.budget;
    outbox_->batches.clear();
    publish_vwb_records(call_, seeded_.registry,
                        std::vector<RecordChange>{record_change::Owner{1}, carol_});
    ASSERT_EQ(outbox_->batches.size(), 1u) << c.budget;
    ASSERT_EQ(outbox_->batches[0].frames.size(), c.frames) << c.budget;
    // A deletion goes whatever its length.
    EXPECT_EQ(outbox_->batches[0].frames.back().substr(0, 4), "8043");
  }
}

} // namespace
} // namespace kestrum::testing::link_publication_test
