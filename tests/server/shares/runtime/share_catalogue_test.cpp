// The share catalogue of a service: started on a blocking-work pool and taken down in
// order, a catalogue name refused before anything is opened, and the line of a writer
// that failed.

#include "shares/runtime/share_catalogue.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/shares/share_catalogue_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "shares/runtime/share_submission.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using testing::share_session;

class ShareCatalogueStart : public ::testing::Test {
protected:
  // The directory is made ahead of the start and left empty, which lets the refusal test check
  // that nothing was created in it.
  ShareCatalogueStart() { std::filesystem::create_directory(dir.file("generation")); }

  // Takes an expected, as the inputs do, so a plain path converts to the success case. The pool is
  // passed as a bare pointer and has to outlive the catalogue's writer.
  ShareCatalogueInputs inputs(std::expected<std::filesystem::path, ShareError> path) {
    ShareCatalogueInputs made;
    made.executor = io.get_executor();
    made.pool = &pool;
    made.database_path = std::move(path);
    made.health_watch = watch;
    return made;
  }

  std::filesystem::path database() { return dir.file("generation") / "shares.sqlite"; }

  // The catalogue `given` starts, or null (and a failure) when it does not start.
  asio::awaitable<std::shared_ptr<ShareCatalogue>>
  started_catalogue(ShareCatalogueInputs given) {
    auto started = co_await start_share_catalogue(std::move(given));
    // There are two ways not to have a catalogue: an error, or a success that holds a null
    // pointer. Callers get null for both and return early, since the failure is already recorded.
    if (!started || !*started) {
      ADD_FAILURE() << "the catalogue did not start";
      co_return nullptr;
    }
    co_return *started;
  }

  testing::ScratchDir dir;
  asio::io_context io;
  // Ends before the io_context: pool work holds work guards of it.
  BlockingPool pool{2};
  // Empty means that no storage failure has been published. The tests read it after the run to see
  // whether the writer reported one.
  std::shared_ptr<WatchValue<ShareStorageState>> watch =
      std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
  std::vector<std::string> lines;
  // Declared after `lines`, so the sink is removed before the vector it writes to is destroyed.
  ScopedDiagnosticSink capture{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(ShareCatalogueStart, RunsTheWriterUntilTheShutdownClosesTheCatalogue) {
  const SessionHandle session = share_session(1);
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    const std::shared_ptr<ShareCatalogue> catalogue =
        co_await started_catalogue(inputs(database()));
    if (!catalogue) {
      co_return;
    }
    EXPECT_TRUE(catalogue->shared.sessions->register_session_entry(session));
    auto [reply, receiver] = make_one_shot<ShareWriterReply>(io.get_executor());
    EXPECT_TRUE(catalogue->writer.push(
        ShareWriterRequest{std::move(reply), share_command::AddCounts{{}, session, 2, 20}}));
    // Waiting for the answer here proves that the writer was running and applied the command
    // before the shutdown begins.
    const auto applied = co_await await_writer_reply(std::move(receiver));
    EXPECT_TRUE(applied);

    // An empty optional means the writer ended without a failure within the ten seconds.
    const std::optional<ShareError> failure =
        co_await join_share_writer(catalogue, std::chrono::seconds(10));
    EXPECT_EQ(failure, std::nullopt);
    // The writer is joined before the storage is closed, so nothing is using a connection by then.
    // The lambda closes through a copy, yet the catalogue's own `storage` shows the effect below,
    // because copies share one state. Closing runs on the pool as blocking work.
    auto close = [storage = catalogue->storage] { storage.close(); };
    co_await pool.run(std::move(close));
    EXPECT_EQ(catalogue->storage.open_connections(), 0U);
    // A closed storage answers a late reader with an error of its own kind instead of opening the
    // database again.
    auto closed = catalogue->storage.reader();
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error(), ShareError(ShareError::Kind::StorageClosed));
    }
  });
  // The streamed `lines.front()` is evaluated only when the check fails, that is, when there is a
  // line to show.
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(watch->get(), std::nullopt);
}

