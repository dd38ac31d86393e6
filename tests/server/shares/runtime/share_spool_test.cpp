// A session's share spool against a scripted writer and a manual clock: what a write
// sends, when the quiet timer and the explicit flushes write, the sticky last error, the
// counts it gives back when released, and the backlog bound that slows a flooding client.

#include "shares/runtime/share_spool.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/shares/share_catalogue_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "shares/runtime/share_session_handle.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using share_command::AddCounts;
using share_command::PublishChunk;
using share_command::RemoveAllShares;
using testing::share_add;
using testing::share_session;

// Drives a share spool through its coroutines while the test decides when the clock moves and when
// the writer answers. The constructor opens session 1 and takes the spool from its handle; the
// helpers then spool operations, wait for a numbered write to complete and read back what the
// writer was sent. Spooling returns once the operations are accepted, not once they are written,
// so a test must flush or advance the clock and then drive the loop before it looks at the writer.
class ShareSpoolTest : public ::testing::Test {
protected:
  ShareSpoolTest() {
    auto opened = open_share_session(fx.shared_services(), share_session(1), make_share_owner_key("alice"));
    // gtest's ASSERT macros return from the function, which does not compile in a constructor, so
    // this check is an EXPECT.
    EXPECT_TRUE(opened.has_value());
    handle.emplace(std::move(*opened));
    spool = handle->spool();
  }

  void spool_one(ShareSpoolRequest request) {
    // The lambda may capture the request by reference because run() gives back the coroutine's
    // result before this function returns.
    auto spooled = fx.run([&]() { return spool_share_operations(spool, std::move(request)); });
    ASSERT_TRUE(spooled.has_value()) << share_error_id(spooled.error());
  }
  void add(std::string name, std::int64_t size = 10) {
    spool_one(ShareSpoolRequest{ShareSpoolRequest::AddOne{share_add(std::move(name), size)}});
  }
  void wait_completed(std::uint64_t sequence) {
    // Writes are numbered from 1, and comparing with >= also accepts a write that finished before
    // the wait began.
    fx.drive_until([&] { return spool->status().completed >= sequence; });
  }
  // The file names of the Add entries the writer was asked to publish, in order.
  std::vector<std::string> published_names() {
    std::vector<std::string> names;
    for (const PublishChunk& chunk : fx.scripted().seen_of<PublishChunk>()) {
      // A chunk is a half-open range, start to end, into a list of operations it points to, so the
      // names come from that list.
      for (std::size_t i = chunk.start; i < chunk.end; ++i) {
        if (const auto* entry = std::get_if<SpoolAddEntry>(&(*chunk.spool)[i])) {
          names.push_back(entry->file_name);
        }
      }
    }
    return names;
  }

  // Members are destroyed in reverse order, so the spool and the handle go before the runtime they
  // use.
  testing::ShareRuntimeFixture fx;
  std::optional<ShareSessionHandle> handle;
  std::shared_ptr<ShareSpool> spool;
};

TEST_F(ShareSpoolTest, AClearDropsWhatCameBeforeItAndIsWrittenBeforeTheLaterAdd) {
  add("a.mp3");
  spool_one(ShareSpoolRequest{ShareSpoolRequest::Clear{}});
  add("b.mp3", 7);
  flush_spool(spool);
  wait_completed(1);

  EXPECT_EQ(fx.scripted().seen_of<RemoveAllShares>().size(), 1u);
  EXPECT_EQ(published_names(), std::vector<std::string>{"b.mp3"});
  const std::vector<AddCounts> counts = fx.scripted().seen_of<AddCounts>();
  // The change sent is the net one: 1 file and 7 bytes, with nothing of a.mp3's 10 bytes.
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].files_delta, 1);
  EXPECT_EQ(counts[0].bytes_delta, 7);
  // The clear reaches the writer before the add that follows it.
  std::size_t remove_at = 0;
  std::size_t publish_at = 0;
  for (std::size_t i = 0; i < fx.scripted().seen.size(); ++i) {
    if (std::holds_alternative<RemoveAllShares>(fx.scripted().seen[i])) {
      remove_at = i;
    } else if (std::holds_alternative<PublishChunk>(fx.scripted().seen[i])) {
      publish_at = i;
    }
  }
  // Both positions start at 0, so a missing publish fails here as well; a missing clear is caught
  // by the count of RemoveAllShares above.
  EXPECT_LT(remove_at, publish_at);
  EXPECT_EQ(spool->counts(), (ShareSessionCounts{1, 7, 1}));
}

