// What the initial sync of a new classic link sends of the guild: the guild users that
// have a qualified name, in the snapshot, with the public channels each sits in under that
// name; nothing of the guild once its service is gone.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/link_event_sinks.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/links/store/linked_server_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/set_once_cells.hpp"

namespace kestrum {
namespace initial_sync_guild_presentation_test {
namespace {

// Reports one fixed epoch and totals that are present but zero, so the share figures cannot differ
// from one capture to the next and the test sees the guild part alone.
class SteadyShares final : public LinkShareSource {
public:
  std::uint64_t epoch() const override { return 2; }
  std::optional<ShareVisibleTotals> totals() const override { return ShareVisibleTotals{0, 0}; }
};

struct GuildCaptureTest : ::testing::Test, testing::LinkedServerDatabase {
  boost::asio::io_context io;
  RegistryHarness users;
  // Built on the registry's own lifecycle mutex, so registry and directory are guarded by one
  // lock. Members are initialised in the order they are declared, so users has to stay above this
  // one.
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(users.registry->lifecycle_mutex());
  std::shared_ptr<ChannelRegistry> channels = std::make_shared<ChannelRegistry>();
  std::shared_ptr<const LinkShareSource> shares = std::make_shared<SteadyShares>();
  std::shared_ptr<const std::atomic<std::uint64_t>> capacity =
      std::make_shared<const std::atomic<std::uint64_t>>(100);
  std::shared_ptr<GuildService> guild =
      std::make_shared<GuildService>(testing::guild_test_parts(std::make_shared<testing::GuildTestClock>()));

  // Builds new cells and a new sink on every call from what the members hold at that moment, so a
  // test can change a member and capture again. A capture that fails is recorded as a test failure
  // before the empty value is returned, so it cannot pass for a guild with nothing to present.
  GuildLinkPresentations captured_guild() {
    LinkSinkHandles handles;
    handles.sessions = users.registry;
    handles.directory = directory;
    handles.channels = testing::cell_of(channels);
    handles.session_capacity = testing::cell_of(capacity);
    handles.shares = testing::cell_of(shares);
    handles.guild = testing::cell_of(guild);
    const RegisteredSyncSink sink(std::make_shared<const LinkedServerRepository>(db.database(), settings),
                                  std::move(handles), LinkRuntimeSettings{});
    auto snapshot = sink.capture_initial_sync_snapshot();
    EXPECT_TRUE(snapshot.has_value());
    return snapshot ? snapshot->guild : GuildLinkPresentations{};
  }
};

TEST_F(GuildCaptureTest, PresentedUsersGoWithTheirPublicChannels) {
  testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key());
  (void)guild->presence().attach_peer("south.example", "South", std::string("S"), 1);
  auto nobody_here = [](std::string_view) { return false; };
  for (const char* nick : {"carol", "dave"}) {
    (void)guild->presence().upsert_peer_user(
        "south.example", 1,
        protocol::GuildUserAnnounce{"south.example", nick, 5, protocol::GuildUserLevel::User, 3, 2, "client", 0},
        false, nobody_here);
  }
  const std::vector<GuildUser> presented = guild->presence().presented_users();
  ASSERT_EQ(presented.size(), 2U);
  ASSERT_EQ(channels->set_linked_presence("#room", "remo", 4, 2, true), LinkedPresenceOutcome::Changed);
  // Carol alone is put in a channel. Both users are sent, yet the expected channel list below has
  // one pair.
  ASSERT_TRUE(channels->set_guild_member("carol", "south.example", "#room", true).has_value());

  const GuildLinkPresentations sent = captured_guild();
  ASSERT_EQ(sent.users.size(), 2U);
  // The qualified name is looked up by nick rather than spelled out, so the test does not depend
  // on how it is formed, just on its being different from the bare nick.
  std::optional<std::string> carol;
  for (const GuildUser& user : presented) {
    if (user.nick == "carol") {
      carol = user.qualified_name;
    }
  }
  ASSERT_TRUE(carol.has_value());
  EXPECT_NE(*carol, "carol") << "the name classic links see is the qualified one";
  EXPECT_EQ(sent.channels, (std::vector<std::pair<std::string, std::string>>{{*carol, "#room"}}));
  // Both peers were announced with the same client and share count, so the entries need no
  // matching by name. The size check above keeps this loop from passing on an empty list.
  for (const PresentedGuildUser& user : sent.users) {
    EXPECT_EQ(user.client, "client");
    EXPECT_EQ(user.shared_files, 3U);
  }

  // The next capture fills its guild cell from this now empty pointer.
  guild.reset();
  EXPECT_EQ(captured_guild(), GuildLinkPresentations{}) << "no guild service: nothing of it";
}

} // namespace
} // namespace initial_sync_guild_presentation_test
} // namespace kestrum