TEST_F(ShareCatalogueStart, TheJoinLetsTheWriterApplyWhatTheSessionsQueuedBeforeItEnds) {
  // A hundred sessions end as the listeners drain; nobody awaits their answers before the
  // writer is joined.
  constexpr int kSessions = 100;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    const std::shared_ptr<ShareCatalogue> catalogue =
        co_await started_catalogue(inputs(database()));
    if (!catalogue) {
      co_return;
    }
    // The receivers are kept so that the answers can be collected after the writer has ended.
    std::vector<ShareWriterReplyReceiver> answers;
    for (int i = 1; i <= kSessions; ++i) {
      const SessionHandle session = share_session(static_cast<std::uint64_t>(i));
      EXPECT_TRUE(catalogue->shared.sessions->register_session_entry(session));
      auto [reply, receiver] = make_one_shot<ShareWriterReply>(io.get_executor());
      EXPECT_TRUE(catalogue->writer.push(
          ShareWriterRequest{std::move(reply), share_command::AddCounts{{}, session, 3, 30}}));
      answers.push_back(std::move(receiver));
    }
    // The join must drain the queue before it stops the writer. If it raised the shutdown flag
    // first, commands still waiting could go unanswered or fail, and the count below would fall
    // short of 100.
    EXPECT_EQ(co_await join_share_writer(catalogue, std::chrono::seconds(10)), std::nullopt);
    int applied = 0;
    for (ShareWriterReplyReceiver& answer : answers) {
      applied += (co_await await_writer_reply(std::move(answer))).has_value() ? 1 : 0;
    }
    EXPECT_EQ(applied, kSessions);
    auto close = [storage = catalogue->storage] { storage.close(); };
    co_await pool.run(std::move(close));
  });
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(ShareCatalogueStart, AWriterStillBusyAtTheDrainLimitIsStoppedAtOnce) {
  // A writer whose work never ends: only the shutdown flag ends it.
  ShareCatalogueInputs busy = inputs(database());
  // Replaces the real writer. It reports itself ready first, so that the start can complete, and
  // then reads no requests, so draining can never finish.
  busy.writer_body = [](ShareWriterParams params) -> ShareWriterOutcome {
    (void)params.report->send(ShareWriterStartReport(ShareWriterReady{}));
    while (!params.shared.shutdown->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    const std::shared_ptr<ShareCatalogue> catalogue =
        co_await started_catalogue(std::move(busy));
    if (!catalogue) {
      co_return;
    }
    const auto asked = std::chrono::steady_clock::now();
    // After 50 milliseconds the join gives up on draining and raises the shutdown flag, which the
    // body polls every millisecond. Being stopped this way is not a failure of the writer, hence
    // the empty answer.
    EXPECT_EQ(co_await join_share_writer(catalogue, std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_TRUE(catalogue->shared.shutdown->load());
    // The bound is generous for slow machines, but a join that waited for the writer without
    // raising the flag would never get here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  });
}

TEST_F(ShareCatalogueStart, ACatalogueNotNamedSharesSqliteIsRefusedBeforeAnythingIsOpened) {
  // Same directory as a valid catalogue, so the file name is the only thing that can be objected
  // to.
  const std::filesystem::path other = dir.file("generation") / "other.sqlite";
  auto started = testing::run_coro(io, [&]() { return start_share_catalogue(inputs(other)); });
  ASSERT_FALSE(started);
  EXPECT_EQ(share_error_id(started.error()), "share-storage-schema");
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("generation"))) << "nothing was created";
  EXPECT_TRUE(lines.empty()) << "the service start reports it";
}

TEST_F(ShareCatalogueStart, TheJoinAnswersTheFailureTheWriterEndedWith) {
  const SessionHandle session = share_session(1);
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    // Puts the catalogue together by hand, because the test needs to reach the writer's connection
    // through `start_share_writer`.
    ShareStorage storage = open_share_storage(database()).value();
    // With `query_only` set, SQLite refuses writes on this connection. The database is already
    // open at this point, so the writer starts normally and fails at its first change.
    auto read_only = [](ShareConnection& writer) {
      (void)writer.connection().exec("PRAGMA query_only=1");
    };
    auto started = co_await start_share_writer(io.get_executor(), pool, storage, watch, nullptr,
                                               unix_millis_now, read_only);
    EXPECT_TRUE(started);
    if (!started) {
      co_return;
    }
    // The members are filled by position, so this list has to follow the order in which
    // ShareCatalogue declares them.
    auto catalogue = std::make_shared<ShareCatalogue>(ShareCatalogue{
        storage, started->writer, started->shared, started->interrupt, started->writer_task});
    EXPECT_TRUE(catalogue->shared.sessions->register_session_entry(session));
    auto [reply, receiver] = make_one_shot<ShareWriterReply>(io.get_executor());
    EXPECT_TRUE(catalogue->writer.push(
        ShareWriterRequest{std::move(reply), share_command::AddCounts{{}, session, 1, 1}}));
    // The command that met the failure is answered with an error rather than left waiting.
    const auto failed = co_await await_writer_reply(std::move(receiver));
    EXPECT_FALSE(failed);
    // The join returns the error the writer ended with, even though the writer stopped before any
    // shutdown was asked for.
    const std::optional<ShareError> failure =
        co_await join_share_writer(catalogue, std::chrono::seconds(10));
    EXPECT_TRUE(failure);
    if (failure) {
      EXPECT_EQ(share_error_id(*failure), "share-storage-io");
    }
  });
  // The failure also reaches the watch, where it appears as a failure class and not as the full
  // error.
  EXPECT_EQ(watch->get(), ShareStorageState(ShareStorageFailureClass::Io));
}

} // namespace
} // namespace kestrum