// Against the real writer: a write that removes files sends a negative change of the
// counts, which the catalogue applies.
TEST_F(ShareSpoolTest, ARemovalLowersTheStoredCounts) {
  fx.start_real_writer();
  auto opened = open_share_session(fx.shared_services(), share_session(2), make_share_owner_key("bob"));
  ASSERT_TRUE(opened.has_value());
  ShareSessionHandle bob = std::move(*opened);
  const std::shared_ptr<ShareSpool>& bobs = bob.spool();
  auto spool_to_bob = [&](ShareSpoolRequest request) {
    auto spooled = fx.run([&]() { return spool_share_operations(bobs, std::move(request)); });
    ASSERT_TRUE(spooled.has_value());
  };
  spool_to_bob(ShareSpoolRequest{ShareSpoolRequest::AddOne{share_add("a.mp3", 5)}});
  spool_to_bob(ShareSpoolRequest{ShareSpoolRequest::AddOne{share_add("b.mp3", 7)}});
  // Asking for the flush target also starts the write; the number it returns is the one to wait
  // for.
  EXPECT_EQ(fx.run([&]() { return wait_spool_flushed(bobs, spool_flush_target(bobs)); }),
            std::nullopt);
  EXPECT_EQ(fx.storage().generation_totals(share_session(2)).value(), (ShareVisibleTotals{2, 12}));

  spool_to_bob(ShareSpoolRequest{ShareSpoolRequest::Remove{"a.mp3"}});
  EXPECT_EQ(fx.run([&]() { return wait_spool_flushed(bobs, spool_flush_target(bobs)); }),
            std::nullopt);
  // Removing a.mp3 takes 1 file and 5 bytes from {2, 12}.
  EXPECT_EQ(fx.storage().generation_totals(share_session(2)).value(), (ShareVisibleTotals{1, 7}));
  EXPECT_EQ(bobs->counts(), (ShareSessionCounts{1, 7, 1}));
  EXPECT_EQ(fx.admitted(), 1u);
  ASSERT_TRUE(withdraw_share_session(bob).value());
  // Withdrawing releases the spool within the call, so bob's last counted file is given back
  // without driving the loop.
  EXPECT_EQ(fx.admitted(), 0u);
}

TEST_F(ShareSpoolTest, AnEmptyBatchSpoolsNothingAndArmsNoTimer) {
  spool_one(ShareSpoolRequest{ShareSpoolRequest::AddMany{{}, true}});
  fx.settle();
  EXPECT_FALSE(spool->status().pending);
  // A sleeper is a timer waiting on the manual clock; none here means that no write is due later.
  EXPECT_EQ(fx.clock().sleepers(), 0u);
}

TEST_F(ShareSpoolTest, TheTimerWritesTenSecondsAfterTheLastOperation) {
  add("a.mp3");
  fx.clock().advance(9s);
  fx.settle();
  // The operation at 9 s moves the due time from 10 s to 19 s. The check at 10 s must find no
  // write, and the one at 19 s carries both files.
  add("b.mp3"); // moves the quiet period on
  fx.clock().advance(1s);
  fx.settle();
  EXPECT_TRUE(fx.scripted().seen_of<PublishChunk>().empty());
  EXPECT_TRUE(spool->status().pending);

  fx.clock().advance(9s);
  wait_completed(1);
  EXPECT_EQ(published_names(), (std::vector<std::string>{"a.mp3", "b.mp3"}));
  EXPECT_FALSE(spool->status().pending);
}

