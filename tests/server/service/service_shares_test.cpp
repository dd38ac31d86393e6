// The share storage phase of the service start: the share runtime over the catalogue with
// its fixed values and the caps of the settings, the statistics provider in the registry;
// each way the storage fails to come up, with its two lines, its operation event and a
// service without shares;
// and the block list switched by the settings, or empty with a line when it cannot load.

#include "service/service_shares.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/service/running_share_catalogue.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "shares/runtime/share_session_cleanup.hpp"

namespace kestrum {
namespace {

// Runs start_service_shares on the fixture's io_context and checks what it returns together with
// what it writes as diagnostic lines. Each test takes its values from inputs(), spoils or replaces
// the ones its case needs, and moves them into the start. The sink gathers the lines from
// whichever thread writes them, so lines is touched under lines_mutex, and lines_of picks them out
// by their beginning. A start that succeeds leaves a running writer, which the test has to shut
// down while the io_context still runs.
class ServiceSharesTest : public ::testing::Test {
protected:
  ServiceShareInputs inputs() {
    ServiceShareInputs made;
    made.executor = io.get_executor();
    made.pool = &pool;
    // The table test calls inputs() once per outcome on the same root; create_directories accepts
    // a directory that already exists.
    std::filesystem::create_directories(root.file("run"));
    made.database_path = root.file("run") / "shares.sqlite";
    made.sessions = registry.registry;
    // Two different values, so that swapped caps would show: 5 is read back as per_user_cap and
    // 100 as server_total_cap.
    made.caps = ShareCaps{5, 100};
    made.database = db.database();
    return made;
  }

  // The lines of `event`; the sweep of earlier runs' directories writes from its thread.
  std::vector<std::string> lines_of(std::string_view event) {
    const std::lock_guard lock(lines_mutex);
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      // A prefix match, so "KESTRUM_SHARE_" finds both the runtime and the storage lines.
      if (line.starts_with(event)) {
        found.push_back(line);
      }
    }
    return found;
  }

  // The mutex and the lines are declared before the sink that uses them, so they are destroyed
  // after it.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink{[this](std::string_view line) {
    const std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  }};
  testing::AccountDatabase db;
  testing::ScratchDir root;
  RegistryHarness registry;
  boost::asio::io_context io;
  // Ends before the io_context: a writer still ending on the pool holds a work guard of it.
  BlockingPool pool{2};
};

TEST_F(ServiceSharesTest, TheRuntimeStartsOverTheCatalogueWithItsValuesAndProviders) {
  ServiceShareInputs start = inputs();
  start.filename_blocklist_enabled = false;
  const ServiceShares shares = testing::run_coro(io, [&]() -> boost::asio::awaitable<ServiceShares> {
    ServiceShares started = co_await start_service_shares(std::move(start));
    if (started.catalogue) {
      // Joins the writer and closes the storage inside the coroutine that started them. The
      // returned shares keep their pointers, so the checks below still reach the objects after the
      // storage is closed.
      co_await testing::shut_down_test_share_catalogue(started.catalogue, pool);
    }
    co_return started;
  });
  ASSERT_NE(shares.catalogue, nullptr);
  ASSERT_NE(shares.services, nullptr);
  EXPECT_EQ(shares.services->flush_delay, std::chrono::seconds(10));
  EXPECT_EQ(shares.services->hold.seconds, 3600u);
  EXPECT_EQ(shares.services->chunk_size, 250u);
  EXPECT_EQ(shares.services->runtime.caps.read().per_user_cap, std::optional<std::uint64_t>(5));
  EXPECT_EQ(shares.services->runtime.caps.read().server_total_cap,
            std::optional<std::uint64_t>(100));
  // The statistics provider is the registry's share count source already.
  EXPECT_FALSE(registry.reg().install_share_count_source(nullptr));
  // So is the share session cleanup its removal hook, which the runtime carries.
  ASSERT_NE(shares.services->cleanup, nullptr);
  EXPECT_FALSE(registry.reg().set_removal_hook(shares.services->cleanup));
  ASSERT_NE(shares.filename_blocklist, nullptr);
  EXPECT_FALSE(shares.filename_blocklist->enabled());
  ASSERT_NE(shares.settings_sink, nullptr);

  // The change goes in through the sink and is read from the objects the start returned: the
  // per-user cap goes from 5 to 7 and the block list from off to on.
  OpenNapRuntimeSettings settings;
  settings.share_per_user_cap = 7;
  settings.filename_blocklist_enabled = true;
  shares.settings_sink->settings_changed(OpenNapSettings{.runtime = settings});
  EXPECT_EQ(shares.services->runtime.caps.read().per_user_cap, std::optional<std::uint64_t>(7));
  EXPECT_TRUE(shares.filename_blocklist->enabled());
  EXPECT_FALSE(shares.failure);
  EXPECT_TRUE(lines_of("KESTRUM_SHARE_").empty());
  EXPECT_TRUE(lines_of("KESTRUM_FILENAME_BLOCKLIST").empty());
}

