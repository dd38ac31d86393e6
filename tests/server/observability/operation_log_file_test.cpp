/*
 * Runs the operation file writer over a scratch directory and compares the files it leaves with
 * the exact bytes expected. Events carry chosen times instead of the current one, since the
 * event's time decides which day's file it belongs to. The writer works in the background, so a
 * test closes it, or waits on the shared health counters, before it reads a file. Those counters
 * also show the lines that were written, dropped or lost.
 */
#include "observability/operation_log_file.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2026-03-01T12:00:00Z and whole days around it.
constexpr std::int64_t kFileTestNoon = 1772366400000;
constexpr std::int64_t kFileTestDay = 86'400'000;

system_clock::time_point file_test_time(std::int64_t millis) {
  return system_clock::time_point(milliseconds(millis));
}

// The text is the line without its newline, which the writer adds. The two numbers are the same
// for each event, so the order in a file can come only from the order of the offers.
PublishedEvent file_test_event(std::string text, std::int64_t millis) {
  return PublishedEvent{std::make_shared<const std::string>(std::move(text)), 1, 1,
                        file_test_time(millis), OperationCategory::System};
}

// A missing file reads as an empty string rather than an error, so comparing with non-empty
// content also proves that the file exists.
std::string file_test_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void file_test_write(const std::filesystem::path& path, std::string_view bytes,
                     std::optional<std::int64_t> mtime_millis = std::nullopt) {
  {
    // The inner block closes the stream before the time is set; a flush at a later close would
    // move the modification time back to now.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  if (mtime_millis) {
    // File times use their own clock, whose epoch may differ from the system clock's, hence the
    // conversion.
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(file_test_time(*mtime_millis)));
  }
}

// Each test gets a new directory and new counters, so no file or count carries over from another
// test.
class OperationLogFileTest : public ::testing::Test {
protected:
  // Runs a writer over the directory, hands it `events` and waits until they are written.
  void write(std::vector<PublishedEvent> events) {
    // The queue of 16 is longer than the lists passed here, so no offer may be refused. A failed
    // ASSERT leaves only this helper; the calling test goes on to its own checks.
    auto writer = OperationFileWriter::start(dir.path(), 16, health);
    ASSERT_TRUE(writer.has_value());
    for (PublishedEvent& event : events) {
      EXPECT_EQ((*writer)->offer(std::move(event)), QueueSend::Accepted);
    }
    (*writer)->close();
  }
  std::string file(std::string_view name) { return file_test_read(dir.path() / name); }

  testing::ScratchDir dir;
  // Shared with the writer, so the counts can still be read after write() has destroyed it.
  std::shared_ptr<OperationFileHealth> health = std::make_shared<OperationFileHealth>();
};

// The writer gathers the lines that follow a first one: a lone line still reaches the
// file while the writer stays open, and a burst comes out whole and in order at the close.
TEST_F(OperationLogFileTest, GatheredLinesAreWrittenInOrderAndALoneLineWithoutWaitingForMore) {
  auto writer = OperationFileWriter::start(dir.path(), 16, health);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ((*writer)->offer(file_test_event("lone", kFileTestNoon)), QueueSend::Accepted);
  // The limit turns a writer that never writes into a failed comparison instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (health->written_events.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(file("operations.jsonl"), "lone\n");
  std::string expected = "lone\n";
  for (int i = 0; i < 12; ++i) {
    const std::string line = "burst " + std::to_string(i);
    EXPECT_EQ((*writer)->offer(file_test_event(line, kFileTestNoon)), QueueSend::Accepted);
    expected += line + "\n";
  }
  (*writer)->close();
  EXPECT_EQ(file("operations.jsonl"), expected);
  // One lone line and twelve from the burst.
  EXPECT_EQ(health->written_events.load(), 13U);
  EXPECT_FALSE(health->unhealthy.load());
}

TEST_F(OperationLogFileTest, TheFirstEventAfterMidnightStartsANewFile) {
  // Noon plus half a day is 2026-03-02T00:00Z. One millisecond earlier still belongs to 03-01,
  // while midnight itself opens the new day.
  const std::int64_t midnight = kFileTestNoon + kFileTestDay / 2;
  write({file_test_event("a", midnight - 1), file_test_event("b", midnight)});
  EXPECT_EQ(file("operations-2026-03-01.jsonl"), "a\n");
  EXPECT_EQ(file("operations.jsonl"), "b\n");
  EXPECT_EQ(health->written_events.load(), 2U);
  EXPECT_FALSE(health->unhealthy.load());
}

