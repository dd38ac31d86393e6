// A peer's initial sync applied with a collision preview: every failure before the
// commit leaves the registry, the directory, the channels and the database as they
// were; a local holder the preview gives the nick away from is evicted through the
// registry's link-collision step, leaves its channels before the newcomer joins them
// and is told as a departure.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "links/link_event_sinks.hpp"
#include "links/sync/collision_cleanup_check.hpp"
#include "registry/session_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/links/sink_event_log.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::SinkEventLog;

RemoteUserRecord preview_sync_record(std::string nick) {
  RemoteUserRecord record;
  record.entry.name = std::move(nick);
  record.entry.level = UserLevel::User;
  record.entry.link_slot = 70;
  record.entry.link_speed = 3;
  return record;
}

// Local "Bob" and "Cleo" (cloaked), both members of #room beside a local watcher that
// is in the channel registry only; the sink over them with a main database.
struct PreviewSyncFixture : RegistryHarness {
  PreviewSyncFixture() {
    directory->set_session_registry(registry);
    (void)hotlist_cell->set(hotlist);
    (void)guild_cell->set(guild);
    (void)channels_cell->set(room.registry);
    bob = login({.name = "Bob"});
    cleo = login({.name = "Cleo"});
    SessionRegistryTestAccess::edit(reg(), cleo, [](SessionEntry& entry) {
      entry.record->identity.cloaked = true;
    });
    room.joined(watcher, "#room");
    for (const SessionHandle& handle : {bob, cleo}) {
      const std::string name = handle == bob ? "Bob" : "Cleo";
      testing::ChannelTerminal& member = room.terminal(name);
      member.member.handle = handle;
      EXPECT_TRUE(room.registry->activate_session_index(handle));
      room.joined(member, "#room");
    }
    (void)room.received(watcher);
    events.clear();
  }

  std::shared_ptr<LinkInboundSink> make_sink() {
    LinkSinkHandles handles =
        testing::announcing_sink_handles(registry, directory, recorder, guild_cell, hotlist_cell);
    handles.database = accounts.database();
    handles.channels = channels_cell;
    return std::make_shared<LinkInboundSink>(std::move(handles), testing::sink_test_identity(),
                                             LinkRuntimeSettings{});
  }

  // bob and Ann of server 70 in #room, and one ban row.
  static SyncSnapshot snapshot() {
    SyncSnapshot snapshot;
    snapshot.users = {preview_sync_record("bob"), preview_sync_record("Ann")};
    snapshot.routes = {LinkRoute{.link_slot = 70, .first_text = "far.example"}};
    snapshot.channels.definitions = {LinkedChannelDefinition{.name = "#room"}};
    snapshot.memberships = {LinkedChannelMembership{.nick = "bob", .channels = {"#room"}},
                            LinkedChannelMembership{.nick = "Ann", .channels = {"#room"}}};
    snapshot.dump.bans = std::vector<LinkBanRow>{
        LinkBanRow{.admin = "peer", .reason = "linked", .user_mask = "spammer", .banned_at = 10}};
    return snapshot;
  }

  std::int64_t bans() { return testing::number(accounts, "SELECT COUNT(*) FROM ban_entries"); }

  SinkEventLog events;
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(registry->lifecycle_mutex());
  std::shared_ptr<testing::SinkHotlist> hotlist = std::make_shared<testing::SinkHotlist>(events);
  std::shared_ptr<testing::SinkGuild> guild = std::make_shared<testing::SinkGuild>(events);
  std::shared_ptr<testing::SinkRecorder> recorder = std::make_shared<testing::SinkRecorder>(events);
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist_cell =
      std::make_shared<SetOnceWeak<HotlistContext>>();
  std::shared_ptr<SetOnceWeak<GuildService>> guild_cell =
      std::make_shared<SetOnceWeak<GuildService>>();
  testing::ChannelRegistryHarness room;
  testing::ChannelTerminal& watcher = room.terminal("watcher");
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels_cell =
      std::make_shared<SetOnceWeak<ChannelRegistry>>();
  testing::AccountDatabase accounts;
  SessionHandle bob{};
  SessionHandle cleo{};
};

const LinkSyncDeadline kNoDeadline{.at = std::chrono::steady_clock::time_point::max()};

