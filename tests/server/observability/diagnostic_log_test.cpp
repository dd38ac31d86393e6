#include "observability/diagnostic_log.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/file_contents.hpp"
#include "server/support/scoped_time_zone.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

using testing::read_file;

std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct TimestampCase {
  const char* zone;
  std::uint64_t seconds;
  std::optional<std::string> local;
};

TEST(DiagnosticLogTest, LocalTimestampsFollowTheZoneAndStopBeforeTheYear10000) {
  const std::vector<TimestampCase> cases{
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"JST-9", 0, "1970-01-01 09:00:00"},
      {"EST5", 0, "1969-12-31 19:00:00"},
      {"UTC0", 1709210096, "2024-02-29 12:34:56"},
      {"JST-9", 1793804399, "2026-11-04 23:59:59"},
      {"JST-9", 1793804400, "2026-11-05 00:00:00"},
      {"UTC0", 253402300799, "9999-12-31 23:59:59"},
      {"UTC0", 253402300800, std::nullopt},
      {"JST-9", 18446744073709551615u, std::nullopt},
  };
  for (const TimestampCase& c : cases) {
    testing::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(format_local_timestamp(c.seconds), c.local) << c.zone << " " << c.seconds;
  }
  testing::ScopedTimeZone zone("JST-9");
  EXPECT_EQ(format_utc_log_timestamp(1793804400), "2026-11-04 15:00:00");
  EXPECT_EQ(format_utc_log_timestamp(253402300800), std::nullopt);
}

TEST(DiagnosticLogTest, RecognisesOnlyItsOwnFileNames) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"diagnostic-20261105.log", true},
      {"diagnostic-00000000.log", true},
      {"diagnostic-2026110.log", false},   // 7 digits, 22 bytes
      {"diagnostic-2026110a.log", false},  // a letter among the digits
      {"diagnostic-202611055.log", false}, // 9 digits
      {"diagnostic-20261105.txt", false},
      {"Diagnostic-20261105.log", false},
      {"channel-20261105.log", false},
      {"diagnostic-2026\xef\xbc\x91"
       "105.log",
       false}, // a full-width digit
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_diagnostic_log_file_name(name), expected) << name;
  }
}

TEST(DiagnosticLogTest, CaptureIsOnOnlyBeforeANonZeroDeadline) {
  EXPECT_FALSE(diagnostic_capture_on(0, 100));
  EXPECT_FALSE(diagnostic_capture_on(0, std::nullopt));
  EXPECT_TRUE(diagnostic_capture_on(101, 100));
  EXPECT_FALSE(diagnostic_capture_on(100, 100)); // the deadline itself is past
  EXPECT_FALSE(diagnostic_capture_on(99, 100));
  EXPECT_TRUE(diagnostic_capture_on(1, std::nullopt)); // an unknown clock counts as 0
}

TEST(DiagnosticLogTest, SessionSummaryLineWritesHyphensForWhatIsUnknown) {
  ConnectionDiagnostic full;
  full.user = "alice";
  full.ip = "192.0.2.10";
  full.peer_port = 50123;
  full.local_port = 8888;
  full.connected_seconds = 61;
  full.last_received_message_type = 2;
  full.last_received_ago_ms = 15;
  full.last_sent_message_type = 3;
  full.last_sent_ago_ms = 20;
  full.last_sent_payload_bytes = 512;
  full.last_pong_ago_ms = 30000;
  full.end = "peer-closed";
  EXPECT_EQ(format_connection_diagnostic(full),
            "KESTRUM_SESSION_END user=alice ip=192.0.2.10 peer_port=50123 local_port=8888 "
            "connected_seconds=61 last_received_message_type=2 last_received_ago_ms=15 "
            "last_sent_message_type=3 last_sent_ago_ms=20 last_sent_payload_bytes=512 "
            "last_pong_ago_ms=30000 end=peer-closed");

  ConnectionDiagnostic unknown;
  unknown.peer_port = 4000;
  unknown.end = "replaced";
  unknown.new_peer_port = 4001;
  unknown.new_local_port = 8888;
  EXPECT_EQ(format_connection_diagnostic(unknown),
            "KESTRUM_SESSION_END user=- ip=- peer_port=4000 local_port=- connected_seconds=- "
            "last_received_message_type=- last_received_ago_ms=- last_sent_message_type=- "
            "last_sent_ago_ms=- last_sent_payload_bytes=- last_pong_ago_ms=- new_peer_port=4001 "
            "new_local_port=8888 end=replaced");

  // A name can never split the log file's line.
  ConnectionDiagnostic forged;
  forged.user = "bob\nKESTRUM_FAKE";
  forged.end = "x";
  EXPECT_NE(format_connection_diagnostic(forged).find("user=bob\\x0aKESTRUM_FAKE "),
            std::string::npos);
}

