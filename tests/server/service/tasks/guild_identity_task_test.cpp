// The guild identity follower: what the guild service is given at each settings change,
// and that the follower never outlives the guild service. (What a peer sees of a new
// label is watched end to end, tests/e2e/guild_label_test.cpp.)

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
  std::shared_ptr<GuildService> guild =
      std::make_shared<GuildService>(GuildServiceParts{.identity = {"hub.example", "hub"}});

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
  };
  const std::vector<Step> steps = {
      {"hub.example", "hub", {"hub.example", "hub"}},
      {"hub.example", "north", {"hub.example", "north"}},
      // A saved server name waits for the next start, as everywhere else.
      {"new.example", "north", {"hub.example", "north"}},
      {"new.example", "-", {"hub.example", ""}},         // not a label
      {"new.example", "two words", {"hub.example", ""}}, // not a label either
      {"new.example", "seventeen-chars-x", {"hub.example", ""}},
      {"new.example", "", {"hub.example", ""}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.server_name + " / " + step.label);
    fixture.save(step.server_name, step.label);
    EXPECT_EQ(fixture.guild->local_identity(), step.stored);
  }
}

TEST(GuildIdentityFollower, EndsAtTheFirstChangeAfterTheGuildIsGone) {
  FollowerFixture fixture;
  const std::weak_ptr<GuildService> weak = fixture.guild;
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
