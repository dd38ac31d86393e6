/*
 * Checks the wiring that builds one guild service from the runtime settings and hands it to the
 * session services and a weak slot, and what happens when its texts are missing. The fixture
 * supplies the settings, a shared registry and a captured diagnostic log. Further tests work on a
 * guild service directly: the background load of its peers, and the name patterns it reserves as
 * its own label changes.
 */
#include "service/guild_relay_wiring.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "server/guild/guild_test_support.hpp"

namespace kestrum {
namespace {

RelayTextLookup texts_of(std::map<ProtocolTextKey, std::string> table) {
  // The lookup owns its table, so it stays valid after the map passed in is gone. A key that is
  // not in the table gives nullopt, which is how a test leaves a text out.
  return [table = std::move(table)](ProtocolTextKey key) -> std::optional<std::string> {
    const auto it = table.find(key);
    return it == table.end() ? std::nullopt : std::optional(it->second);
  };
}

const std::map<ProtocolTextKey, std::string> kBothTexts = {
    {ProtocolTextKey::PRIVATE_MESSAGE_OFFLINE_PREFIX, "user "},
    {ProtocolTextKey::PRIVATE_MESSAGE_OFFLINE_SUFFIX, " is not online"},
};

class GuildRelayWiringTest : public ::testing::Test {
protected:
  GuildRelayWiringTest() {
    settings.server_fqdn = "hub.example";
    settings.display_name = "hub";
    settings.max_payload = 2048;
    settings.protocol_locale = ProtocolLocale::English;
    // Handles and services share one registry, so the guild's sessions() can be compared with it
    // by pointer.
    handles.sessions = registry;
    services.registry = registry;
  }

  std::shared_ptr<GuildService> wire(const RelayTextLookup& texts) {
    return wire_guild_relay(settings, handles, services, slot, texts, {});
  }

