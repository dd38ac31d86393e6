/*
 * Checks the stored form of a channel's settings: how a definition is built and refused, how
 * default texts are filled in, and how operator and voice lists are set. It also covers the
 * conversion from a live channel's snapshot, the lookup by key, the text form of a name list, and
 * the wording of store errors. Most tests start from plain_definition or a valid snapshot and
 * change one thing, so that a refusal has a single cause. Refusals come back as error values, and
 * the tests that look at the kind expect InvalidChannel.
 */
#include "channels/records/channel_definition.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/records/channel.hpp"
#include "texts/login_welcome.hpp"

namespace kestrum {
namespace {

using StoreKind = ChannelStoreError::Kind;
using Names = std::vector<std::string>;

// Uses from_parts, so the name is kept as given. A refused definition throws, which ends the test
// with a clear message instead of reading a value that is not there.
ChannelDefinition plain_definition(std::string_view name) {
  auto definition = ChannelDefinition::from_parts(name, "topic", false, UserLevel::User, 100);
  if (!definition) {
    throw std::logic_error("test definition refused");
  }
  return std::move(*definition);
}

TEST(ChannelDefinition, ConstructorsCheckNameAndMemberLimit) {
  // The spaces are removed inside the name as well as around it, and 2 is the smallest member
  // limit these tests see accepted.
  const auto normalized = ChannelDefinition::create(" my chat ", "t", true, UserLevel::Leech, 2);
  ASSERT_TRUE(normalized.has_value()) << error_debug(normalized.error());
  EXPECT_EQ(normalized->name(), "mychat");
  EXPECT_EQ(normalized->member_limit(), 2U);
  EXPECT_TRUE(normalized->is_private);
  EXPECT_EQ(normalized->min_level, UserLevel::Leech);
  EXPECT_TRUE(normalized->operators().empty());
  EXPECT_TRUE(normalized->motd.empty());
  EXPECT_FALSE(normalized->is_moderated || normalized->is_topic_changeable ||
               normalized->is_anonymous);

  // from_parts keeps the bytes that create would normalise.
  const auto kept = ChannelDefinition::from_parts(" my chat ", "t", false, UserLevel::User, 2);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name(), " my chat ");
  // The key keeps the spaces too, so " my chat " and the "mychat" that create makes are different
  // channels to a lookup.
  EXPECT_EQ(kept->key(), " my chat ");

  struct Case {
    const char* what;
    std::string name;
    std::uint16_t limit;
  };
  const Case refused[] = {
      {"member limit 1", "#a", 1},
      {"member limit 0", "#a", 0},
      {"inner hash", "a#b", 100},
      {"33 bytes", std::string(33, 'a'), 100},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const auto created = ChannelDefinition::create(c.name, "", false, UserLevel::User, c.limit);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind, StoreKind::InvalidChannel);
  }
  // Keeping the bytes does not mean skipping the checks: a control character or a member limit
  // below 2 is still refused.
  EXPECT_FALSE(ChannelDefinition::from_parts("a\nb", "", false, UserLevel::User, 100));
  EXPECT_FALSE(ChannelDefinition::from_parts("#a", "", false, UserLevel::User, 1));
}

TEST(ChannelDefinition, NewChannelsAndDefaultTexts) {
  // Only a name and a language are given, so the level, the limit of 100 and the public setting
  // checked below are the defaults of a new channel.
  const auto created = ChannelDefinition::for_new_channel("Lobby", ProtocolLanguage::English);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->name(), "Lobby");
  EXPECT_EQ(created->topic, "Welcome to the Lobby channel.");
  EXPECT_FALSE(created->is_private);
  EXPECT_EQ(created->min_level, UserLevel::User);
  EXPECT_EQ(created->member_limit(), 100U);
  EXPECT_FALSE(ChannelDefinition::for_new_channel("", ProtocolLanguage::English));

  ChannelDefinition empty_texts = plain_definition("#room");
  // plain_definition sets a topic but no MOTD, so clearing the topic leaves both texts empty and
  // both must be filled.
  empty_texts.topic.clear();
  empty_texts.fill_default_texts(ProtocolLanguage::English);
  EXPECT_EQ(empty_texts.topic, "Welcome to the #room channel.");
  EXPECT_EQ(empty_texts.motd, render_default_channel_motd(ProtocolLanguage::English, "#room"));

  ChannelDefinition set_texts = plain_definition("#room");
  set_texts.motd = "own";
  // Asking for Japanese makes an overwrite visible, since any default text would differ from the
  // "topic" and "own" already set.
  set_texts.fill_default_texts(ProtocolLanguage::Japanese);
  EXPECT_EQ(set_texts.topic, "topic");
  EXPECT_EQ(set_texts.motd, "own");
}

