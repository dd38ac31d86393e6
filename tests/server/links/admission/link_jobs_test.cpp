/*
 * Runs two link jobs against the fixture's runtime and checks what each peer's outbox received.
 * One publishes a user's point delta, reading that user from a stub directory the tests change
 * between runs; the other queues a batch of ready-made frames. Links differ by dialect or session
 * state, so the tests show who gets a frame, who gets none and who gets it later.
 */
#include "links/admission/link_jobs.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "protocol/shared_bytes.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {
namespace {

class JobsUserDirectory final : public UserDirectory {
public:
  std::optional<NetworkUserView> user;
  // The name asked for is ignored: each lookup copies out the current `user`, and an empty
  // optional stands for an unknown user.
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override { return user; }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
};

class LinkJobsTest : public LinkRuntimeFixture {
protected:
  // Jobs share the fixture's directory, so a change to `directory->user` shows in the next job
  // built here.
  PointDeltaJob job(std::shared_ptr<ServerLinkRuntime> on) {
    return PointDeltaJob{std::move(on), directory, "alice", {}, 1234};
  }

  std::shared_ptr<JobsUserDirectory> directory = [] {
    auto made = std::make_shared<JobsUserDirectory>();
    made->user = NetworkUserView{.name = "alice"};
    return made;
  }();
};

TEST_F(LinkJobsTest, PointDeltaReachesOnlyTheDialectsThatTakeIt) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  auto vantrel = link("v", 12, LinkSessionState::Synchronized, 1, LinkDialect::Vantrel);
  auto old24 = link("r24", 13, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo24);
  auto old23 = link("r23", 14, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo23);

  EXPECT_EQ(run_job(publish_point_delta(job(runtime))), PointDeltaResult::Published);
  const std::vector<std::string> to_kestrum = runtime_test_received(*kestrum);
  const std::vector<std::string> to_vantrel = runtime_test_received(*vantrel);
  // These must be ASSERTs, since indexing an empty vector below would be undefined.
  ASSERT_EQ(to_kestrum.size(), 1u);
  ASSERT_EQ(to_vantrel.size(), 1u);
  EXPECT_TRUE(to_kestrum[0].starts_with("8017:alice "));
  EXPECT_TRUE(to_kestrum[0].ends_with(" 1 1234")) << to_kestrum[0];
  EXPECT_TRUE(to_vantrel[0].ends_with(" 3 0 0 0 0 0")) << to_vantrel[0];
  EXPECT_TRUE(runtime_test_received(*old24).empty());
  EXPECT_TRUE(runtime_test_received(*old23).empty());
}

TEST_F(LinkJobsTest, PointDeltaAnswers) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized);
  {
    PointDeltaJob no_directory = job(runtime);
    // Clears only this job's pointer; the fixture's directory stays in place for the later cases.
    no_directory.directory = nullptr;
    EXPECT_EQ(run_job(publish_point_delta(std::move(no_directory))), PointDeltaResult::NotApplicable);
  }
  directory->user->link_id = 3; // the user is on a linked server
  EXPECT_EQ(run_job(publish_point_delta(job(runtime))), PointDeltaResult::NotApplicable);
  directory->user.reset();
  EXPECT_EQ(run_job(publish_point_delta(job(runtime))), PointDeltaResult::NotApplicable);
  directory->user = NetworkUserView{.name = "alice"};
  // Published does not mean a peer got a frame: the kestrum link still has nothing at the end.
  EXPECT_EQ(run_job(publish_point_delta(job(make_runtime(std::nullopt)))), PointDeltaResult::Published);
  directory->user = NetworkUserView{.name = "\xff"}; // a name no update can carry
  EXPECT_EQ(run_job(publish_point_delta(job(runtime))), PointDeltaResult::NotPublished);
  EXPECT_TRUE(runtime_test_received(*kestrum).empty());
  // One line for all five jobs: only the encoding failure is logged, not the NotApplicable
  // answers.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED error_id=point-delta-encode"),
            std::string::npos);
}

TEST_F(LinkJobsTest, FrameBatchHoldsForLinksNotYetSynchronized) {
  auto ready = link("ready", 11, LinkSessionState::Synchronized);
  auto syncing = link("syncing", 12, LinkSessionState::Syncing);
  const auto frame = [](std::string_view payload) {
    return LinkFrame{8004, protocol::SharedBytes::copy_of(payload)};
  };
  // Each entry names a link and its generation. "ready" is at generation 1, so "stale" with 9 is
  // dropped, as is the frame for the unknown "gone"; neither stops "d" from following "a".
  FrameBatchJob batch{runtime,
                      {{"ready", 1, frame("a")},
                       {"syncing", 1, frame("b")},
                       {"ready", 9, frame("stale")},
                       {"gone", 1, frame("c")},
                       {"ready", 1, frame("d")}},
                      {{"kept", "by the requester"}}};
  // `detached` discards an exception from the coroutine, so a failure shows only in the frames
  // checked below.
  boost::asio::co_spawn(io, queue_link_frames(std::move(batch)), boost::asio::detached);
  io.run();
  EXPECT_EQ(runtime_test_received(*ready), (std::vector<std::string>{"8004:a", "8004:d"}));
  EXPECT_TRUE(runtime_test_received(*syncing).empty());
  // Committing the sync releases "b", which was held rather than lost.
  commit(runtime->registry().lock(), "syncing");
  EXPECT_EQ(runtime_test_received(*syncing), (std::vector<std::string>{"8004:b"}));
}

} // namespace
} // namespace kestrum::testing
