// Spool admission: the caps' refusals (first of each kind reported), replacements that
// are never refused, clears, stored rows probed from the catalogue, and many passes
// admitting against one server cap at once.

#include "shares/runtime/share_spool_admission.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"

namespace kestrum::testing {
namespace {

// Runs admission passes over lists of spooled operations and checks three results: the entries
// marked refused in place, the session's new counts and the server-wide count of admitted files.
// The catalogue fixture supplies the storage that a pass probes, and the atomic count stands for
// what concurrent sessions share. A pass starts from the counts its caller hands in and returns
// the updated ones, so a test must pass counts that agree with the rows it stored.
class ShareSpoolAdmission : public ::testing::Test, public testing::ShareBatchFixture {
protected:
  std::expected<SpoolAdmission, ShareError> admit(std::vector<SpoolOperation>& operations,
                                                  ShareCaps caps, ShareSessionCounts counts = {},
                                                  SessionHandle session = share_session(1)) {
    return admit_spool_operations(storage(), session, operations, caps, counts, admitted);
  }

  // Admission changes this count directly, so a test sets it to the files already admitted before
  // it runs a pass.
  std::atomic<std::uint64_t> admitted{0};
};

// The names the pass left on Add entries ("" once refused).
std::vector<std::string> admission_names(const std::vector<SpoolOperation>& operations) {
  std::vector<std::string> names;
  for (const SpoolOperation& operation : operations) {
    if (const auto* add = std::get_if<SpoolAddEntry>(&operation)) {
      // A refused entry keeps its place in the list as the word "refused"; removes and clears
      // leave no name.
      names.push_back(add->refused ? "refused" : add->file_name);
    }
  }
  return names;
}

TEST_F(ShareSpoolAdmission, CapsRefuseNewFilesOnlyAndReportTheFirstOfEachKind) {
  struct Case {
    const char* what;
    ShareCaps caps;
    std::uint64_t admitted_before;
    ShareSessionCounts counts;
    std::vector<SpoolOperation> operations;
    std::vector<std::string> names;
    std::vector<ShareNotAddedItem> refusals;
    ShareSessionCounts after;
    std::uint64_t admitted_after;
  };
  // The counts read files, bytes, entries; an uncounted file raises just the last. In the
  // replacement case, a.mp3-style re-adds of "a" go from 1 to 5 bytes, then turn uncounted, which
  // ends at {0, 0, 1} and gives the admitted file back. In the clear case the 2 old files leave
  // and x and y take their room, so the admitted count ends at 7 again. A blocked file is refused
  // too once a cap is reached, although it would not be counted.
  const std::vector<Case> cases{
      {"the user's cap",
       ShareCaps{2, std::nullopt}, 0, {},
       {share_add("a", 1), share_add("b", 2), share_add("c", 3), share_add("d", 4)},
       {"a", "b", "refused", "refused"},
       {{ShareRefusalKind::UserCap, "c"}},
       {2, 3, 2}, 2},
      {"the server's cap, a blocked file once it is reached",
       ShareCaps{std::nullopt, 3}, 2, {},
       {share_add("a", 1), share_add("b", 2), share_add("blocked", 3, false)},
       {"a", "refused", "refused"},
       {{ShareRefusalKind::ServerCap, "b"}},
       {1, 1, 1}, 3},
      {"the user's cap before the server's",
       ShareCaps{1, 1}, 0, {},
       {share_add("a", 1), share_add("b", 2), share_add("c", 2, false)},
       {"a", "refused", "refused"},
       {{ShareRefusalKind::UserCap, "b"}},
       {1, 1, 1}, 1},
      {"a replacement at both caps",
       ShareCaps{1, 1}, 0, {},
       {share_add("a", 1), share_add("a", 5), share_add("a", 6, false)},
       {"a", "a", "a"},
       {},
       {0, 0, 1}, 0},
      {"clear, then add under the user's cap",
       ShareCaps{2, std::nullopt}, 7, {2, 20, 2},
       {SpoolClearEntry{}, share_add("x", 4), share_add("y", 4), share_add("z", 4)},
       {"x", "y", "refused"},
       {{ShareRefusalKind::UserCap, "z"}},
       {2, 8, 2}, 7},
      {"a remove of a file added in the same pass",
       ShareCaps{}, 0, {},
       {share_add("a", 3), share_remove("a"), share_remove("never-added")},
       {"a"},
       {},
       {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    admitted = c.admitted_before;
    // The pass marks refusals inside the entries, so it works on a copy of the const case.
    std::vector<SpoolOperation> operations = c.operations;
    auto admission = admit(operations, c.caps, c.counts);
    ASSERT_TRUE(admission.has_value()) << share_error_id(admission.error());
    EXPECT_EQ(admission_names(operations), c.names);
    EXPECT_EQ(admission->refusals, c.refusals);
    EXPECT_EQ(admission->counts, c.after);
    EXPECT_EQ(admitted.load(), c.admitted_after);
  }
}

TEST_F(ShareSpoolAdmission, StoredRowsAreProbedForReplacementsAndRemovals) {
  const SessionHandle session = share_session(1);
  const ShareOwnerKey owner = make_share_owner_key("alice");
  std::vector<ShareWriterCommand> round;
  round.push_back(testing::share_publish(
      owner, session, {share_add("kept.mp3", 10), share_add("gone.mp3", 20), share_add("free", 5, false)}));
  // Publishing rows does not set the session's counts here, so they are sent beside the rows: two
  // counted files of 10 + 20 bytes, with "free" left out.
  round.push_back(share_command::AddCounts{{}, session, 2, 30});
  apply_ok(std::move(round));
  admitted = 2;

  // At the user's cap, a stored name is replaced, a removal makes room for a new file,
  // and the uncounted stored file turning counted is a replacement too.
  std::vector<SpoolOperation> operations{share_add("kept.mp3", 11), share_remove("gone.mp3"),
                                         share_add("new.mp3", 1), share_add("free", 6),
                                         share_add("more.mp3", 1)};
  // From {2, 30, 3}: kept.mp3 gives {2, 31, 3}, removing gone.mp3 {1, 11, 2}, new.mp3 {2, 12, 3},
  // and free turning counted {3, 18, 3}. That is one file over the cap of 2, because a replacement
  // is not refused.
  auto admission = admit(operations, ShareCaps{2, std::nullopt}, {2, 30, 3}, session);
  ASSERT_TRUE(admission.has_value()) << share_error_id(admission.error());
  EXPECT_EQ(admission_names(operations),
            (std::vector<std::string>{"kept.mp3", "new.mp3", "free", "refused"}));
  EXPECT_EQ(admission->refusals, (std::vector<ShareNotAddedItem>{{ShareRefusalKind::UserCap, "more.mp3"}}));
  EXPECT_EQ(admission->counts, (ShareSessionCounts{3, 18, 3}));
  EXPECT_EQ(admitted.load(), 3u);

  // Counts that do not match the stored rows fail instead of wrapping below 0.
  std::vector<SpoolOperation> removal{share_remove("gone.mp3")};
  // The pass above wrote no rows, so gone.mp3 is still stored as a counted file, and taking it
  // from zero files must fail.
  auto mismatched = admit(removal, ShareCaps{}, {0, 0, 1}, session);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error(), ShareError(share_check_failure("negative-spool-count")));
}

TEST_F(ShareSpoolAdmission, PassesOnManyThreadsNeverPassTheServerCap) {
  constexpr std::uint64_t kCap = 250;
  constexpr int kThreads = 6;
  // Each thread writes just its own element, and the vector is read after the joins, so it needs
  // no lock.
  std::vector<std::uint64_t> admitted_by(kThreads, 0);
  {
    // Leaving this block joins the threads, which must happen before the totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<SpoolOperation> operations;
        for (int i = 0; i < 100; ++i) {
          operations.emplace_back(share_add("f" + std::to_string(i), 1));
        }
        auto admission = admit_spool_operations(storage(), share_session(static_cast<std::uint8_t>(t + 1)),
                                                operations, ShareCaps{std::nullopt, kCap}, {},
                                                admitted);
        if (admission) {
          admitted_by[static_cast<std::size_t>(t)] = admission->counts.files;
        }
      });
    }
  }
  std::uint64_t total = 0;
  for (const std::uint64_t files : admitted_by) {
    total += files;
  }
  // Six passes offer 600 files for 250 places. Equality in both checks shows that no place was
  // given twice and none was lost between the passes.
  EXPECT_EQ(total, kCap);
  EXPECT_EQ(admitted.load(), kCap);
}

} // namespace
} // namespace kestrum::testing