TEST(LinkInboundSinkPreviewSync, EveryFailureBeforeTheCommitChangesNothing) {
  struct Case {
    std::string what;
    // Runs before the preview (the registry may change after it through `late`).
    std::function<void(PreviewSyncFixture&, SyncSnapshot&)> early;
    std::function<void(PreviewSyncFixture&)> late;
    std::optional<LinkSinkError> error; // none: the snapshot comes back
  };
  const std::vector<Case> cases = {
      {"a login after the preview makes it stale", [](PreviewSyncFixture&, SyncSnapshot&) {},
       [](PreviewSyncFixture& f) { (void)f.login({.name = "ann"}); }, std::nullopt},
      {"a contested holder's terminal is already closing",
       [](PreviewSyncFixture& f, SyncSnapshot&) { SessionRegistryTestAccess::mark_closing(f.reg(), f.bob); },
       [](PreviewSyncFixture&) {}, LinkSinkError::LocalSessionCleanupPrepare},
      {"a channel name the link rules refuse",
       [](PreviewSyncFixture&, SyncSnapshot& s) { s.memberships[1].channels = {std::string(33, 'c')}; },
       [](PreviewSyncFixture&) {}, LinkSinkError::InboundChannelDefinitionPrepare},
      {"the dump's transfer totals name no stored account",
       [](PreviewSyncFixture&, SyncSnapshot& s) {
         s.dump.transfer_counts = {LinkTransferCount{.account_id = std::string(16, 'x'), .downloads = 1}};
       },
       [](PreviewSyncFixture&) {}, LinkSinkError::InboundSyncPersistence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewSyncFixture f;
    const auto sink = f.make_sink();
    SyncSnapshot snapshot = PreviewSyncFixture::snapshot();
    c.early(f, snapshot);
    const auto preview = sink->preview_user_collisions(snapshot.users);
    ASSERT_TRUE(preview.has_value());
    c.late(f);
    const SyncSnapshot sent = snapshot;
    const auto answer = sink->apply_sync_snapshot_with_preview(*preview, std::move(snapshot), 5, kNoDeadline);
    if (c.error) {
      EXPECT_EQ(answer, std::unexpected(*c.error));
    } else {
      ASSERT_TRUE(answer.has_value());
      ASSERT_TRUE(std::holds_alternative<SyncSnapshot>(*answer));
      const SyncSnapshot& back = std::get<SyncSnapshot>(*answer);
      EXPECT_EQ(back.users, sent.users);
      ASSERT_EQ(back.memberships.size(), sent.memberships.size());
      for (std::size_t i = 0; i < sent.memberships.size(); ++i) {
        EXPECT_EQ(back.memberships[i].nick, sent.memberships[i].nick);
        EXPECT_EQ(back.memberships[i].channels, sent.memberships[i].channels);
      }
      EXPECT_EQ(back.dump.bans, sent.dump.bans);
    }
    EXPECT_TRUE(f.reg().is_name_taken("bob"));
    EXPECT_FALSE(f.controls.at(f.bob).is_raised());
    EXPECT_FALSE(f.directory->lookup_network_user("bob").has_value());
    EXPECT_FALSE(f.directory->lookup_network_user("ann").has_value());
    EXPECT_FALSE(f.room.registry->is_defined_by_link(5, "#room").value_or(true));
    EXPECT_EQ(f.room.registry->linked_member_list("#room"), std::vector<LinkedChannelMember>{});
    EXPECT_EQ(f.bans(), 0);
    EXPECT_TRUE(testing::ChannelRegistryHarness::received(f.watcher).empty());
    EXPECT_TRUE(f.events.empty());
  }
}

TEST(LinkInboundSinkPreviewSync, AnEvictedHolderLeavesItsChannelsFirstAndDeparts) {
  PreviewSyncFixture f;
  const auto sink = f.make_sink();
  SyncSnapshot snapshot = PreviewSyncFixture::snapshot();
  snapshot.users.push_back(preview_sync_record("CLEO"));
  const auto preview = sink->preview_user_collisions(snapshot.users);
  ASSERT_TRUE(preview.has_value());
  const auto answer = sink->apply_sync_snapshot_with_preview(*preview, std::move(snapshot), 5, kNoDeadline);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(*answer));
  EXPECT_TRUE(std::get<SyncApplied>(*answer).skipped.empty());

  // The local terminals are gone and told to close; the nicks are the link's now.
  EXPECT_FALSE(f.reg().snapshot_by_session(f.bob).has_value());
  EXPECT_FALSE(f.reg().snapshot_by_session(f.cleo).has_value());
  EXPECT_TRUE(f.controls.at(f.bob).is_raised());
  EXPECT_TRUE(f.controls.at(f.cleo).is_raised());
  EXPECT_EQ(f.directory->lookup_network_user("bob")->link_id, 5);
  EXPECT_EQ(f.bans(), 1);
  // The watcher sees the local users part before the linked ones join; the evicted
  // terminals have nothing left for their own end to take out.
  EXPECT_EQ(testing::ChannelRegistryHarness::received(f.watcher),
            (std::vector<testing::DecodedFrame>{{407, "#room Bob 0 0"},
                                                {407, "#room Cleo 0 0"},
                                                {406, "#room Ann 0 3"},
                                                {406, "#room bob 0 3"}}));
  const auto leftover = f.room.registry->take_session_out(f.bob);
  ASSERT_TRUE(leftover.has_value());
  EXPECT_TRUE(leftover->channel_names.empty());
  // Departures first, the cloaked one's sign-off marked so, then the arrivals.
  EXPECT_EQ(f.events, (SinkEventLog{"rate offline Bob", "rate offline Cleo", "sign-off Bob",
                                    "guild departure Bob", "sign-off Cleo cloaked",
                                    "guild departure Cleo", "rate online Ann", "rate online bob",
                                    "rate online CLEO", "sign-on Ann 3", "guild update Ann",
                                    "sign-on bob 3", "guild update bob", "sign-on CLEO 3",
                                    "guild update CLEO"}));
}

TEST(CollisionCleanupCheck, TheEvictionMustEndExactlyTheContestedNicks) {
  const auto terminal = [](std::string key) {
    return CollisionTerminal{.username_key = std::move(key), .handle = {}, .sorted_key = {}, .control = {}};
  };
  struct Case {
    std::string what;
    std::vector<std::string> contested;
    std::vector<CollisionTerminal> terminals;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"nothing contested, nothing ended", {}, {}, true},
      {"one nick with two terminals, any letter case", {"Bob"}, {terminal("bob"), terminal("bob")}, true},
      {"a contested nick the eviction misses", {"Bob", "Ann"}, {terminal("bob")}, false},
      {"a terminal of a nick nobody contested", {"Bob"}, {terminal("bob"), terminal("carol")}, false},
      {"an eviction where nothing was contested", {}, {terminal("bob")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanup_matches_contested(c.contested, c.terminals), c.matches) << c.what;
  }
}

} // namespace
} // namespace kestrum
