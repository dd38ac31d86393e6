// The share writer task on a real catalogue, run on a thread of its own: its start
// report, Shutdown and the shutdown flag, a round that fails on a real SQLite error, a
// stop that interrupts a statement, and a failure after the commit.

#include "shares/writer/share_writer.hpp"

#include <thread>
#include <vector>

#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "shares/runtime/share_submission.hpp"
#include "shares/search/share_search_query.hpp"

namespace kestrum::testing {
namespace {

using namespace share_command;
using Class = ShareStorageFailureClass;

// A writer over a fresh catalogue. Requests pushed before start() are all waiting when
// the writer takes its first one.
class ShareWriterHarness {
public:
  ShareWriterHarness() {
    // The health object is built over the storage's own health record and the watch, so a failure
    // recorded through either storage or writer can be read back from the harness.
    shared.health = std::make_shared<ShareWriterHealth>(storage.health(), watch);
    for (std::uint8_t n = 1; n <= 4; ++n) {
      (void)shared.sessions->register_session_entry(share_session(n));
    }
    auto [sender, receiver] = make_share_writer_queue();
    writer.emplace(std::move(sender));
    queue.emplace(std::move(receiver));
  }
  // The writer thread captures this, so the harness must stay at one address.
  ShareWriterHarness(const ShareWriterHarness&) = delete;
  ShareWriterHarness& operator=(const ShareWriterHarness&) = delete;
  ~ShareWriterHarness() {
    // Dropping the only sender comes before the join, because a writer still waiting for requests
    // ends once no sender is left. The join is skipped when start() was never called or join()
    // already ran; destroying a joinable std::thread would end the process.
    writer.reset();
    if (thread.joinable()) {
      thread.join();
    }
  }

  // The returned receiver yields no value if the writer drops the request without answering it,
  // which is how tests recognise unanswered requests.
  ShareWriterReplyReceiver push(ShareWriterCommand command) {
    auto [reply, receiver] = make_one_shot<ShareWriterReply>(io.get_executor());
    EXPECT_TRUE(writer->push(ShareWriterRequest{std::move(reply), std::move(command)}));
    return std::move(receiver);
  }

  // Starts the writer; the start report.
  ShareWriterStartReport start(std::function<void(ShareConnection&)> hook = {}) {
    auto [report, report_receiver] = make_one_shot<ShareWriterStartReport>(io.get_executor());
    ShareWriterParams params{storage,
                             shared,
                             nullptr,
                             kShareRoundBudget,
                             std::move(*queue),
                             std::move(report),
                             [] { return std::int64_t{1'700'000'000'000}; },
                             std::move(hook)};
    queue.reset();
    // The lambda is mutable so that params can be moved on into run_share_writer. The thread
    // writes outcome without a lock, so it may be read only after the join.
    thread = std::thread([this, params = std::move(params)]() mutable {
      outcome = run_share_writer(std::move(params));
    });
    return testing::run_coro(io, [&report_receiver]() { return report_receiver.wait(); }).value();
  }

  std::optional<ShareWriterReply> reply(ShareWriterReplyReceiver& receiver) {
    return testing::run_coro(io, [&receiver]() { return receiver.wait(); });
  }

  ShareWriterOutcome join() {
    thread.join();
    return outcome;
  }

