// What the guild hands the classic links, in order, through the link side's target, and
// the cluster view it reads from that target's topology at start and on each trigger.

#include "guild/guild_link_relay_task.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "guild/guild_service.hpp"
#include "server/guild/guild_fake_channels.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/remote_entry.hpp"

namespace kestrum::guild_link_relay_test {
namespace {

namespace asio = boost::asio;

// Records each call; `fails` makes every operation report a failure.
class RecordingLinkTarget final : public GuildLinkRelayTarget {
public:
  std::vector<std::string> calls;
  bool fails = false;
  std::vector<LinkTopologyRecord> topology;

  asio::awaitable<bool> present_user(GuildUser user) override { co_return note("present " + user.nick); }
  asio::awaitable<bool> update_user(GuildUser user) override { co_return note("update " + user.nick); }
  asio::awaitable<bool> depart_user(GuildUser user) override { co_return note("depart " + user.nick); }
  asio::awaitable<bool> channel_membership(GuildUser user, std::string channel, bool joined) override {
    co_return note((joined ? "join " : "part ") + channel + " " + user.nick);
  }
  asio::awaitable<bool> relay_channel_text(std::uint16_t message_type, std::string qualified_name, std::string payload,
                                           std::vector<GuildLinkDestination> destinations) override {
    std::string call = "text " + std::to_string(message_type) + " " + qualified_name + " " + payload + " ->";
    for (const GuildLinkDestination& to : destinations) {
      call += " " + std::to_string(to.link_id) + "/" + std::to_string(to.link_slot);
    }
    co_return note(std::move(call));
  }
  asio::awaitable<std::vector<LinkTopologyRecord>> topology_snapshot() override {
    calls.push_back("topology");
    co_return topology;
  }

private:
  bool note(std::string call) {
    calls.push_back(std::move(call));
    return !fails;
  }
};

GuildUser guild_user(std::string nick) {
  GuildUser user;
  user.home_peer = "south.example";
  user.nick = std::move(nick);
  return user;
}

struct GuildLinkRelayTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<RecordingLinkTarget> target = std::make_shared<RecordingLinkTarget>();

  // Runs the relay over `events`, queued before it starts; it ends with the queue.
  void relay(std::vector<LinkRelayEvent> events, std::weak_ptr<GuildLinkRelayTarget> to,
             std::weak_ptr<GuildService> guild = {}) {
    auto queue = make_reply_queue<LinkRelayEvent>(io.get_executor(), std::numeric_limits<std::size_t>::max());
    {
      LinkRelaySender sender = std::move(queue.first); // gone before the relay runs
      for (LinkRelayEvent& event : events) {
        ASSERT_TRUE(sender.try_send(std::move(event)));
      }
    }
    testing::run_coro(io, [&] { return run_guild_link_relay(std::move(queue.second), std::move(to), std::move(guild)); });
  }
};

TEST_F(GuildLinkRelayTest, EventsReachTheLinkSideInTheirOrder) {
  using Kind = LinkRelayEvent::Kind;
  testing::CapturedLines lines;
  relay({{Kind::Present, guild_user("Bob"), {}, false},
         {Kind::Membership, guild_user("Bob"), "#den", true},
         {Kind::Update, guild_user("Bob"), {}, false},
         {Kind::Membership, guild_user("Bob"), "#den", false},
         {Kind::Depart, guild_user("Bob"), {}, false}},
        target);
  EXPECT_EQ(target->calls,
            (std::vector<std::string>{"present Bob", "join #den Bob", "update Bob", "part #den Bob", "depart Bob"}));
  EXPECT_TRUE(lines.lines.empty());

  // A failed operation is written once and not retried; the next event goes on.
  target->calls.clear();
  target->fails = true;
  relay({{Kind::Present, guild_user("Ann"), {}, false}, {Kind::Depart, guild_user("Ann"), {}, false}}, target);
  EXPECT_EQ(target->calls, (std::vector<std::string>{"present Ann", "depart Ann"}));
  EXPECT_EQ(lines.lines, (std::vector<std::string>(2, "KESTRUM_GUILD_DEGRADED error_id=link-relay\n")));

  // The link side gone: everything is dropped without a line.
  lines.lines.clear();
  std::weak_ptr<GuildLinkRelayTarget> gone = std::make_shared<RecordingLinkTarget>();
  relay({{Kind::Present, guild_user("Cy"), {}, false}}, gone);
  EXPECT_TRUE(lines.lines.empty());
}

LinkRelayEvent channel_line(std::string channel, std::string payload, std::uint16_t type = 402) {
  GuildUser speaker = guild_user("Bob");
  speaker.qualified_name = "Bob(st)";
  return LinkRelayEvent::channel_text(std::move(speaker), std::move(channel), type, std::move(payload));
}

TEST_F(GuildLinkRelayTest, ALineGoesToTheChannelsMembersBehindLinksInMemberOrder) {
  auto guild = std::make_shared<GuildService>(testing::guild_test_parts(std::make_shared<testing::GuildTestClock>()));
  auto channels = std::make_shared<testing::FakeChannels>();
  ASSERT_TRUE(guild->install_channel_services(channels));
  channels->member_views["#den"] = {remote_entry("amy", 5, 20), remote_entry("ben", 6, 21), remote_entry("cy", 5, 20)};
  testing::CapturedLines lines;
  relay({channel_line("#den", "#Den hi"), channel_line("#den", "#Den \"waves\"", 824),
         channel_line("#empty", "#empty anyone?")},
        target, guild);
  // The link side gets every member's pair (it sends once per server); a channel without
  // members behind links is passed on with no destination.
  EXPECT_EQ(target->calls, (std::vector<std::string>{"text 402 Bob(st) #Den hi -> 5/20 6/21 5/20",
                                                      "text 824 Bob(st) #Den \"waves\" -> 5/20 6/21 5/20",
                                                      "text 402 Bob(st) #empty anyone? ->"}));
  EXPECT_TRUE(lines.lines.empty());

  // Views that cannot be read drop the line with its own line; the next event goes on.
  target->calls.clear();
  channels->views_readable = false;
  relay({channel_line("#den", "#Den hi"), {LinkRelayEvent::Kind::Depart, guild_user("Bob"), {}, false}}, target,
        guild);
  EXPECT_EQ(target->calls, (std::vector<std::string>{"depart Bob"}));
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"KESTRUM_GUILD_DEGRADED error_id=link-text-destinations\n"}));

  // The guild gone: no destinations can be known, the line is dropped without a line.
  lines.lines.clear();
  target->calls.clear();
  std::weak_ptr<GuildService> gone = guild;
  guild.reset();
  relay({channel_line("#den", "#Den hi")}, target, gone);
  EXPECT_TRUE(target->calls.empty());
  EXPECT_TRUE(lines.lines.empty());
}

