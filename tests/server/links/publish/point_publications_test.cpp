// Point changes for users behind links, over a real link registry: which one link a
// change goes to and in which form, and what is answered when it cannot go.

#include "links/publish/point_publications.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/directory/network_user_directory.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {
namespace {

class PointPublicationsTest : public LinkRuntimeFixture {
protected:
  std::shared_ptr<NetworkUserDirectory> users = std::make_shared<NetworkUserDirectory>();

  void SetUp() override {
    LinkSinkHandles handles;
    handles.network_users = users;
    inbound = std::make_shared<LinkInboundSink>(handles, runtime_test_identity(), LinkRuntimeSettings{});
    runtime = make_runtime(runtime_test_identity());
  }

  // `nick` behind the link of `generation`, published by the server `slot`.
  void behind(std::string nick, std::uint64_t generation, std::int32_t slot) {
    NetworkUserView user = remote_entry(std::move(nick), static_cast<std::int64_t>(generation), slot);
    user.shared_files = 12;
    (void)users->upsert_remote_user(user, nullptr);
  }
};

TEST_F(PointPublicationsTest, ADeltaGoesOnlyToTheLinkOfTheUsersServerInItsDialectsForm) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  auto vantrel = link("v", 12, LinkSessionState::Synchronized, 2, LinkDialect::Vantrel);
  auto old = link("r", 13, LinkSessionState::Synchronized, 3, LinkDialect::RozuzUdo24);
  behind("kim", 1, 11);
  behind("val", 2, 12);
  behind("rob", 3, 13);
  behind("gus", 9, 14); // its link has gone meanwhile

  struct Case {
    const char* name;
    PointDeltaForward answer;
    std::vector<std::string> to_kestrum;
    std::vector<std::string> to_vantrel;
  };
  const Case cases[] = {
      {"kim", PointDeltaForward::Sent, {"8017:kim 0 0 0 0 0 0 0 12 40 -5"}, {}},
      {"val", PointDeltaForward::Sent, {}, {"8017:val 0 0 0 0 0 0 0 12 40 0 0 0 0 0"}},
      {"rob", PointDeltaForward::NotForLinks, {}, {}},
      {"nobody", PointDeltaForward::NotForLinks, {}, {}},
      {"gus", PointDeltaForward::Failed, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_job(forward_point_delta(runtime, c.name, -5, 40)), c.answer);
    EXPECT_EQ(runtime_test_received(*kestrum), c.to_kestrum);
    EXPECT_EQ(runtime_test_received(*vantrel), c.to_vantrel);
    EXPECT_TRUE(runtime_test_received(*old).empty());
  }
  EXPECT_TRUE(lines.empty());

  // A balance beyond the tail's 32 bits is written at its bound.
  EXPECT_EQ(run_job(forward_point_delta(runtime, "kim", 1, std::int64_t{1} << 40)), PointDeltaForward::Sent);
  EXPECT_EQ(runtime_test_received(*kestrum),
            std::vector<std::string>{"8017:kim 0 0 0 0 0 0 0 12 2147483647 1"});
}

TEST_F(PointPublicationsTest, WithoutALinkIdentityNoDeltaIsForTheLinks) {
  runtime = make_runtime(std::nullopt);
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  behind("kim", 1, 11);
  EXPECT_EQ(run_job(forward_point_delta(runtime, "kim", -5, 40)), PointDeltaForward::NotForLinks);
  EXPECT_TRUE(runtime_test_received(*kestrum).empty());
}

} // namespace
} // namespace kestrum::testing