TEST_F(ServiceSharesTest, AShareStorageThatDoesNotComeUpLeavesTheServiceWithoutSharesAndSaysSoOnce) {
  // Builds a writer body that sends one start report and then ends with WriterTaskFailed. The
  // expected ids of these cases come from the report, not from that ending: the Io report gives
  // share-storage-io. The report is captured by value because the body runs after this call has
  // returned.
  const auto report = [](ShareWriterStartReport sent) {
    return ShareWriterBody([sent](ShareWriterParams params) -> ShareWriterOutcome {
      (void)params.report->send(ShareWriterStartReport(sent));
      return std::unexpected(ShareError(ShareError::Kind::WriterTaskFailed));
    });
  };
  // With directory false the database path is replaced by an error; id is the error id expected in
  // the failure, in both lines and in the event.
  struct Outcome {
    const char* what;
    bool directory;
    ShareWriterBody writer;
    const char* id;
  };
  const Outcome outcomes[] = {
      {"no share temp directory", false, {}, "share-temp-io"},
      {"a writer that ends before its report", true,
       [](ShareWriterParams) -> ShareWriterOutcome {
         return std::unexpected(ShareError(ShareError::Kind::WriterTaskFailed));
       },
       "share-writer-task-failed"},
      {"a writer that reports storage kind 1", true,
       report(ShareStepFailure{"open-writer", ShareStorageFailureClass::Io}), "share-storage-io"},
      {"a writer that finds its session stale", true, report(ShareWriterStaleSession{}),
       "share-session-stale"},
  };
  for (const Outcome& outcome : outcomes) {
    SCOPED_TRACE(outcome.what);
    {
      const std::lock_guard lock(lines_mutex);
      // Emptied for each outcome, since the check below compares the whole list of share lines.
      lines.clear();
    }
    ServiceShareInputs start = inputs();
    if (!outcome.directory) {
      // The path input holds either a path or the error that prevented one, so this case fails
      // without touching the file system.
      start.database_path = std::unexpected(ShareError::temp_io(
          "create-share-temp-root", std::make_error_code(std::errc::not_a_directory)));
    }
    start.writer_body = outcome.writer;
    std::vector<std::string> recorded; // the error ids of system.share_storage_failed
    // Keeps only the storage failure events; other kinds are accepted and ignored.
    start.operation_events = [&recorded](OperationEventKind kind) {
      if (const auto* failed = std::get_if<SystemShareStorageFailed>(&kind)) {
        recorded.push_back(failed->error_id);
      }
      return true;
    };
    const ServiceShares shares =
        testing::run_coro(io, [&]() { return start_service_shares(std::move(start)); });
    ASSERT_TRUE(shares.failure);
    EXPECT_EQ(share_error_id(*shares.failure), outcome.id);
    EXPECT_EQ(shares.catalogue, nullptr);
    EXPECT_EQ(shares.services, nullptr);
    EXPECT_NE(shares.filename_blocklist, nullptr) << "the block list does not need the catalogue";
    EXPECT_NE(shares.settings_sink, nullptr);
    const std::string id(outcome.id);
    // Exact equality fixes the number and the order of the lines: the degraded runtime first, then
    // the storage failure, both with the same id.
    EXPECT_EQ(lines_of("KESTRUM_SHARE_"),
              (std::vector<std::string>{
                  "KESTRUM_SHARE_RUNTIME_DEGRADED error_id=" + id + "\n",
                  "KESTRUM_SHARE_STORAGE_FAILED error_id=" + id + " logins=without-shares\n"}));
    EXPECT_EQ(recorded, std::vector<std::string>{id});
  }
}

TEST_F(ServiceSharesTest, ABlockListThatCannotLoadIsEmptyWithALine) {
  // Dropped before the start, so that loading the rules fails.
  ASSERT_TRUE(db.connection().exec("DROP TABLE filename_block_rules"));
  ServiceShareInputs start = inputs();
  start.pool = nullptr; // and no catalogue
  const ServiceShares shares = testing::run_coro(io, [&]() { return start_service_shares(std::move(start)); });
  EXPECT_EQ(shares.services, nullptr);
  ASSERT_NE(shares.filename_blocklist, nullptr);
  EXPECT_TRUE(shares.filename_blocklist->snapshot()->rules.empty());
  // The switch does not depend on the load: inputs() leaves it at its default, and the list stays
  // enabled with no rules.
  EXPECT_TRUE(shares.filename_blocklist->enabled());
  // The prefix stops before the database's own error text, which the test leaves open.
  EXPECT_EQ(lines_of("KESTRUM_FILENAME_BLOCKLIST_DEGRADED load error=filename block list "
                     "storage failed: ")
                .size(),
            1u);
}

} // namespace
} // namespace kestrum