TEST_F(GuildLinkRelayTest, TheGuildQueuesItsUsersComingAndGoing) {
  auto guild = std::make_shared<GuildService>(testing::guild_test_parts(std::make_shared<testing::GuildTestClock>()));
  guild->publish_guild_user(guild_user("Lost")); // no queue yet: nothing kept
  auto queue = make_reply_queue<LinkRelayEvent>(io.get_executor(), std::numeric_limits<std::size_t>::max());
  LinkRelayReceiver& receiver = queue.second;
  ASSERT_TRUE(guild->install_link_relay_queue(link_relay_push(std::move(queue.first))));
  guild->publish_guild_user(guild_user("Bob"));
  guild->depart_peer_users({guild_user("Bob")});
  std::vector<std::string> queued;
  while (std::optional<LinkRelayEvent> event = receiver.try_next()) {
    queued.push_back(std::to_string(static_cast<int>(event->kind)) + " " + event->user.nick);
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"0 Bob", "2 Bob"}));
}

TEST_F(GuildLinkRelayTest, AReannouncedUserIsANewRecordOnlyWhenItsCloakChanged) {
  auto guild = std::make_shared<GuildService>(testing::guild_test_parts(std::make_shared<testing::GuildTestClock>()));
  auto queue = make_reply_queue<LinkRelayEvent>(io.get_executor(), std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(guild->install_link_relay_queue(link_relay_push(std::move(queue.first))));
  struct Case {
    const char* what;
    bool qualified;
    bool cloaked;
    std::optional<bool> was_cloaked;
    std::optional<LinkRelayEvent::Kind> queued;
  };
  const std::vector<Case> cases{
      {"nothing known before", true, false, std::nullopt, LinkRelayEvent::Kind::Present},
      {"same cloak", true, true, true, LinkRelayEvent::Kind::Update},
      {"cloaked now", true, true, false, LinkRelayEvent::Kind::Present},
      {"uncloaked now", true, false, true, LinkRelayEvent::Kind::Present},
      {"no qualified name", false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    GuildUser user = guild_user("Bob");
    if (c.qualified) {
      user.qualified_name = "Bob(st)";
    }
    user.flags = c.cloaked ? 1U : 0U;
    guild->queue_link_user_event(user, c.was_cloaked);
    std::optional<LinkRelayEvent> event = queue.second.try_next();
    ASSERT_EQ(event.has_value(), c.queued.has_value()) << c.what;
    if (event) {
      EXPECT_EQ(event->kind, *c.queued) << c.what;
      EXPECT_EQ(event->user, user) << c.what;
    }
  }
}

TEST_F(GuildLinkRelayTest, TheClusterViewFollowsTheTopologyAtStartAndOnEachTrigger) {
  GuildServiceParts parts = testing::guild_test_parts(std::make_shared<testing::GuildTestClock>());
  parts.executor = io.get_executor();
  parts.shutdown = std::make_shared<WatchValue<bool>>(false);
  const std::shared_ptr<WatchValue<bool>> shutdown = parts.shutdown;
  auto guild = std::make_shared<GuildService>(std::move(parts));

  // Without a link side a refresh changes nothing.
  testing::run_coro(io, [&] { return guild->refresh_cluster_view(); });
  EXPECT_FALSE(guild->cluster_ineligible());

  target->topology = {{"east.example", true}, {"west.example", false}};
  auto trigger = std::make_shared<WakeBell>(io.get_executor());
  ASSERT_TRUE(start_guild_cluster_tasks(guild, target, trigger));
  EXPECT_FALSE(start_guild_cluster_tasks(guild, target, trigger)) << "started once";
  io.restart();
  io.poll();
  EXPECT_TRUE(guild->cluster_ineligible()) << "the first refresh runs at start";
  EXPECT_EQ(guild->cluster_availability(), (std::vector<std::string>{"west.example"}));

  target->topology = {{"east.example", true}};
  trigger->ring();
  io.restart();
  io.poll();
  EXPECT_FALSE(guild->cluster_ineligible());
  EXPECT_EQ(target->calls, (std::vector<std::string>{"topology", "topology"}));

  // The shutdown signal ends the refresh task; no ring refreshes after it.
  shutdown->set(true);
  io.restart();
  io.poll();
  trigger->ring();
  io.restart();
  io.poll();
  EXPECT_EQ(target->calls.size(), 2u);
}

} // namespace
} // namespace kestrum::guild_link_relay_test
