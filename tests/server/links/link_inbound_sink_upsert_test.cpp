// A user a link connection publishes (the inbound sink's upsert): a nick new to this
// server is announced like any login, an update or a further terminal is not, and a nick
// a local session holds is no news either.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "links/link_event_sinks.hpp"
#include "registry/session_registry.hpp"
#include "server/links/sink_event_log.hpp"
#include "server/support/remote_entry.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

using UpsertEvents = testing::SinkEventLog;

NetworkUserView published_user(std::string nick, std::int64_t link_id, std::int32_t server) {
  NetworkUserView user = remote_entry(std::move(nick), link_id, server);
  user.link_speed = 4;
  return user;
}

struct UpsertFixture : RegistryHarness {
  UpsertFixture() {
    directory->set_session_registry(registry);
    (void)hotlist_cell->set(hotlist);
    (void)guild_cell->set(guild);
    sink = std::make_shared<LinkInboundSink>(
        testing::announcing_sink_handles(registry, directory, recorder, guild_cell, hotlist_cell),
        testing::sink_test_identity(), LinkRuntimeSettings{});
  }

  UpsertEvents events;
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(registry->lifecycle_mutex());
  std::shared_ptr<SinkHotlist> hotlist = std::make_shared<SinkHotlist>(events);
  std::shared_ptr<SinkGuild> guild = std::make_shared<SinkGuild>(events);
  std::shared_ptr<SinkRecorder> recorder = std::make_shared<SinkRecorder>(events);
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist_cell = std::make_shared<SetOnceWeak<HotlistContext>>();
  std::shared_ptr<SetOnceWeak<GuildService>> guild_cell = std::make_shared<SetOnceWeak<GuildService>>();
  std::shared_ptr<LinkInboundSink> sink;
};

TEST(LinkInboundSinkUpsert, OnlyANickNewToTheServerIsAnnounced) {
  UpsertFixture f;
  (void)f.login({.name = "Local"});
  const struct {
    const char* what;
    NetworkUserView user;
    bool replaced;
    UpsertEvents told;
  } cases[] = {
      {"a new nick", published_user("Ann", 5, 50), false,
       {"rate online Ann", "sign-on Ann 4", "guild update Ann"}},
      {"its update", published_user("ann", 5, 50), true, {}},
      {"a further terminal on another server", published_user("ANN", 6, 60), false, {}},
      {"a nick a local session holds", published_user("local", 5, 50), false, {}},
  };
  for (const auto& c : cases) {
    f.events.clear();
    const auto upserted = f.sink->report_remote_user(RemoteUserRecord{.entry = c.user}, false);
    ASSERT_TRUE(upserted.has_value()) << c.what;
    EXPECT_EQ(upserted->replaced.has_value(), c.replaced) << c.what;
    EXPECT_EQ(f.events, c.told) << c.what;
  }
  EXPECT_EQ(f.directory->remote_user_entries("ann").size(), 2u);
  EXPECT_TRUE(f.directory->lookup_terminal_user("local", 50).has_value());

  // Announced once, gone once: the departure of the link's users signs her off, under
  // the spelling of her last update.
  f.events.clear();
  f.sink->drop_link_users(6);
  f.sink->drop_link_users(5);
  EXPECT_EQ(f.events, (UpsertEvents{"rate offline ann", "sign-off ann", "guild departure ann"}));
}

} // namespace
} // namespace kestrum::testing
