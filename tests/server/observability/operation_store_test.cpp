/*
 * Runs an OperationStore in a scratch directory and checks the pages it returns. Events and reads
 * both enter through the store's sender, so a read covers the events appended before it. A page
 * carries the run id, the newest sequence stored, the matching events in ascending order and a
 * flag for further matches. The fixture opens a new store for each test.
 */
#include "observability/operation_store.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kStoreTestRun = 42;

class OperationStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = OperationStore::open(dir.path(), kStoreTestRun, 100);
    ASSERT_TRUE(opened.has_value());
    store.emplace(std::move(*opened));
  }

  // The event text is built from the sequence, 7 becoming "e7", so a page's text can be checked
  // against its number.
  void append(std::uint64_t sequence, OperationCategory category,
              QueueWake wake = QueueWake::Now) {
    OperationStoreMessage message{PublishedEvent{
        std::make_shared<const std::string>("e" + std::to_string(sequence)), kStoreTestRun,
        sequence, {}, category}};
    ASSERT_EQ(OperationQueueSender<OperationStoreMessage>(store->sender()).try_send(message, wake),
              QueueSend::Accepted);
  }

  OperationStorePage read(OperationStoreRead request) {
    auto page = read_operation_store(store->sender(), std::move(request));
    EXPECT_TRUE(page.has_value());
    // A failed read has been reported by now; the empty page lets the caller's checks go on
    // without touching a missing value.
    return page.value_or(OperationStorePage{});
  }

  // Declared before store, so the store is destroyed first, while its directory object still
  // exists.
  testing::ScratchDir dir;
  std::optional<OperationStore> store;
};

using Range = OperationStoreRead::Range;
using Cat = OperationCategory;

TEST_F(OperationStoreTest, AnEmptyStoreAnswersAnEmptyPage) {
  const OperationStorePage page = read({Range::Newest, {}, {Cat::Login}, 10});
  EXPECT_EQ(page, (OperationStorePage{kStoreTestRun, std::nullopt, {}, false}));
}

TEST_F(OperationStoreTest, ReadWindows) {
  // 2500 events: odd sequences login, even ones search.
  for (std::uint64_t sequence = 1; sequence <= 2500; ++sequence) {
    append(sequence, sequence % 2 == 1 ? Cat::Login : Cat::Search);
  }
  struct Case {
    std::string_view name;
    OperationStoreRead read;
    std::size_t count;
    std::uint64_t first;
    std::uint64_t last;
    bool more;
  };
  // There are 1250 logins (1 to 2499) and 1250 searches (2 to 2500), so the newest 1000 logins
  // start at 2499 - 999 * 2 = 501. A newer-than page that overflows its limit keeps the newest
  // matches: after 2400 with limit 2 it holds 2497 and 2499, not 2401 and 2403. When reading newer
  // events, a cursor of run 7 or one beyond the newest sequence (9000) excludes nothing, but
  // nothing is older than a cursor of run 7. Limit 0 reports no further events.
  const std::vector<Case> cases = {
      {"newest login page", {Range::Newest, {}, {Cat::Login}, 1000}, 1000, 501, 2499, true},
      {"both categories", {Range::Newest, {}, {Cat::Login, Cat::Search}, 3}, 3, 2498, 2500, true},
      {"older than a cursor", {Range::OlderThan, {kStoreTestRun, 11}, {Cat::Search}, 10}, 5, 2, 10, false},
      {"older, earlier run", {Range::OlderThan, {7, 11}, {Cat::Search}, 10}, 0, 0, 0, false},
      {"newer than a cursor", {Range::NewerThan, {kStoreTestRun, 2490}, {Cat::Login}, 100}, 5, 2491, 2499, false},
      {"newer, gap", {Range::NewerThan, {kStoreTestRun, 2400}, {Cat::Login}, 2}, 2, 2497, 2499, true},
      {"newer, earlier run", {Range::NewerThan, {7, 2490}, {Cat::Login}, 2}, 2, 2497, 2499, true},
      {"newer, beyond newest", {Range::NewerThan, {kStoreTestRun, 9000}, {Cat::Search}, 1}, 1, 2500, 2500, true},
      {"limit 0", {Range::Newest, {}, {Cat::Login}, 0}, 0, 0, 0, false},
      {"no categories", {Range::Newest, {}, {}, 10}, 0, 0, 0, false},
      {"a category without events", {Range::Newest, {}, {Cat::Audit}, 10}, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    const OperationStorePage page = read(c.read);
    EXPECT_EQ(page.newest_sequence, 2500U) << c.name;
    EXPECT_EQ(page.instance_id, kStoreTestRun) << c.name;
    ASSERT_EQ(page.events.size(), c.count) << c.name;
    EXPECT_EQ(page.more_available, c.more) << c.name;
    if (c.count > 0) {
      EXPECT_EQ(page.events.front().first, c.first) << c.name;
      EXPECT_EQ(page.events.back().first, c.last) << c.name;
      EXPECT_EQ(page.events.back().second, "e" + std::to_string(c.last)) << c.name;
      EXPECT_TRUE(std::ranges::is_sorted(page.events)) << c.name;
    }
  }
}

// The log sends its events to wake the store only once they fill a batch (100 here); a
// read still sees every event sent before it, those short of a batch included.
TEST_F(OperationStoreTest, AReadSeesEveryGatheredEventBeforeIt) {
  // One store serves all four rounds, which append 1, then 2 to 100, 101 to 200 and 201 to 450.
  // Counts 1 and 99 are short of a batch, 100 is exactly one and 250 is two and a half.
  for (const std::uint64_t count : {1U, 99U, 100U, 250U}) {
    SCOPED_TRACE(count);
    const std::uint64_t first = read({Range::Newest, {}, {Cat::Login}, 1}).newest_sequence.value_or(0) + 1;
    for (std::uint64_t sequence = first; sequence < first + count; ++sequence) {
      append(sequence, Cat::Login, QueueWake::WhenGathered);
    }
    const OperationStorePage page = read({Range::NewerThan, {kStoreTestRun, first - 1}, {Cat::Login}, 1000});
    EXPECT_EQ(page.newest_sequence, first + count - 1);
    ASSERT_EQ(page.events.size(), count);
    EXPECT_EQ(page.events.front().first, first);
    EXPECT_EQ(page.events.back().second, "e" + std::to_string(first + count - 1));
  }
}

TEST_F(OperationStoreTest, ALeftoverDatabaseMakesTheOpenFailAndAClosedStoreAnswersNothing) {
  // SetUp already opened a store in this directory, so a second open finds a database there and
  // fails, even under another run id.
  EXPECT_FALSE(OperationStore::open(dir.path(), 1, 10).has_value());
  append(1, Cat::Login);
  EXPECT_FALSE(store->close()) << "ended without an exception";
  EXPECT_FALSE(read_operation_store(store->sender(), {Range::Newest, {}, {Cat::Login}, 1}).has_value());
}

} // namespace
} // namespace kestrum
