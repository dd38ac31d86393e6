#include "links/frames/link_channel_definition.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

std::optional<LinkChannelDefinition> read_8008(const std::string& payload,
                                               LinkDialect dialect = LinkDialect::Kestrum) {
  return decode_link_channel_definition(
      make_link_frame(8008, protocol::SharedBytes::copy_of(payload)).value(), dialect);
}

TEST(LinkChannelDefinitionTest, FieldsFallBackToTheirDefaultsAndTheNameIsKeptAsSent) {
  const auto read = read_8008("#Room 1 \"the topic\" +5 Moderator 31");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->definition.name, "#Room");
  EXPECT_EQ(read->key, "#room");
  EXPECT_TRUE(read->acceptor_flag);
  EXPECT_EQ(read->definition.topic, "the topic");
  EXPECT_EQ(read->definition.member_limit, 5);
  EXPECT_EQ(read->definition.min_level, 2U);
  EXPECT_EQ(read->definition.modes, 15U) << "the low four bits of 31";

  struct Case {
    const char* payload;
    std::optional<std::uint16_t> limit;
    std::uint64_t level;
    std::uint64_t modes;
    bool acceptor;
  };
  const Case cases[] = {
      {"#a 0 t \"\" x 4", std::nullopt, 1, 4, false},
      {"#a 2 t 65536 5 -1", std::nullopt, 5, 15, false},
      {"#a 1 t -3 0 abc", std::nullopt, 0, 0, true},
      {"#a 1 t 65535 9 2147483648", 65535, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto other = read_8008(c.payload);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->definition.member_limit, c.limit);
    EXPECT_EQ(other->definition.min_level, c.level);
    EXPECT_EQ(other->definition.modes, c.modes);
    EXPECT_EQ(other->acceptor_flag, c.acceptor);
  }
}

TEST(LinkChannelDefinitionTest, OnlyAKestrumLinkSetsTheAnonymityAndBadPayloadsAreRefused) {
  using Anonymity = LinkedChannelDefinition::Anonymity;
  struct Case {
    const char* payload;
    LinkDialect dialect;
    Anonymity anonymity;
    const char* label;
  };
  const Case cases[] = {
      {"#a 1 t 0 1 0 kestrum-ext1 1 Guest", LinkDialect::Kestrum, Anonymity::On, "Guest"},
      {"#a 1 t 0 1 0 kestrum-ext1 0", LinkDialect::Kestrum, Anonymity::Off, ""},
      {"#a 1 t 0 1 0 kestrum-ext1 1 \" \"", LinkDialect::Kestrum, Anonymity::Keep, ""},
      {"#a 1 t 0 1 0 kestrum-ext1 1", LinkDialect::Kestrum, Anonymity::Keep, ""},
      {"#a 1 t 0 1 0 other 0", LinkDialect::Kestrum, Anonymity::Keep, ""},
      {"#a 1 t 0 1 0 kestrum-ext1 1 Guest", LinkDialect::Vantrel, Anonymity::Keep, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto read = read_8008(c.payload, c.dialect);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->definition.anonymous, c.anonymity);
    EXPECT_EQ(read->definition.anonymous_label, c.label);
  }
  EXPECT_FALSE(read_8008("#a 1 t 0 1").has_value()) << "five fields";
  EXPECT_FALSE(read_8008(std::string(33, 'c') + " 1 t 0 1 0").has_value()) << "name too long";
  EXPECT_FALSE(read_8008("#a 1 t\xff 0 1 0").has_value()) << "a topic that is not UTF-8";
}

// What this server floods after a sync reads back whole on a Kestrum link: the lists
// too (an empty one as empty); an earlier build's nine fields leave the lists alone.
TEST(LinkChannelDefinitionTest, TheListsOfAKestrumDefinitionReadBackAsWritten) {
  const ChannelSyncEntry entry{.name = "#Room",
                               .topic = "a topic",
                               .operators = {"ann", "Bob"},
                               .voices = {},
                               .min_level = 2,
                               .modes = 4,
                               .member_limit = 9,
                               .anonymous_label = "Mask",
                               .bans = {"bad!*", "*!10.0.0.*"}};
  const std::optional<LinkFrame> frame = link_channel_definition_frame(entry);
  ASSERT_TRUE(frame.has_value());
  const auto read = decode_link_channel_definition(*frame, LinkDialect::Kestrum);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->acceptor_flag);
  EXPECT_EQ(read->definition.topic, "a topic");
  EXPECT_EQ(read->definition.anonymous, LinkedChannelDefinition::Anonymity::On);
  EXPECT_EQ(read->definition.anonymous_label, "Mask");
  EXPECT_EQ(read->definition.lists,
            (LinkedChannelLists{.operators = {"ann", "Bob"}, .voices = {}, .bans = {"bad!*", "*!10.0.0.*"}}));
  EXPECT_EQ(read_8008("#a 1 t 0 1 0 kestrum-ext1 1 Guest")->definition.lists, std::nullopt);
}

} // namespace
} // namespace kestrum