TEST_F(ShareSpoolTest, AFlushDuringAWriteWritesAgainRightAfterIt) {
  // A held writer takes requests but does not answer them, which keeps the first write in flight.
  fx.scripted().hold = true;
  add("a.mp3");
  EXPECT_EQ(spool_flush_target(spool), 1u);
  fx.drive_until([&] { return !fx.scripted().held.empty(); });
  EXPECT_TRUE(spool->status().writing);

  add("b.mp3");
  // A write is in flight and b waits: the flush is only done by the next write.
  EXPECT_EQ(spool_flush_target(spool), 2u);
  // The file being written still counts as unwritten until its answer arrives, so a and b make 2.
  EXPECT_EQ(spool->unwritten(), 2u);

  // Holding is switched off before the release so that the requests of the second write are
  // answered too.
  fx.scripted().hold = false;
  fx.scripted().release();
  wait_completed(2); // without the clock moving
  EXPECT_EQ(published_names(), (std::vector<std::string>{"a.mp3", "b.mp3"}));
  EXPECT_EQ(spool->unwritten(), 0u);
}

TEST_F(ShareSpoolTest, APausedSpoolWaitsForTheResumeButHonoursExplicitFlushes) {
  {
    ShareSpoolPause pause = pause_spool_auto_flush(spool);
    add("a.mp3");
    // Three quiet periods pass, so an unpaused spool would have written by now.
    fx.clock().advance(30s);
    fx.settle();
    EXPECT_TRUE(fx.scripted().seen_of<PublishChunk>().empty());
    EXPECT_FALSE(spool->auto_flush());

    flush_spool(spool);
    wait_completed(1);
    add("b.mp3");
    fx.clock().advance(30s);
    fx.settle();
    EXPECT_EQ(published_names(), std::vector<std::string>{"a.mp3"});
  }
  // Dropping the pause resumes and writes what waits.
  EXPECT_TRUE(spool->auto_flush());
  // The clock does not move after the pause ends, so the write comes from the resume itself and
  // not from the timer.
  wait_completed(2);
  EXPECT_EQ(published_names(), (std::vector<std::string>{"a.mp3", "b.mp3"}));
}

TEST_F(ShareSpoolTest, AFailedWriteLeavesItsErrorForTheRestOfTheSession) {
  std::vector<std::string> lines;
  // Declared after the vector it appends to, so the sink is destroyed first.
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  fx.scripted().answer = [](ShareWriterRequest&) {
    return ShareWriterReply{ShareWriterReply::Kind::Failed,
                            share_check_failure("scripted", ShareStorageFailureClass::Io)};
  };
  add("a.mp3");
  const std::uint64_t first = spool_flush_target(spool);
  const std::optional<std::string_view> failed =
      fx.run([&]() { return wait_spool_flushed(spool, first); });
  EXPECT_EQ(failed, std::optional<std::string_view>("share-storage-io"));
  // One failed write logs one line, even though it sends the writer more than one request.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("KESTRUM_SHARE_SPOOL_WRITE_FAILED error_id="), std::string::npos);

  // Later writes succeed, but the error stays.
  fx.scripted().answer = nullptr;
  add("b.mp3");
  const std::uint64_t second = spool_flush_target(spool);
  wait_completed(second);
  // The second write itself succeeded, yet waiting for it returns the first write's error.
  EXPECT_EQ(fx.run([&]() { return wait_spool_flushed(spool, second); }), failed);
  EXPECT_EQ(fx.run([&]() { return wait_spool_settled(spool); }), failed);
}