  testing::ScratchDir dir;
  // Members are built in this order and destroyed in reverse: storage needs dir to exist, and it
  // is gone before dir is.
  ShareStorage storage = open_share_storage(dir.file("shares.sqlite")).value();
  std::shared_ptr<WatchValue<ShareStorageState>> watch =
      std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
  ShareWriterShared shared;
  std::optional<ShareWriterSender> writer;
  std::optional<ShareWriterReceiver> queue;
  boost::asio::io_context io;
  std::thread thread;
  ShareWriterOutcome outcome;
};

const ShareWriterReply kApplied{ShareWriterReply::Kind::Applied, {}};

TEST(ShareWriter, AShutdownIsAnsweredAfterEverythingQueuedBeforeIt) {
  ShareWriterHarness harness;
  const ShareOwnerKey owner = make_share_owner_key("kim");
  const SessionHandle a = share_session(1);
  std::vector<SpoolOperation> many;
  for (int i = 0; i < 1500; ++i) {
    many.push_back(share_add("f" + std::to_string(i), 1));
  }
  ASSERT_TRUE(std::holds_alternative<ShareWriterReady>(harness.start()));
  // Control requests go before publications, so the share is published first.
  auto published = harness.push(share_publish(owner, a, std::move(many)));
  auto counted = harness.push(AddCounts{{}, a, 1500, 1500});
  EXPECT_EQ(harness.reply(published), kApplied);
  EXPECT_EQ(harness.reply(counted), kApplied);

  // The 1500 rows are too many for one removal, so the work goes on after this request itself is
  // applied. The Shutdown answer below has to wait for those continuations and for the background
  // attach too.
  auto ended = harness.push(EndSession{owner, a}); // continues with two removal chunks
  auto attached = harness.push(RootUpdate{RootAttach{}, nullptr, share_session(2)});
  auto shutdown = harness.push(Shutdown{});
  auto late = harness.push(AddCounts{{}, share_session(2), 1, 1});
  for (auto* receiver : {&ended, &attached, &shutdown}) {
    EXPECT_EQ(harness.reply(*receiver), kApplied);
  }
  EXPECT_EQ(harness.join(), ShareWriterOutcome());
  // Read after the join, when the writer has given up its queue and with it the unanswered reply
  // sender.
  EXPECT_EQ(harness.reply(late), std::nullopt) << "pushed after the Shutdown: never taken";
  testing::ShareRowsView rows(harness.storage.path());
  EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM shares"), 0);
  // The counter rises by 2 for each of six pieces of work: publish, counts, end, attach and two
  // removal chunks, making 12. Shutdown and the late request add nothing.
  EXPECT_EQ(harness.shared.mutations->load(), 2U * 6U) << "four requests and two continuations";
  // The rows view is still open here but is not counted, as it was opened from the path and not
  // through the storage.
  EXPECT_EQ(harness.storage.open_connections(), 0U);
  EXPECT_FALSE(harness.writer->is_open());
}

// The first rounds have others waiting behind them and may leave their rows out of the
// word index; once the last answer is in, every row is searchable and indexed.
TEST(ShareWriter, EveryRowIsSearchableOnceTheQueueRunsDry) {
  ShareWriterHarness harness;
  const ShareOwnerKey owner = make_share_owner_key("kim");
  std::vector<ShareWriterReplyReceiver> replies;
  for (std::uint8_t n = 1; n <= 4; ++n) {
    std::vector<SpoolOperation> files;
    for (int i = 0; i < 1200; ++i) {
      files.push_back(share_add("kim song " + std::to_string(n) + "-" + std::to_string(i), 1));
    }
    // All four publications are queued before start(), so the writer has a backlog from its first
    // round on.
    replies.push_back(harness.push(share_publish(owner, share_session(n), std::move(files))));
  }
  ASSERT_TRUE(std::holds_alternative<ShareWriterReady>(harness.start()));
  for (ShareWriterReplyReceiver& reply : replies) {
    EXPECT_EQ(harness.reply(reply), kApplied);
  }
  testing::ShareRowsView rows(harness.storage.path());
  EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM share_index_backlog"), 0);
  EXPECT_EQ(harness.storage.share_watermark().value(), 4 * 1200);
  const std::vector<protocol::SearchClause> search = {
      {.kind = protocol::SearchClauseKind::FilenameContains, .text = "song"}};
  // The range ends at the watermark of 4800 and the limit of 10,000 lies above it, so neither can
  // hide a missing row.
  const auto found = build_share_search_query(harness.storage, "me", search, 0, 4 * 1200, 10'000);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->rows.size(), 4U * 1200U);
}

TEST(ShareWriter, TheShutdownFlagEndsItWithRequestsUnanswered) {
  ShareWriterHarness harness;
  auto waiting = harness.push(AddCounts{{}, share_session(1), 1, 1});
  // Set before the start, so the writer still reports Ready but takes no request. Unlike the
  // Shutdown command, the flag leaves queued work undone, yet the outcome is a success and health
  // stays untouched.
  harness.shared.shutdown->store(true);
  ASSERT_TRUE(std::holds_alternative<ShareWriterReady>(harness.start()));
  EXPECT_EQ(harness.join(), ShareWriterOutcome());
  EXPECT_EQ(harness.reply(waiting), std::nullopt);
  EXPECT_EQ(harness.shared.health->class_byte(), kShareHealthyClass);
}

TEST(ShareWriter, EverySenderGoneEndsIt) {
  ShareWriterHarness harness;
  ASSERT_TRUE(std::holds_alternative<ShareWriterReady>(harness.start()));
  harness.writer.reset();
  EXPECT_EQ(harness.join(), ShareWriterOutcome());
}

TEST(ShareWriter, ARoundFailingOnSqliteEndsTheWriter) {
  struct SqliteFailure {
    const char* what;
    const char* pragma;
    Class failure_class;
  };
  // SQLite does not lower max_page_count below the current size, so a limit of 1 freezes the file
  // as it is. The 400 names of over 200 bytes each, more than 80,000 bytes in all, then cannot
  // fit. query_only makes the first write fail instead.
  const SqliteFailure cases[] = {
      {"a full database", "PRAGMA max_page_count=1", Class::SqliteFull},
      {"a read-only database", "PRAGMA query_only=1", Class::Io},
  };
  for (const SqliteFailure& c : cases) {
    SCOPED_TRACE(c.what);
    ShareWriterHarness harness;
    const ShareOwnerKey owner = make_share_owner_key("lee");
    // Two sessions' chunks make one round.
    // Enough rows that the catalogue must grow.
    auto entries = [](char letter) {
      std::vector<SpoolOperation> out;
      for (int i = 0; i < 200; ++i) {
        out.push_back(share_add(std::string(200, letter) + std::to_string(i), 1));
      }
      return out;
    };
    auto first = harness.push(share_publish(owner, share_session(1), entries('a')));
    auto second = harness.push(share_publish(owner, share_session(2), entries('b')));
    const std::string pragma = c.pragma;
    ASSERT_TRUE(std::holds_alternative<ShareWriterReady>(harness.start(
        [pragma](ShareConnection& writer) { ASSERT_TRUE(writer.connection().exec(pragma)); })));
    const auto failed = harness.reply(first);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, ShareWriterReply::Kind::Failed);
    EXPECT_EQ(failed->failure.failure_class, c.failure_class) << failed->failure.step;
    EXPECT_EQ(harness.reply(second), failed) << "one class and id for the whole round";

    const ShareWriterOutcome ended = harness.join();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), ShareError(failed->failure));
    EXPECT_EQ(harness.watch->get(), ShareStorageState(c.failure_class));
    // The next checked submission fails before anything is queued.
    auto refused =
        check_share_submission(*harness.shared.health, *harness.shared.sessions, share_session(1));
    // Session 1 is registered, so the refusal comes from the recorded health class alone.
    ASSERT_FALSE(refused);
    EXPECT_EQ(share_error_id(refused.error()), share_storage_error_id(c.failure_class));
    EXPECT_FALSE(harness.writer->push(ShareWriterRequest{std::nullopt, AddCounts{}}));
  }
}

