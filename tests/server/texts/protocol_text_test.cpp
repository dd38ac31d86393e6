#include "texts/protocol_text.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/texts/protocol_text_shorthands.hpp"

namespace kestrum {
namespace {

// The override table is process-wide: every test starts and ends without one.
class ProtocolTextTest : public ::testing::Test {
protected:
  void SetUp() override { install_protocol_text_overrides(nullptr); }
  void TearDown() override { install_protocol_text_overrides(nullptr); }
};

TEST_F(ProtocolTextTest, RendersNamedArgumentsInAnyOrder) {
  const TextArg in_order[] = {{"username", "alice"}, {"balance", "10"}};
  const TextArg reversed[] = {{"balance", "10"}, {"username", "alice"}};
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::POINT_BALANCE_LINE, en, in_order),
            "<current point>  alice: 10");
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::POINT_BALANCE_LINE, en, reversed),
            "<current point>  alice: 10");
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::POINT_BALANCE_LINE, ja, reversed),
            "<現在のpoint>  alice: 10");
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::SERVER_CHANOP, en,
                                 {{"server_alias", "hub"}, {"username", "bob"}, {"channel", "#a"}}),
            "hub set bob as operator on channel #a.");
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::RECONNECT, ja, {}), "再接続が早すぎです！");
}

TEST_F(ProtocolTextTest, MismatchedArgumentsYieldTheUnfilledBuiltInText) {
  const std::vector<std::vector<TextArg>> cases = {
      {{"username", "alice"}},                                    // missing
      {{"username", "alice"}, {"balance", "10"}, {"extra", "x"}}, // extra
      {{"username", "alice"}, {"username", "bob"}},               // duplicate
      {{"username", "alice"}, {"Balance", "10"}},                 // wrong name
  };
  for (const auto& args : cases) {
    EXPECT_EQ(render_protocol_text(ProtocolTextKey::POINT_BALANCE_LINE, en, args),
              "<current point>  {username}: {balance}");
  }
}

TEST_F(ProtocolTextTest, ValuesAreNotSubstitutedAgain) {
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::POINT_BALANCE_LINE, en,
                                 {{"username", "{balance}"}, {"balance", "{username}"}}),
            "<current point>  {balance}: {username}");
}

TEST_F(ProtocolTextTest, OverridesReplaceTheTextInBothLanguages) {
  EXPECT_EQ(build_protocol_text_overrides({{{"Main", "CLOAK_SELF"}, "Cloak on"}}), 1u);
  for (const ProtocolLanguage language : {ja, en}) {
    const ProtocolTextRef cloak = lookup_protocol_text(ProtocolTextKey::CLOAK_SELF, language);
    EXPECT_TRUE(cloak.is_override());
    EXPECT_EQ(cloak.text(), "Cloak on");
    const ProtocolTextRef uncloak = lookup_protocol_text(ProtocolTextKey::UNCLOAK_SELF, language);
    EXPECT_FALSE(uncloak.is_override());
    EXPECT_EQ(uncloak.text(), builtin_protocol_text(ProtocolTextKey::UNCLOAK_SELF, language));
  }
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::CLOAK_SELF, en, {}), "Cloak on");

  install_protocol_text_overrides(nullptr);
  EXPECT_FALSE(lookup_protocol_text(ProtocolTextKey::CLOAK_SELF, ja).is_override());
  EXPECT_EQ(lookup_protocol_text(ProtocolTextKey::CLOAK_SELF, en).text(), "You are now cloaked.");
}

TEST_F(ProtocolTextTest, RenderingFallsBackFromAnOverrideThatDoesNotFit) {
  build_protocol_text_overrides({
      {{"Main", "POINT_BALANCE_LINE"}, "Balance of {username}: {balance}"},
      {{"Main", "RECONNECT"}, "Too fast, {user}"},
  });
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::POINT_BALANCE_LINE, en,
                                 {{"username", "alice"}, {"balance", "10"}}),
            "Balance of alice: 10");
  // The override wants an argument the caller does not pass: the built-in text is used.
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::RECONNECT, en, {}), "reconnecting too fast");
  // Neither fits: the built-in template comes back unfilled, never the override.
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::POINT_BALANCE_LINE, ja, {}),
            "<現在のpoint>  {username}: {balance}");
}

