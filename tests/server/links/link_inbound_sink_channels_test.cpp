// A linked server's channel definition through the inbound sink: the live channel, the
// topic its local members are told, the stored row of a registered channel, and a failed
// store that leaves the live change in place.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registered_channel_store.hpp"
#include "links/link_event_sinks.hpp"
#include "registry/session_outbox.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/links/stored_live_channel.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::testing {
namespace {

// A sink that reaches only a channel registry with one local member and a main database.
struct DefinitionSinkFixture {
  DefinitionSinkFixture() : local(h.terminal("local")) {
    (void)channels_cell->set(h.registry);
    store_channel("#Stored", "stored topic");
    h.joined(local, "#stored");
    h.joined(local, "#room");
    (void)h.received(local);
    auto identity = LocalLinkIdentity::create("KESTRUM 1.3.20", "19", 7, "kestrum", "");
    EXPECT_TRUE(identity.has_value());
    LinkSinkHandles handles;
    handles.channels = channels_cell;
    handles.database = db.database();
    handles.language = ProtocolLanguage::English;
    sink = std::make_shared<LinkInboundSink>(std::move(handles), *identity, LinkRuntimeSettings{});
  }

  void store_channel(const std::string& name, std::string topic) {
    store_live_channel(db.database(), *h.registry, name, std::move(topic));
  }

  [[nodiscard]] std::optional<ChannelDefinition> stored_row(std::string_view key) {
    const auto stored = load_registered_channels(db.database());
    if (!stored) {
      return std::nullopt;
    }
    const ChannelDefinition* found = find_definition_by_key(stored->definitions, key);
    return found == nullptr ? std::nullopt : std::optional(*found);
  }

  ChannelRegistryHarness h;
  ChannelTerminal& local;
  testing::AccountDatabase db;
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels_cell =
      std::make_shared<SetOnceWeak<ChannelRegistry>>();
  std::shared_ptr<LinkInboundSink> sink;
};

TEST(LinkInboundSinkDefinitions, TheTopicReachesLocalMembersAndTheStoredRow) {
  DefinitionSinkFixture f;
  const struct {
    const char* what;
    LinkedChannelDefinition definition;
    std::vector<DecodedFrame> told;
    std::string stored_topic;
  } cases[] = {
      {"no topic: nothing told, the row stays", {.name = "#STORED"}, {}, "stored topic"},
      {"a topic for the stored channel", {.name = "#STORED", .topic = "linked topic"},
       {{410, "#Stored linked topic"}}, "linked topic"},
      {"the same topic again", {.name = "#stored", .topic = "linked topic"}, {}, "linked topic"},
      {"a channel without a row", {.name = "#room", .topic = "room topic"},
       {{410, "#room room topic"}}, "linked topic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.sink->apply_channel_definition(5, c.definition), false) << c.what;
    EXPECT_EQ(f.h.received(f.local), c.told) << c.what;
    ASSERT_TRUE(f.stored_row("#stored").has_value()) << c.what;
    EXPECT_EQ(f.stored_row("#stored")->topic, c.stored_topic) << c.what;
  }
  EXPECT_FALSE(f.stored_row("#room").has_value());

  // A channel the link creates and marks registered gets a row here; one it does not
  // mark stays without.
  EXPECT_EQ(f.sink->apply_channel_definition(5, {.name = "#Linked", .modes = ChannelModes::kRegistered}), true);
  EXPECT_TRUE(f.stored_row("#linked").has_value());
  EXPECT_EQ(f.sink->apply_channel_definition(5, {.name = "#passing"}), true);
  EXPECT_FALSE(f.stored_row("#passing").has_value());
  EXPECT_EQ(f.sink->channel_defined_by_link(5, "#PASSING"), true);
}

TEST(LinkInboundSinkDefinitions, AFailedStoreIsLoggedAndTheLiveTopicStays) {
  DefinitionSinkFixture f;
  f.db.exec("DROP TABLE registered_channels");
  testing::CapturedLines lines;
  EXPECT_EQ(f.sink->apply_channel_definition(5, {.name = "#stored", .topic = "linked topic"}), false);
  EXPECT_EQ(lines.lines,
            (std::vector<std::string>{"KESTRUM_SERVER_LINK_DEGRADED channel-state-persistence\n"}));
  EXPECT_EQ(f.h.received(f.local), (std::vector<DecodedFrame>{{410, "#Stored linked topic"}}));
  EXPECT_EQ(f.h.registry->channel_snapshot("#stored").value()->topic, "linked topic");
}

TEST(LinkInboundSinkDefinitions, AMemberWhoseQueueIsFullCostsOneDropLine) {
  DefinitionSinkFixture f;
  ChannelTerminal& full = f.h.terminal("full", {.outbox_bytes = 100});
  f.h.joined(full, "#room");
  (void)f.h.received(f.local);
  // Something already waits in its outbox: the topic notice overflows it.
  ASSERT_EQ(try_send_within_byte_budget(full.member.outbox, OutboxMessage{}).status,
            OutboxSendStatus::Sent);
  testing::CapturedLines lines;
  EXPECT_EQ(f.sink->apply_channel_definition(5, {.name = "#room", .topic = "room topic"}), false);
  EXPECT_EQ(f.h.received(f.local), (std::vector<DecodedFrame>{{410, "#room room topic"}}));
  EXPECT_EQ(lines.lines, (std::vector<std::string>{
                             "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-membership "
                             "attempted=2 failed=1 queue_full=1 closed=0\n"}));
}

} // namespace
} // namespace kestrum::testing
