// The share statistics provider over a real catalogue: the visible counts of sessions and
// the holders of a file, and the degraded lines once the catalogue has failed.

#include "shares/runtime/share_statistics.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/shares/share_catalogue_fixture.hpp"

namespace kestrum {
namespace {

using testing::share_add;
using testing::share_session;

// Both bases matter: the batch fixture supplies the storage() that the provider reads and the
// apply_ok() that fills it.
class ShareStatisticsTest : public ::testing::Test, public testing::ShareBatchFixture {};

TEST_F(ShareStatisticsTest, ReadsCountsAndHoldersAndDegradesWithALine) {
  const SessionHandle session = share_session(1);
  std::vector<ShareWriterCommand> round;
  round.push_back(testing::share_publish(make_share_owner_key("alice"), session,
                                         {share_add("song.mp3", 40)}));
  // The count delta is given by hand to agree with the one published file and its 40, hence {1,
  // 40} below.
  round.push_back(share_command::AddCounts{{}, session, 1, 40});
  apply_ok(std::move(round));

  ShareStatistics statistics(storage());
  // The second session has published nothing; its presence must not make the read fail.
  const std::vector<SessionHandle> sessions{session, share_session(2)};
  const auto counts = statistics.read_share_counts(sessions);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->at(session), (ShareFigures{1, 40}));
  EXPECT_EQ(statistics.read_share_holders("alice", "song.mp3"),
            (std::optional<std::vector<SessionHandle>>(std::vector<SessionHandle>{session})));

  std::vector<std::string> lines;
  // The sink writes into lines by reference, so lines is declared first and outlives it.
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  // Recording an Io failure on the shared health object is enough: the same two reads that
  // succeeded above now return nullopt.
  storage().health()->record(ShareStorageFailureClass::Io);
  EXPECT_EQ(statistics.read_share_counts(sessions), std::nullopt);
  EXPECT_EQ(statistics.read_share_holders("alice", "song.mp3"), std::nullopt);
  // Comparing the whole vector also proves one line per failed read, in call order, and none from
  // record() itself.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_SHARE_COUNT_DEGRADED read-share-counts error_id=share-storage-io\n",
                       "KESTRUM_SHARE_HOLDERS_DEGRADED read-share-holders error_id=share-storage-io\n"}));
}

} // namespace
} // namespace kestrum