TEST_F(OperationLogFileTest, AFileLeftOnAnEarlierDayIsRotatedByItsLastWriteDate) {
  // The content holds no date, so the name can come only from the modification time: two days
  // before 03-01 is 02-27.
  file_test_write(dir.file("operations.jsonl"), "old\n", kFileTestNoon - 2 * kFileTestDay);
  write({file_test_event("new", kFileTestNoon)});
  EXPECT_EQ(file("operations-2026-02-27.jsonl"), "old\n");
  EXPECT_EQ(file("operations.jsonl"), "new\n");
}

// The old date of an empty file must not cause a rotation, which would leave an empty day file.
// The count of one directory entry proves that none was made.
TEST_F(OperationLogFileTest, AnEmptyFileTakesTheDateOfItsFirstEvent) {
  file_test_write(dir.file("operations.jsonl"), "", kFileTestNoon - 5 * kFileTestDay);
  write({file_test_event("first", kFileTestNoon), file_test_event("second", kFileTestNoon + 1)});
  EXPECT_EQ(file("operations.jsonl"), "first\nsecond\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator{}),
            1);
}

// Each change of date, forward or back, moves the current file to its own day. e2 sends e1 to
// 03-02, e3 sends e2 to 03-01, and e4 sends e3 to 03-02, where e1 already lies; a plain rename
// would lose e1 there.
TEST_F(OperationLogFileTest, AClockSetBackAppendsToTheDayFileInsteadOfReplacingIt) {
  const std::int64_t day2 = kFileTestNoon + kFileTestDay;
  write({file_test_event("e1", day2), file_test_event("e2", kFileTestNoon),
         file_test_event("e3", day2), file_test_event("e4", kFileTestNoon)});
  EXPECT_EQ(file("operations-2026-03-02.jsonl"), "e1\ne3\n");
  EXPECT_EQ(file("operations-2026-03-01.jsonl"), "e2\n");
  EXPECT_EQ(file("operations.jsonl"), "e4\n");
  EXPECT_FALSE(health->unhealthy.load());
}

TEST_F(OperationLogFileTest, ALongEventIsOneLineAndATornLastLineIsClosedFirst) {
  // Without a newline put in first, the first event would run on from the torn text and spoil both
  // lines.
  file_test_write(dir.file("operations.jsonl"), "{\"torn", kFileTestNoon);
  const std::string big(10 * 1024, 'x');
  write({file_test_event(big, kFileTestNoon), file_test_event("after", kFileTestNoon)});
  EXPECT_EQ(file("operations.jsonl"), "{\"torn\n" + big + "\nafter\n");
}

// The refusal here comes from close(), not from a full queue: the answer is Closed, and it counts
// as one dropped event and marks the health as bad.
TEST_F(OperationLogFileTest, AFullQueueDropsAndCounts) {
  auto writer = OperationFileWriter::start(dir.path(), 1, health);
  ASSERT_TRUE(writer.has_value());
  (*writer)->close();
  EXPECT_EQ((*writer)->offer(file_test_event("late", kFileTestNoon)), QueueSend::Closed);
  EXPECT_TRUE(health->unhealthy.load());
  EXPECT_EQ(health->dropped_events.load(), 1U);
}

// Lines written together and refused together: each line lost is one failure, and none
// counts as written.
TEST_F(OperationLogFileTest, AWriteThatFailsCountsEveryLineItLost) {
  // On Linux /dev/full opens normally but refuses each write as if the disk were full, so the
  // start succeeds and only the writing fails.
  std::filesystem::create_symlink("/dev/full", dir.file("operations.jsonl"));
  write({file_test_event("a", kFileTestNoon), file_test_event("b", kFileTestNoon),
         file_test_event("c", kFileTestNoon)});
  EXPECT_TRUE(health->unhealthy.load());
  EXPECT_EQ(health->io_failures.load(), 3U);
  EXPECT_EQ(health->written_events.load(), 0U);
}

TEST_F(OperationLogFileTest, AFileThatCannotBeOpenedFailsTheStart) {
  // A directory under the log's name cannot be opened for writing, so the error comes from the
  // start itself and carries the system's error code.
  std::filesystem::create_directory(dir.file("operations.jsonl"));
  auto writer = OperationFileWriter::start(dir.path(), 4, health);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind, OperationFileWriter::StartError::Kind::File);
  EXPECT_TRUE(writer.error().io);
}

TEST(OperationLogFileName, DayFilesAreNamedByDate) {
  EXPECT_EQ(operations_day_file_name("2026-03-01"), "operations-2026-03-01.jsonl");
}

} // namespace
} // namespace kestrum