TEST_F(ShareSpoolTest, ReleaseGivesTheCountedFilesBackAndSoDoesALateClaim) {
  std::vector<SpoolAddEntry> counted{share_add("a.mp3", 1), share_add("b.mp3", 2),
                                     share_add("c.mp3", 3)};
  spool_one(ShareSpoolRequest{ShareSpoolRequest::AddMany{std::move(counted), true}});
  // The batch's false makes blocked.mp3 uncounted: it raises the entries to 4 but leaves 3 files
  // and 6 bytes.
  spool_one(ShareSpoolRequest{ShareSpoolRequest::AddMany{{share_add("blocked.mp3", 4)}, false}});
  flush_spool(spool);
  wait_completed(1);
  EXPECT_EQ(spool->counts(), (ShareSessionCounts{3, 6, 4}));
  EXPECT_EQ(fx.admitted(), 3u);

  release_spool(*spool);
  EXPECT_EQ(fx.admitted(), 0u);
  EXPECT_EQ(spool->counts(), ShareSessionCounts{});
  EXPECT_TRUE(spool->status().closed);
  // Write 5 will never happen, so a closed spool must answer with an error instead of waiting for
  // it.
  EXPECT_EQ(fx.run([&]() { return wait_spool_flushed(spool, 5); }),
            std::optional<std::string_view>("share-spool-closed"));

  // A claim that moved files into the admitted count but ends after the release.
  fx.admitted_files()->store(5);
  // Of the 5 admitted files, 2 are the claim's. With the spool already released, recording the
  // claim gives those 2 back, leaves 3 and stores no result.
  record_spool_claim_result(*spool, ShareSessionCounts{2, 20, 2});
  EXPECT_EQ(fx.admitted(), 3u);
  EXPECT_FALSE(spool->holds_claim_result());
  EXPECT_EQ(read_spool_claim_result(*spool), ShareClaimCounts{});
}

TEST_F(ShareSpoolTest, AFloodingClientWaitsForTheWriterAndLosesNothing) {
  const SessionHandle session = share_session(2);
  // This spool is built directly instead of by opening a share, so its session must be entered in
  // the table by hand or spooling would be refused as stale.
  ASSERT_TRUE(fx.runtime().shared.sessions->register_session_entry(session));
  // The settings limit a chunk to 2 operations and the backlog to 3.
  auto bounded = std::make_shared<ShareSpool>(fx.runtime(), make_share_owner_key("bob"), session,
                                              ShareSpool::Settings{2, 10s, 3});
  fx.scripted().hold = true;

  auto spool_two = [&](std::string first, std::string second) {
    std::vector<SpoolAddEntry> entries{share_add(std::move(first), 1), share_add(std::move(second), 1)};
    return spool_share_operations(bounded,
                                  ShareSpoolRequest{ShareSpoolRequest::AddMany{std::move(entries), true}});
  };
  ASSERT_TRUE(fx.run([&]() { return spool_two("a", "b"); }).has_value());

  // Four operations exceed the bound of three: the spooling waits for their write.
  bool done = false;
  // Spawned instead of run, because run() would wait for a result that cannot come until the
  // writer is released further down.
  boost::asio::co_spawn(fx.io, spool_two("c", "d"),
                        [&](std::exception_ptr, std::expected<void, ShareError>) { done = true; });
  // The clock stands still, so passing the bound is what starts this write: four operations make
  // two chunks of 2, plus the counts.
  fx.drive_until([&] { return fx.scripted().held.size() >= 3; }); // counts and two chunks
  fx.settle();
  EXPECT_FALSE(done);
  EXPECT_EQ(bounded->unwritten(), 4u);

  fx.scripted().hold = false;
  fx.scripted().release();
  fx.drive_until([&] { return done; });
  std::vector<std::string> names;
  for (const PublishChunk& chunk : fx.scripted().seen_of<PublishChunk>()) {
    EXPECT_LE(chunk.end - chunk.start, 2u);
    for (std::size_t i = chunk.start; i < chunk.end; ++i) {
      names.push_back(std::get<SpoolAddEntry>((*chunk.spool)[i]).file_name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  // No session handle owns this spool, so the test releases it itself.
  release_spool(*bounded);
}

TEST_F(ShareSpoolTest, AStaleSessionSpoolsNothing) {
  // The handle stays open while its table entry goes, which shows that spooling checks the table
  // and refuses before it queues anything.
  ASSERT_NE(fx.runtime().shared.sessions->remove_session_entry_if_current(share_session(1)),
            ShareSessionTable::Removal::NotCurrent);
  auto spooled = fx.run([&]() {
    return spool_share_operations(spool, ShareSpoolRequest{ShareSpoolRequest::AddOne{share_add("a", 1)}});
  });
  ASSERT_FALSE(spooled.has_value());
  EXPECT_EQ(spooled.error().kind, ShareError::Kind::SessionStale);
  EXPECT_FALSE(spool->status().pending);
}

} // namespace
} // namespace kestrum