TEST(ChannelDefinition, ListSettersRefuseInvalidAndRepeatedNames) {
  struct Case {
    const char* what;
    Names names;
    bool multibyte;
    bool accepted;
  };
  // Names that differ only in case count as repeated, beyond ASCII too: "ΩA" and "ωa" clash. That
  // case needs the multibyte flag, because without it the names would be refused for their
  // characters and not for the repeat.
  const Case cases[] = {
      {"distinct", {"User1", "User2"}, false, true},
      {"empty", {}, false, true},
      {"case repeat", {"User1", "user1"}, false, false},
      {"unicode case repeat", {"ΩA", "ωa"}, true, false},
      {"multibyte in ascii mode", {"日本"}, false, false},
      {"multibyte in two-byte mode", {"日本"}, true, true},
      {"space", {"a b"}, false, false},
      {"empty name", {""}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Operators and voices obey the same rules, so each case runs once against either list.
    for (const bool voices : {false, true}) {
      ChannelDefinition definition = plain_definition("#a");
      // A known list is put in first, so that a refused call can be seen to leave it untouched.
      const Names before{"Keep"};
      ASSERT_TRUE(voices ? definition.set_voices(before, false)
                         : definition.set_operators(before, false));
      const auto set = voices ? definition.set_voices(c.names, c.multibyte)
                              : definition.set_operators(c.names, c.multibyte);
      const Names& list = voices ? definition.voices() : definition.operators();
      EXPECT_EQ(set.has_value(), c.accepted);
      if (c.accepted) {
        EXPECT_EQ(list, c.names);
      } else {
        EXPECT_EQ(set.error().kind, StoreKind::InvalidChannel);
        // A setter replaces the whole list or nothing; "User1" from the refused pair must not have
        // been stored.
        EXPECT_EQ(list, before);
      }
    }
  }
}

TEST(ChannelDefinition, FromLiveChannel) {
  // Holds repeated names, a ban and a mode for each flag expected to be set, so the checks show
  // both what is carried over and what is left out.
  ChannelSnapshot snapshot{
      .min_level = 2,
      .name = "#Live",
      .topic = "live topic",
      .operators = {"Bob", "bob", "Ann"},
      .voices = {"Vic", "VIC"},
      .bans = {"troll"},
      .modes = ChannelModes::kRegistered | ChannelModes::kPrivate | ChannelModes::kTopic,
      .member_limit = 7,
      .locally_defined = true,
  };
  const auto definition = ChannelDefinition::from_live_channel(snapshot, false);
  ASSERT_TRUE(definition.has_value()) << error_debug(definition.error());
  EXPECT_EQ(definition->name(), "#Live");
  EXPECT_EQ(definition->topic, "live topic");
  // The snapshot holds the level as a number, and 2 maps to Moderator.
  EXPECT_EQ(definition->min_level, UserLevel::Moderator);
  EXPECT_EQ(definition->member_limit(), 7U);
  EXPECT_TRUE(definition->is_private);
  EXPECT_FALSE(definition->is_moderated);
  EXPECT_TRUE(definition->is_topic_changeable);
  // Unlike the setters, the conversion drops a repeated name instead of refusing it, and the first
  // spelling wins: "Bob" stays and "bob" goes.
  EXPECT_EQ(definition->operators(), (Names{"Bob", "Ann"}));
  EXPECT_EQ(definition->voices(), (Names{"Vic"}));
  // Neither the MOTD, nor the bans, nor anonymity come along.
  EXPECT_TRUE(definition->motd.empty());
  EXPECT_FALSE(definition->is_anonymous);
  EXPECT_TRUE(definition->anonymous_label.empty());

  struct Case {
    const char* what;
    void (*change)(ChannelSnapshot&);
  };
  const Case refused[] = {
      {"member limit 1", [](ChannelSnapshot& s) { s.member_limit = 1; }},
      {"empty name", [](ChannelSnapshot& s) { s.name.clear(); }},
      {"level above Console", [](ChannelSnapshot& s) { s.min_level = 6; }},
      {"invalid operator", [](ChannelSnapshot& s) { s.operators = {"a b"}; }},
      {"invalid voice", [](ChannelSnapshot& s) { s.voices = {""}; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // Each case changes a fresh copy of the snapshot that was accepted above, so one case cannot
    // spoil the next.
    ChannelSnapshot changed = snapshot;
    c.change(changed);
    const auto refused_definition = ChannelDefinition::from_live_channel(changed, false);
    ASSERT_FALSE(refused_definition.has_value());
    EXPECT_EQ(refused_definition.error().kind, StoreKind::InvalidChannel);
  }
}

TEST(ChannelDefinition, FindByKeyAndNameListText) {
  const std::vector<ChannelDefinition> definitions{plain_definition("#One"),
                                                   plain_definition("#two")};
  // The result points into the vector that was searched, so it is valid only while that vector is
  // neither changed nor destroyed.
  EXPECT_EQ(find_definition_by_key(definitions, "#one"), &definitions[0]);
  EXPECT_EQ(find_definition_by_key(definitions, "#two"), &definitions[1]);
  EXPECT_EQ(find_definition_by_key(definitions, "#One"), nullptr); // keys are lower case
  EXPECT_EQ(find_definition_by_key(definitions, "#three"), nullptr);

  EXPECT_EQ(channel_name_list_text(Names{}), "[]");
  EXPECT_EQ(channel_name_list_text(Names{"Bob", "Ann"}), R"(["Bob","Ann"])");
  // Quotes and backslashes are escaped as in JSON, while characters beyond ASCII are written as
  // they are.
  EXPECT_EQ(channel_name_list_text(Names{"a\"b\\c", "日"}), R"(["a\"b\\c","日"])");
  // Whitespace between the tokens is accepted, although the writer puts none there.
  EXPECT_EQ(parse_channel_name_list_text(R"([ "Bob" , "日" ])"), (Names{"Bob", "日"}));
  EXPECT_EQ(parse_channel_name_list_text("[]"), Names{});
  // One element that is not a string refuses the whole text. The nullopt keeps a malformed text
  // apart from "[]", which is a valid empty list.
  for (const char* text : {"", "{}", "[1]", "[\"a\",null]", "\"a\"", "[\"a\"", "not json"}) {
    EXPECT_EQ(parse_channel_name_list_text(text), std::nullopt) << text;
  }
}

TEST(ChannelStoreError, TextsAndDebugNames) {
  struct Case {
    ChannelStoreError::Kind kind;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {StoreKind::InvalidChannel, "invalid channel", "InvalidChannel"},
      {StoreKind::InvalidStoredChannel, "invalid stored channel", "InvalidStoredChannel"},
      {StoreKind::DuplicateChannel, "duplicate channel", "DuplicateChannel"},
      {StoreKind::TooManyChannels, "too many channels", "TooManyChannels"},
      {StoreKind::RevisionConflict, "channel revision conflict", "RevisionConflict"},
      {StoreKind::RevisionOverflow, "channel revision overflow", "RevisionOverflow"},
      {StoreKind::InvalidChannelPolicy, "invalid channel runtime policy", "InvalidChannelPolicy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(ChannelStoreError::of(c.kind)), c.text);
    EXPECT_EQ(error_debug(ChannelStoreError::of(c.kind)), c.debug);
  }
  // A storage error carries its SQLite cause. The debug form names it, while the plain text says
  // only that storage failed.
  const ChannelStoreError storage(SqliteError::of_kind(SqliteError::Kind::NoRows));
  EXPECT_EQ(error_text(storage), "persistent storage failed");
  EXPECT_EQ(error_debug(storage), "Storage(NoRows)");
  // A failed open shares the plain text of a storage error but has a kind of its own, Persistence.
  const ChannelStoreError opened = ChannelStoreError::open_failed(AccountStoreError{});
  EXPECT_EQ(error_text(opened), "persistent storage failed");
  EXPECT_EQ(opened.kind, StoreKind::Persistence);
  // of() makes errors from a kind alone and throws for Storage, the kind built above from a
  // SqliteError. The cast to void marks the unused result as intended.
  EXPECT_THROW((void)ChannelStoreError::of(StoreKind::Storage), std::logic_error);
}

} // namespace
} // namespace kestrum