TEST(DiagnosticLogTest, LinesEitherSideOfLocalMidnightGoToTwoFiles) {
  testing::ScratchDir scratch;
  testing::ScopedTimeZone zone("JST-9");
  const std::filesystem::path logs = scratch.path() / "logs";
  {
    DiagnosticLogFile file(logs); // creates the folder with its parents
    file.append({1793804399, "KESTRUM_A one=1"});
    file.append({1793804400, "KESTRUM_B two=2"});
    file.append({1793804401, "KESTRUM_C three=3"});
  }
  EXPECT_EQ(file_names(logs),
            (std::vector<std::string>{"diagnostic-20261104.log", "diagnostic-20261105.log"}));
  EXPECT_EQ(read_file(logs / "diagnostic-20261104.log"), "2026-11-04 23:59:59 KESTRUM_A one=1\n");
  EXPECT_EQ(read_file(logs / "diagnostic-20261105.log"),
            "2026-11-05 00:00:00 KESTRUM_B two=2\n2026-11-05 00:00:01 KESTRUM_C three=3\n");

  // A later run appends to the day's file.
  DiagnosticLogFile again(logs);
  again.append({1793804402, "KESTRUM_D"});
  EXPECT_EQ(read_file(logs / "diagnostic-20261105.log"),
            "2026-11-05 00:00:00 KESTRUM_B two=2\n2026-11-05 00:00:01 KESTRUM_C three=3\n"
            "2026-11-05 00:00:02 KESTRUM_D\n");
}

TEST(DiagnosticLogTest, TimesBeyondTheYear9999AreWrittenAsSeconds) {
  testing::ScratchDir scratch;
  DiagnosticLogFile file(scratch.path());
  file.append({253402300800, "KESTRUM_FAR"});
  // The day key is the digits among the first 10 characters.
  EXPECT_EQ(read_file(scratch.path() / "diagnostic-2534023008.log"), "253402300800 KESTRUM_FAR\n");
}

TEST(DiagnosticLogTest, LinesAreLostUntilTheFolderCanBeMade) {
  testing::ScratchDir scratch;
  testing::ScopedTimeZone zone("UTC0");
  const std::filesystem::path logs = scratch.path() / "logs";
  std::ofstream(logs) << "a file in the way";
  DiagnosticLogFile file(logs);
  file.append({1709210096, "KESTRUM_LOST"});
  std::filesystem::remove(logs);
  file.append({1709210097, "KESTRUM_KEPT"});
  EXPECT_EQ(read_file(logs / "diagnostic-20240229.log"), "2024-02-29 12:34:57 KESTRUM_KEPT\n");
}

TEST(DiagnosticLogTest, WriterThreadWritesQueuedLinesInOrderAndFlushWaitsForThem) {
  testing::ScratchDir scratch;
  testing::ScopedTimeZone zone("UTC0");
  auto log = DiagnosticLog::start(scratch.path());
  ASSERT_TRUE(log.has_value());
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE((*log)->send({1709210096, "KESTRUM_N i=" + std::to_string(i)}));
    expected += "2024-02-29 12:34:56 KESTRUM_N i=" + std::to_string(i) + "\n";
  }
  ASSERT_TRUE((*log)->flush(5s));
  EXPECT_EQ(read_file(scratch.path() / "diagnostic-20240229.log"), expected);

  // Ending the log writes what is still queued.
  ASSERT_TRUE((*log)->send({1709210096, "KESTRUM_LAST"}));
  log->reset();
  expected += "2024-02-29 12:34:56 KESTRUM_LAST\n";
  EXPECT_EQ(read_file(scratch.path() / "diagnostic-20240229.log"), expected);
}

// Starting the process's log touches process-wide state, so it runs in a child.
[[noreturn]] void start_without_settings(const std::filesystem::path& folder) {
  auto db = Database::open(folder / "main.sqlite");
  if (!db) {
    std::_Exit(2);
  }
  auto connection = db->open_connection();
  if (!connection ||
      !execute(*connection, "DELETE FROM app_settings WHERE section = 'log_output'")) {
    std::_Exit(3);
  }
  set_diagnostic_capture_deadline(42);
  start_diagnostic_log(folder / "logs", *db);
  // The writer runs; the deadline is left as it was.
  std::_Exit(diagnostic_log_started() && diagnostic_capture_deadline() == 42 ? 0 : 1);
}

TEST(DiagnosticLogDeathTest, UnreadableSettingsAreReportedAndTheWriterStillStarts) {
  testing::ScratchDir scratch;
  EXPECT_EXIT(start_without_settings(scratch.path()), ::testing::ExitedWithCode(0),
              "^KESTRUM_DIAGNOSTIC_LOG_DEGRADED stage=load-settings error=log output settings are "
              "not initialized\n$");
}

} // namespace
} // namespace kestrum