TEST_F(ProtocolTextTest, BuildTakesOnlyEntriesAtAKeysAddress) {
  const std::size_t count = build_protocol_text_overrides({
      {{"Channels", "INVITE_ALIAS"}, ""}, // an empty override is an override
      {{"Main", "INVITE_ALIAS"}, "wrong section"},
      {{"Mian", "RECONNECT"}, "misspelt section"},
      {{"Management", "tray.exit"}, "not a protocol text"},
      {{"Main", "reconnect"}, "variables are case-sensitive"},
  });
  EXPECT_EQ(count, 1u);
  const ProtocolTextRef alias = lookup_protocol_text(ProtocolTextKey::INVITE_ALIAS, ja);
  EXPECT_TRUE(alias.is_override());
  EXPECT_EQ(alias.text(), "");
  EXPECT_EQ(lookup_protocol_text(ProtocolTextKey::RECONNECT, en).text(), "reconnecting too fast");

  EXPECT_EQ(build_protocol_text_overrides({{{"Mian", "RECONNECT"}, "x"}}), 0u);
  EXPECT_EQ(lookup_protocol_text(ProtocolTextKey::INVITE_ALIAS, ja).text(), "招待");
}

TEST_F(ProtocolTextTest, AReferenceOutlivesTheTableThatHeldIt) {
  build_protocol_text_overrides({{{"Main", "CLOAK_SELF"}, std::string(100, 'x')}});
  const ProtocolTextRef taken = lookup_protocol_text(ProtocolTextKey::CLOAK_SELF, en);
  build_protocol_text_overrides({{{"Main", "CLOAK_SELF"}, std::string(100, 'y')}});
  install_protocol_text_overrides(nullptr);
  EXPECT_EQ(taken.text(), std::string(100, 'x'));
  EXPECT_EQ(lookup_protocol_text(ProtocolTextKey::CLOAK_SELF, en).text(), "You are now cloaked.");
}

// Reinstalling frees the table it replaces once nothing refers to it any more.
TEST_F(ProtocolTextTest, AReplacedTableIsFreedWithItsLastReference) {
  auto table = std::make_shared<ProtocolTextOverrides>();
  table->set(ProtocolTextKey::CLOAK_SELF, "first");
  const std::weak_ptr<const ProtocolTextOverrides> watched = table;
  install_protocol_text_overrides(std::move(table));

  std::optional<ProtocolTextRef> taken = lookup_protocol_text(ProtocolTextKey::CLOAK_SELF, ja);
  build_protocol_text_overrides({{{"Main", "CLOAK_SELF"}, "second"}});
  EXPECT_FALSE(watched.expired()); // still read through `taken`
  EXPECT_EQ(taken->text(), "first");
  taken.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(lookup_protocol_text(ProtocolTextKey::CLOAK_SELF, ja).text(), "second");
}

TEST_F(ProtocolTextTest, LookupsRunWhileTablesAreReinstalled) {
  const std::string override_text = "Cloak on";
  const std::string_view builtin = builtin_protocol_text(ProtocolTextKey::CLOAK_SELF, en);
  std::atomic<bool> stop = false;
  std::atomic<int> unexpected = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string text = render_protocol_text(ProtocolTextKey::CLOAK_SELF, en, {});
        if (text != override_text && text != builtin) {
          ++unexpected;
        }
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    build_protocol_text_overrides({{{"Main", "CLOAK_SELF"}, override_text}});
    install_protocol_text_overrides(nullptr);
  }
  stop = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
} // namespace kestrum
