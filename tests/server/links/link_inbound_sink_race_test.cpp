// The inbound sink's initial sync against admissions, kills and departures on other
// threads: whoever holds the user-ownership lock sees a snapshot's users, in the
// directory and in the snapshot's channel alike, either all or not at all.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "links/link_event_sinks.hpp"
#include "registry/session_registry.hpp"
#include "server/links/sink_previewed_steps.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

constexpr int kSyncUsers = 30;

RemoteUserRecord race_record(std::string nick, std::int64_t link_id, std::int32_t server) {
  RemoteUserRecord record;
  record.entry.name = std::move(nick);
  record.entry.level = UserLevel::User;
  record.entry.link_id = link_id;
  record.entry.link_slot = server;
  record.entry.link_speed = 3;
  return record;
}

// Link 5's snapshot: kSyncUsers users of server 70, each a member of #sync.
SyncSnapshot race_snapshot() {
  SyncSnapshot snapshot;
  snapshot.routes = {LinkRoute{.link_slot = 70, .first_text = "far.example"}};
  snapshot.channels.definitions = {LinkedChannelDefinition{.name = "#sync"}};
  for (int i = 0; i < kSyncUsers; ++i) {
    const std::string nick = fmt::format("sync{}", i);
    snapshot.users.push_back(race_record(nick, 0, 70));
    snapshot.memberships.push_back(LinkedChannelMembership{.nick = nick, .channels = {"#sync"}});
  }
  return snapshot;
}

struct RaceFixture {
  RaceFixture() {
    directory->set_session_registry(sessions.registry);
    (void)channels_cell->set(channels);
    auto identity = LocalLinkIdentity::create("KESTRUM 1.3.20", "19", 7, "kestrum", "");
    EXPECT_TRUE(identity.has_value());
    LinkSinkHandles handles;
    handles.sessions = sessions.registry;
    handles.directory = directory;
    handles.network_users = directory;
    handles.channels = channels_cell;
    sink = std::make_shared<LinkInboundSink>(std::move(handles), *identity, LinkRuntimeSettings{});
  }

  RegistryHarness sessions;
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(sessions.registry->lifecycle_mutex());
  std::shared_ptr<ChannelRegistry> channels = std::make_shared<ChannelRegistry>();
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels_cell =
      std::make_shared<SetOnceWeak<ChannelRegistry>>();
  std::shared_ptr<LinkInboundSink> sink;
};

TEST(LinkInboundSinkRace, NobodyHoldingTheOwnershipLockSeesHalfASnapshot) {
  RaceFixture f;
  constexpr int kRounds = 20;
  std::atomic<bool> done{false};
  std::atomic<int> applied{0};

  // Link 5 syncs and goes again, by link or by server. The admissions beside it make a
  // preview stale now and then: the sync takes a fresh one.
  std::thread syncing([&] {
    for (int round = 0; round < kRounds; ++round) {
      const auto answer = testing::sync_with_fresh_preview(*f.sink, race_snapshot(), 5);
      EXPECT_TRUE(answer.has_value());
      if (answer.has_value()) {
        ++applied;
      }
      if (round % 4 < 2) {
        f.sink->drop_link_users(5);
      } else {
        f.sink->drop_offline_server(70, 5);
      }
    }
    done = true;
  });
  // Link 6's users come, are killed and go, under nicks of their own.
  std::thread admitting([&] {
    for (int round = 0; !done; ++round) {
      const std::string nick = fmt::format("other{}", round % 7);
      EXPECT_TRUE(testing::admit_with_fresh_preview(*f.sink, race_record(nick, 6, 60)).has_value());
      if (round % 3 == 2) {
        EXPECT_TRUE(f.sink->kick_remote_user(nick, 60).has_value());
      }
      if (round % 5 == 4) {
        f.sink->drop_link_users(6);
      }
    }
  });

  std::vector<std::string> partial;
  while (!done) {
    const auto ownership = f.sessions.reg().lock_lifecycle();
    int listed = 0;
    for (int i = 0; i < kSyncUsers; ++i) {
      listed += f.directory->lookup_network_user_location(fmt::format("sync{}", i)).has_value() ? 1 : 0;
    }
    const auto members = static_cast<int>(f.channels->linked_member_list("#sync").size());
    if ((listed != 0 && listed != kSyncUsers) || members != listed) {
      partial.push_back(fmt::format("{} listed, {} members", listed, members));
    }
  }
  syncing.join();
  admitting.join();
  EXPECT_EQ(applied.load(), kRounds);
  EXPECT_TRUE(partial.empty()) << partial.size() << " partial views, first: " << partial.front();
  EXPECT_TRUE(f.directory->users_of_link(5).empty());
}

} // namespace
} // namespace kestrum
