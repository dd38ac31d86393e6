// The guild's view of the link cluster, fed from the link runtime: which linked servers
// count and which cannot join, and the guild's refresh that follows the links' changes.

#include "links/runtime/guild_cluster_feed.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guild/guild_link_relay_task.hpp"
#include "guild/guild_service.hpp"
#include "links/publish/guild_link_target.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::guild_cluster_feed_test {
namespace {

using State = LinkSessionState;

class GuildClusterFeedTest : public testing::LinkRuntimeFixture {
protected:
  // Synchronized: "old" (an older dialect) and "peer" (Kestrum) with "leaf.example"
  // (no publication known) and "plain.example" (published without the extension flag)
  // behind it; "hand" still logging in.
  GuildClusterFeedTest() {
    outboxes.push_back(link("peer", 20, State::Synchronized));
    outboxes.push_back(link("old", 21, State::Synchronized, 1, LinkDialect::RozuzUdo24));
    outboxes.push_back(link("hand", 22, State::Handshaking));
    {
      auto guard = runtime->registry().lock();
      EXPECT_TRUE(guard->topology().add_remote_server("peer", 30, "leaf.example"));
      EXPECT_TRUE(guard->topology().add_remote_server("peer", 31, "plain.example"));
    }
    runtime->with_publications([](ServerPublicationTable& table) {
      ASSERT_TRUE(table.install_link_publication("peer", 1, testing::runtime_test_publication("peer", 20, 7)));
      ServerPublication plain = testing::runtime_test_publication("plain.example", 31, 20);
      plain.extension_flag = 0;
      ASSERT_TRUE(table.add_further_publication("peer", plain));
    });
  }
  void settle() { testing::poll_rounds(io, 5); }

  std::vector<std::shared_ptr<LinkOutbox>> outboxes;
};

TEST_F(GuildClusterFeedTest, DirectLinksAndTheServersBehindThemWithWhetherTheyCanJoin) {
  auto guard = runtime->registry().lock();
  const LinkRegistry& registry = *guard;
  const std::map<std::int32_t, bool> kestrum{{20, true}, {31, false}};
  const std::vector<LinkTopologyRecord> records = link_cluster_records(registry, kestrum);
  std::vector<std::string> seen;
  for (const LinkTopologyRecord& record : records) {
    seen.push_back(record.name + (record.can_join ? " joins" : " cannot"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"old cannot", "peer joins", "leaf.example joins",
                                            "plain.example cannot"}));
}

TEST_F(GuildClusterFeedTest, TheGuildFollowsTheLinksUntilTheyAreGone) {
  GuildServiceParts parts = testing::guild_test_parts(std::make_shared<testing::GuildTestClock>());
  parts.executor = io.get_executor();
  auto guild = std::make_shared<GuildService>(std::move(parts));
  // The service keeps the target; the guild holds it weakly.
  const auto target = std::make_shared<RuntimeGuildLinkTarget>(runtime);
  ASSERT_TRUE(start_guild_cluster_tasks(guild, target, link_cluster_trigger(runtime, io.get_executor())));
  settle();
  EXPECT_EQ(guild->cluster_availability(), (std::vector<std::string>{"old", "plain.example"}));
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_GUILD_CLUSTER_INELIGIBLE servers=old,plain.example\n"});

  // The older server's link ends, and the plain one leaves and is published again with
  // the flag: a change of each kind brings a pass.
  {
    auto guard = runtime->registry().lock();
    std::vector<PreparedDisconnect> removals{{"old", 1}};
    const std::uint64_t token = guard.token();
    ASSERT_TRUE(apply_server_removals(std::move(guard), token, removals));
  }
  settle();
  EXPECT_EQ(guild->cluster_availability(), std::vector<std::string>{"plain.example"});
  runtime->with_publications([](ServerPublicationTable& table) {
    ASSERT_TRUE(table.remove_further_subtree("peer", 31));
    ASSERT_TRUE(table.add_further_publication(
        "peer", testing::runtime_test_publication("plain.example", 31, 20)));
  });
  settle();
  EXPECT_TRUE(guild->cluster_availability().empty());
  EXPECT_EQ(lines.back(), "KESTRUM_GUILD_CLUSTER_ELIGIBLE\n");
}

} // namespace
} // namespace kestrum::guild_cluster_feed_test
