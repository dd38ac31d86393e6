// The guild identity follower: what the guild service is given at each settings change,
// when it refreshes its peers, and that the follower never outlives the guild service.

#include "service/tasks/guild_identity_task.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "guild/guild_service.hpp"

namespace kestrum {
namespace guild_identity_task_test {
namespace {

class CountingGuild final : public GuildService {
public:
  using GuildService::GuildService;
  void announce_identity() override { ++announcements; }
  int announcements = 0;
};

LoginPolicy hub_policy() {
  LoginPolicy policy;
  policy.server_fqdn = "hub.example";
  policy.server_label = "hub";
  return policy;
}

struct FollowerFixture {
  boost::asio::io_context io;
  WatchValue<LoginPolicy> policy{hub_policy()};
  WatchValue<bool> stop{false};
  std::shared_ptr<CountingGuild> guild =
      std::make_shared<CountingGuild>(GuildServiceParts{.identity = {"hub.example", "hub"}});

  FollowerFixture() {
    spawn_guild_identity_follower(io.get_executor(), policy.subscribe(io.get_executor()), guild,
                                  stop.subscribe(io.get_executor()));
  }

  // A save of the settings: always a new revision, even when no text changed.
  void save(std::string server_name, std::string label) {
    LoginPolicy next = policy.get();
    next.server_fqdn = std::move(server_name);
    next.server_label = std::move(label);
    ++next.revision;
    policy.set(next);
    io.poll();
  }
};

TEST(GuildIdentityFollower, HandsTheSavedLabelAndTheStartNameToTheGuild) {
  FollowerFixture fixture;
  struct Step {
    std::string server_name, label;
    GuildIdentity stored;
    int announcements; // in total so far
  };
  const std::vector<Step> steps = {
      {"hub.example", "hub", {"hub.example", "hub"}, 0}, // saved unchanged: nothing refreshed
      {"hub.example", "north", {"hub.example", "north"}, 1},
      // A saved server name waits for the next start, as everywhere else.
      {"new.example", "north", {"hub.example", "north"}, 1},
      {"new.example", "-", {"hub.example", ""}, 2},         // not a label
      {"new.example", "two words", {"hub.example", ""}, 2}, // not a label either: unchanged
      {"new.example", "seventeen-chars-x", {"hub.example", ""}, 2},
      {"new.example", "", {"hub.example", ""}, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.server_name + " / " + step.label);
    fixture.save(step.server_name, step.label);
    EXPECT_EQ(fixture.guild->local_identity(), step.stored);
    EXPECT_EQ(fixture.guild->announcements, step.announcements);
  }
}

TEST(GuildIdentityFollower, EndsAtTheFirstChangeAfterTheGuildIsGone) {
  FollowerFixture fixture;
  const std::weak_ptr<CountingGuild> weak = fixture.guild;
  fixture.guild.reset();
  EXPECT_TRUE(weak.expired()) << "the follower must not keep the guild alive";
  fixture.save("gone.example", "gone");
  EXPECT_TRUE(fixture.io.stopped()) << "no work left once the follower ended";
}

TEST(GuildIdentityFollower, EndsWithTheServiceStop) {
  FollowerFixture fixture;
  fixture.stop.set(true);
  fixture.io.run_for(std::chrono::seconds(1));
  EXPECT_TRUE(fixture.io.stopped());
  EXPECT_EQ(fixture.guild->local_identity(), (GuildIdentity{"hub.example", "hub"}));
}

} // namespace
} // namespace guild_identity_task_test
} // namespace kestrum