TEST(ShareWriter, AStopThatInterruptsAStatementEndsItWithoutMarkingHealth) {
  ShareWriterHarness harness;
  auto interrupted = harness.push(share_publish(make_share_owner_key("max"), share_session(1),
                                                {share_add("a", 1), share_add("b", 2)}));
  // Stands for the stop: the shutdown flag, then an interrupt of the running statement.
  std::atomic<bool>* shutdown = harness.shared.shutdown.get();
  ASSERT_TRUE(
      std::holds_alternative<ShareWriterReady>(harness.start([shutdown](ShareConnection& writer) {
        sqlite3* db = writer.connection().native_handle();
        // With a step of 1 the handler runs at about every virtual machine instruction, so the
        // first statement after the hook is hit. A lambda passed to SQLite cannot capture, so the
        // flag travels as the void pointer.
        sqlite3_progress_handler(
            db, 1,
            [](void* flag) {
              // The flag goes up before the interrupt, so it already reads true when the writer
              // sees the statement fail and has to tell a stop from a storage error.
              static_cast<std::atomic<bool>*>(flag)->store(true);
              return 1; // interrupts the statement
            },
            shutdown);
      })));
  EXPECT_EQ(harness.join(), ShareWriterOutcome());
  EXPECT_EQ(harness.reply(interrupted), std::nullopt);
  EXPECT_EQ(harness.shared.health->class_byte(), kShareHealthyClass);
  EXPECT_EQ(harness.watch->get(), std::nullopt);
  EXPECT_EQ(harness.shared.mutations->load(), 0U) << "restored after the rollback";
}

TEST(ShareWriter, ALostPreviewCountAfterTheCommitKeepsTheData) {
  ShareWriterHarness harness;
  auto counted = harness.push(AddCounts{{}, share_session(1), 3, 30});
  SharePreviewRowCounter* preview = harness.shared.preview.get();
  ASSERT_TRUE(
      std::holds_alternative<ShareWriterReady>(harness.start([preview](ShareConnection& writer) {
        // SQLite calls this just before the commit takes effect, and returning 0 lets it go ahead.
        // The extra 1000 therefore spoils the preview count while the data is still written.
        sqlite3_commit_hook(
            writer.connection().native_handle(),
            [](void* counter) {
              static_cast<SharePreviewRowCounter*>(counter)->visible_files += 1000;
              return 0;
            },
            preview);
      })));
  const ShareWriterReply expected{ShareWriterReply::Kind::Failed,
                                  {"publish-committed-observability", Class::Commit}};
  EXPECT_EQ(harness.reply(counted), expected);
  // The writer ends with an error even though its commit stands: the counter moved by 2 and the
  // row holds 3 files, so a Failed reply does not prove that nothing was stored.
  EXPECT_FALSE(harness.join());
  EXPECT_EQ(harness.shared.health->class_byte(), 3U);
  EXPECT_EQ(harness.shared.mutations->load(), 2U) << "the commit was published";
  testing::ShareRowsView rows(harness.storage.path());
  EXPECT_EQ(rows.integer("SELECT files FROM share_counts"), 3);
}

TEST(ShareWriter, AWriterThatCannotOpenReportsItsStep) {
  ShareWriterHarness harness;
  // Recorded before the start, so the writer stops at its health check and sends a step failure in
  // place of Ready. The same record backs the shared health, hence the class byte below.
  harness.storage.health()->record(Class::Integrity);
  const ShareWriterStartReport report = harness.start();
  ASSERT_TRUE(std::holds_alternative<ShareStepFailure>(report));
  EXPECT_EQ(std::get<ShareStepFailure>(report),
            (ShareStepFailure{"ensure-share-storage-healthy", Class::Integrity}));
  EXPECT_FALSE(harness.join());
  EXPECT_EQ(harness.shared.health->class_byte(), 6U);
}

} // namespace
} // namespace kestrum::testing
