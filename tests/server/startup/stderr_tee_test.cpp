#include "startup/stderr_tee.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "observability/diagnostic_log.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/file_contents.hpp"
#include "server/support/scoped_time_zone.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

void write_fd(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A file standing in for the real standard error, opened as `fd`; the tee is started
// over `fd` as it would be over fd 2.
class StderrTeeTest : public ::testing::Test {
protected:
  void SetUp() override {
    real_path_ = scratch_.file("stderr.txt");
    fd_ = ::open(real_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  TeeLineSink collecting_sink() {
    return [this](std::optional<std::uint64_t> now, std::string_view text) {
      std::lock_guard lock(mutex_);
      EXPECT_TRUE(now.has_value());
      queued_.emplace_back(text);
    };
  }
  std::vector<std::string> queued() {
    std::lock_guard lock(mutex_);
    return queued_;
  }

  testing::ScratchDir scratch_;
  std::filesystem::path real_path_;
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<std::string> queued_;
};

struct TeeCase {
  std::string written;
  std::optional<std::string> queued; // what the sink receives, none when nothing
};

TEST_F(StderrTeeTest, CopiesEveryByteAndHandsOverOnlyProductPrefixedLines) {
  const std::string long_value(20000, 'v'); // longer than the 8 KiB read buffer
  const std::vector<TeeCase> cases{
      {"KESTRUM_\n", "KESTRUM_"},
      {"KESTRUM\n", std::nullopt},
      {"OPENNAP_LINK_DEGRADED error=x\n", std::nullopt},
      {"KESTRUM_EVENT a=1 b=2\r\n", "KESTRUM_EVENT a=1 b=2"},
      {"KESTRUM_TRAILING   \t\n", "KESTRUM_TRAILING"},
      {"  KESTRUM_INDENTED\n", std::nullopt},
      {"failed to open persistent storage: disk I/O error\n", std::nullopt},
      {"KESTRUM_BAD value=\xff\xfe\n", "KESTRUM_BAD value=\xef\xbf\xbd\xef\xbf\xbd"},
      {"KESTRUM_LONG value=" + long_value + "\n", "KESTRUM_LONG value=" + long_value},
      {"\n", std::nullopt},
  };
  auto tee = StderrTee::start(fd_, collecting_sink());
  ASSERT_TRUE(tee.has_value()) << tee.error().message();
  std::string all;
  std::vector<std::string> expected_queue;
  for (const TeeCase& c : cases) {
    write_fd(fd_, c.written);
    all += c.written;
    if (c.queued) {
      expected_queue.push_back(*c.queued);
    }
  }
  // A last piece without a line feed counts as a line when the pipe ends.
  write_fd(fd_, "KESTRUM_TAIL");
  all += "KESTRUM_TAIL";
  expected_queue.emplace_back("KESTRUM_TAIL");
  tee->stop();

  EXPECT_EQ(read_file(real_path_), all); // unchanged, invalid UTF-8 included
  EXPECT_EQ(queued(), expected_queue);
}

// The tee reads the lines of a busy moment together; a stop right after the last write
// still has every line copied and handed over, each writer's lines in the order written.
TEST_F(StderrTeeTest, StopRightAfterBurstsLosesNoLineAndKeepsEachWritersOrder) {
  constexpr int kWriters = 4;
  constexpr int kLines = 500;
  auto tee = StderrTee::start(fd_, collecting_sink());
  ASSERT_TRUE(tee.has_value()) << tee.error().message();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kLines; ++i) {
        write_fd(fd_,
                 "KESTRUM_LINE writer=" + std::to_string(w) + " n=" + std::to_string(i) + "\n");
        if (i % 100 == 99) {
          std::this_thread::sleep_for(2ms); // lets the tee empty the pipe and pause
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  tee->stop();

  const auto each_writer_in_order = [&](const std::vector<std::string>& lines) {
    std::vector<int> next(kWriters, 0);
    for (const std::string& line : lines) {
      const int w = line[20] - '0';
      EXPECT_EQ(line, "KESTRUM_LINE writer=" + std::to_string(w) + " n=" + std::to_string(next[w]));
      ++next[w];
    }
    EXPECT_EQ(next, std::vector<int>(kWriters, kLines));
  };
  each_writer_in_order(queued());
  std::vector<std::string> copied;
  std::string text = read_file(real_path_);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t feed = text.find('\n', start);
    ASSERT_NE(feed, std::string::npos);
    copied.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  each_writer_in_order(copied);
}

TEST_F(StderrTeeTest, AfterStopLinesGoStraightToTheRealOutput) {
  auto tee = StderrTee::start(fd_, collecting_sink());
  ASSERT_TRUE(tee.has_value());
  write_fd(fd_, "KESTRUM_BEFORE\n");
  tee->stop();
  write_fd(fd_, "KESTRUM_AFTER\n");
  tee->stop(); // a second stop does nothing
  EXPECT_EQ(read_file(real_path_), "KESTRUM_BEFORE\nKESTRUM_AFTER\n");
  EXPECT_EQ(queued(), (std::vector<std::string>{"KESTRUM_BEFORE"}));
  // The descriptor is the file again, not a pipe.
  EXPECT_EQ(::lseek(fd_, 0, SEEK_CUR), static_cast<off_t>(read_file(real_path_).size()));
}

TEST_F(StderrTeeTest, WithoutARealOutputTheLinesStillReachTheSink) {
  const int unused = 900; // a descriptor number that is not open
  ASSERT_EQ(::fcntl(unused, F_GETFD), -1);
  auto tee = StderrTee::start(unused, collecting_sink());
  ASSERT_TRUE(tee.has_value()) << tee.error().message();
  write_fd(unused, "KESTRUM_NOWHERE x=1\nplain\n");
  tee->stop();
  EXPECT_EQ(queued(), (std::vector<std::string>{"KESTRUM_NOWHERE x=1"}));
  EXPECT_EQ(::fcntl(unused, F_GETFD), -1); // closed again, as it was
  EXPECT_EQ(read_file(real_path_), "");
}

// The tee and the diagnostic log together, as `serve` wires them, with capture on: the
// daily file gets only the event lines, each stamped with the local time; the real
// output gets every line.
TEST_F(StderrTeeTest, WithCaptureOnOnlyEventLinesReachTheDailyFileInLocalTime) {
  testing::ScopedTimeZone zone("JST-9"); // local time differs from UTC
  const std::filesystem::path logs = scratch_.path() / "logs";
  auto log = DiagnosticLog::start(logs);
  ASSERT_TRUE(log.has_value());
  const std::uint64_t before = unix_now();
  const std::uint64_t deadline = before + 3600;
  DiagnosticLog* writer = log->get();
  auto tee = StderrTee::start(
      fd_, [writer, deadline](std::optional<std::uint64_t> now, std::string_view text) {
        if (diagnostic_capture_on(deadline, now)) {
          (void)writer->send({now.value_or(0), std::string(text)});
        }
      });
  ASSERT_TRUE(tee.has_value());
  const std::string lines = "KESTRUM_ADMIN_LISTENING addr=127.0.0.1:8080\n"
                            "failed to start metric worker: metric database is busy\n"
                            "OPENNAP_SESSION_NOTE id=1\n"
                            "KESTRUM_MAIN_CHECKPOINT_DEGRADED stage=exit busy=1\n";
  write_fd(fd_, lines);
  tee->stop();
  ASSERT_TRUE((*log)->flush(5s));
  const std::uint64_t after = unix_now();

  EXPECT_EQ(read_file(real_path_), lines);

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string written = read_file(files[0]);
  const std::regex entry_form(
      "(\\d{4})-(\\d{2})-(\\d{2}) \\d{2}:\\d{2}:\\d{2} KESTRUM_ADMIN_LISTENING "
      "addr=127\\.0\\.0\\.1:8080\n\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "
      "KESTRUM_MAIN_CHECKPOINT_DEGRADED stage=exit busy=1\n");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(written, parts, entry_form)) << written;
  EXPECT_EQ(files[0].filename(),
            "diagnostic-" + parts[1].str() + parts[2].str() + parts[3].str() + ".log");
  // The stamp is the local time of a moment during the test.
  bool local_stamp = false;
  for (std::uint64_t t = before; t <= after; ++t) {
    local_stamp = local_stamp || written.starts_with(*format_local_timestamp(t) + " ");
  }
  EXPECT_TRUE(local_stamp) << written;
}

TEST_F(StderrTeeTest, WithCaptureOffNothingIsWritten) {
  const std::filesystem::path logs = scratch_.path() / "logs";
  auto log = DiagnosticLog::start(logs);
  ASSERT_TRUE(log.has_value());
  const std::uint64_t past = unix_now() - 1;
  DiagnosticLog* writer = log->get();
  auto tee = StderrTee::start(
      fd_, [writer, past](std::optional<std::uint64_t> now, std::string_view text) {
        if (diagnostic_capture_on(past, now)) {
          (void)writer->send({now.value_or(0), std::string(text)});
        }
      });
  ASSERT_TRUE(tee.has_value());
  write_fd(fd_, "KESTRUM_IGNORED x=1\n");
  tee->stop();
  ASSERT_TRUE((*log)->flush(5s));
  EXPECT_EQ(read_file(real_path_), "KESTRUM_IGNORED x=1\n");
  EXPECT_FALSE(std::filesystem::exists(logs));
}

} // namespace
} // namespace kestrum