  std::vector<std::string> lines;
  // Declared after lines, so the sink is removed before the vector it writes to is destroyed.
  ScopedDiagnosticSink capture{[this](std::string_view line) { lines.emplace_back(line); }};
  OpenNapRuntimeSettings settings;
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  LinkSinkHandles handles;
  SessionServices services;
  SetOnceWeak<GuildService> slot;
};

TEST_F(GuildRelayWiringTest, EveryHolderReceivesTheOneGuild) {
  const auto guild = wire(texts_of(kBothTexts));
  ASSERT_NE(guild, nullptr);
  EXPECT_EQ(services.guild, guild);
  // The slot holds the guild weakly, so upgrade() finds it here because guild and services still
  // own it.
  EXPECT_EQ(slot.upgrade(), guild);
  EXPECT_EQ(guild->user_offline_texts(),
            (std::pair<std::string, std::string>{"user ", " is not online"}));
  EXPECT_EQ(guild->max_payload(), 2048U);
  EXPECT_EQ(guild->language(), ProtocolLanguage::English);
  EXPECT_EQ(guild->local_identity(), (GuildIdentity{"hub.example", "hub"}));
  EXPECT_EQ(guild->sessions(), registry);
  EXPECT_TRUE(lines.empty());
}

TEST_F(GuildRelayWiringTest, TheBeforeTextDecidesWhetherThereIsAGuild) {
  struct Case {
    const char* name;
    std::map<ProtocolTextKey, std::string> texts;
    std::optional<std::pair<std::string, std::string>> offline; // none: no guild
  };
  // Text 209 is the prefix and 210 the suffix. Without the prefix there is no guild, whether or
  // not the suffix is there. Without the suffix alone there is a guild, and its second text is
  // empty.
  const std::vector<Case> cases = {
      {"without 209", {{ProtocolTextKey::PRIVATE_MESSAGE_OFFLINE_SUFFIX, " is not online"}},
       std::nullopt},
      {"without either", {}, std::nullopt},
      {"without 210",
       {{ProtocolTextKey::PRIVATE_MESSAGE_OFFLINE_PREFIX, "user "}},
       std::pair<std::string, std::string>{"user ", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // The services are shared between the cases, so a guild left from an earlier one would hide a
    // wiring that sets none. The slot can be set once, hence a new one for each case.
    services.guild.reset();
    SetOnceWeak<GuildService> fresh_slot;
    const auto guild = wire_guild_relay(settings, handles, services, fresh_slot, texts_of(c.texts), {});
    if (!c.offline) {
      EXPECT_EQ(guild, nullptr);
      EXPECT_EQ(services.guild, nullptr);
      EXPECT_EQ(fresh_slot.upgrade(), nullptr);
      EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_GUILD_DEGRADED error_id=relay-messages\n"});
      continue;
    }
    ASSERT_NE(guild, nullptr);
    EXPECT_EQ(guild->user_offline_texts(), *c.offline);
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(GuildRelayWiringTest, AnInvalidShortLabelIsStoredEmpty) {
  struct Case {
    std::string label;
    std::string stored;
  };
  // 16 characters is the longest label kept: 16 times 'h' is stored as given, 17 times is stored
  // empty rather than cut short.
  const std::vector<Case> cases = {
      {"hub", "hub"},
      {std::string(16, 'h'), std::string(16, 'h')},
      {std::string(17, 'h'), ""},
      {"-", ""},
      {"two words", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settings.display_name = c.label;
    SetOnceWeak<GuildService> fresh_slot;
    const auto wired = wire_guild_relay(settings, handles, services, fresh_slot,
                                        texts_of(kBothTexts), {});
    ASSERT_NE(wired, nullptr);
    EXPECT_EQ(wired->local_identity().short_label, c.stored) << "at wiring";

    // Starts with a valid label other than the expected results, so an update that was ignored
    // would leave "start" and fail the check.
    GuildService updated(GuildServiceParts{.identity = {"hub.example", "start"}});
    updated.update_identity(GuildIdentity{"hub.example", c.label});
    EXPECT_EQ(updated.local_identity().short_label, c.stored) << "on update";
  }
}

TEST(GuildPeersLoadTask, ReportsAStoreItCannotReadAndEnds) {
  std::vector<std::string> lines;
  const ScopedDiagnosticSink capture{[&lines](std::string_view line) { lines.emplace_back(line); }};
  boost::asio::io_context io;
  auto guild = std::make_shared<GuildService>(); // no database
  spawn_guild_peers_load(io.get_executor(), guild, std::nullopt);
  // run_for returns early when no work is left, and stopped() then tells that end from the five
  // seconds running out.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped());
  // The test's own share is the last one, so the finished task has let go of the guild.
  EXPECT_EQ(guild.use_count(), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_GUILD_DEGRADED error_id=peers-load error=guild peer storage failed\n"}));
}

// A new label is this server's reserved guild tag from the update on, so a local nick
// can no longer pose as one of its guild users; the old label is free again.
TEST(GuildServiceIdentity, AChangedLabelIsReservedAtOnce) {
  boost::asio::io_context io;
  GuildService guild(GuildServiceParts{.identity = {"hub.example", "hub"}});
  testing::add_guild_test_peer(guild, io, "south.example", testing::guild_test_key());
  guild.refresh_server_names(); // as the peers load does
  struct Step {
    GuildIdentity next;
    bool old_tag_reserved;
    bool new_tag_reserved;
  };
  // The steps build on each other, each replacing the label the last one left. After "north",
  // "bob(hub)" is free and "bob(north)" is reserved. "-" then frees "bob(north)" too and reserves
  // nothing in its place.
  const std::vector<Step> steps = {
      {{"hub.example", "hub"}, true, false},
      {{"hub.example", "north"}, false, true},
      {{"hub.example", "-"}, false, false}, // not a label: stored empty
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.next.short_label);
    guild.update_identity(step.next);
    EXPECT_EQ(guild.matches_name_pattern("bob(hub)"), step.old_tag_reserved);
    EXPECT_EQ(guild.matches_name_pattern("bob(north)"), step.new_tag_reserved);
    // The peer's name has to stay reserved through every change of the local label.
    EXPECT_TRUE(guild.matches_name_pattern("bob(south.example)"));
  }
}

} // namespace
} // namespace kestrum
