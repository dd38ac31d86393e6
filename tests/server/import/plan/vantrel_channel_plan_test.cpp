/*
 * Exercises the three steps that turn channels read from the earlier server into channel
 * definitions. Conversion takes one imported channel plus the planned settings and yields a
 * definition with its bans, or an error naming the channel. Merging then combines converted
 * definitions with the stored ones, matching names without regard to ASCII case. Message files are
 * picked out of a map of raw file bytes by their name prefix. The helpers build small valid
 * inputs, so that a test changes just the field whose effect it checks.
 */
#include "import/plan/vantrel_channel_plan.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

ChannelDefinition plan_test_channel(std::string_view name) {
  // value() ends the test at once when from_parts refuses the parts, so callers must pass names
  // that are valid channel names.
  return ChannelDefinition::from_parts(name, "t", false, UserLevel::User, 10).value();
}

std::vector<std::string> plan_test_names(const std::vector<ChannelDefinition>& definitions) {
  std::vector<std::string> names;
  for (const auto& definition : definitions) {
    names.push_back(definition.name());
  }
  return names;
}

ImportedChannel plan_test_source(std::string name) {
  ImportedChannel channel;
  channel.name = std::move(name);
  // The conversion test reads these defaults back: 40 stays the member limit and level 2 becomes
  // UserLevel::Moderator.
  channel.member_limit = 40;
  channel.level = 2;
  return channel;
}

TEST(VantrelChannelPlan, MergeReplacesStoredChannelsOfAnImportedKey) {
  const std::vector<ChannelDefinition> existing{plan_test_channel("Music"), plan_test_channel("talk"),
                                                plan_test_channel("#b"), plan_test_channel("#A")};
  const std::vector<ChannelDefinition> incoming{plan_test_channel("MUSIC"), plan_test_channel("#a"),
                                                plan_test_channel("#B"), plan_test_channel("new")};
  // Three of the four stored channels share a key with an import: Music with MUSIC, #b with #B and
  // #A with #a. They drop out of their old places, leaving talk, and the imports follow in their
  // own order, "new" included. The replaced list is sorted by byte, so "#A" (0x41 after the #)
  // precedes "#b" (0x62), and "Music" comes last because # sorts before M.
  const auto merge = merge_import_channels(existing, incoming);
  EXPECT_EQ(plan_test_names(merge.channels),
            (std::vector<std::string>{"talk", "MUSIC", "#a", "#B", "new"}));
  // The stored spellings, in byte order.
  EXPECT_EQ(merge.replaced, (std::vector<std::string>{"#A", "#b", "Music"}));
  // The replacing channel is the imported one, not the stored one renamed.
  EXPECT_EQ(merge.channels[1], incoming[0]);

  // With nothing imported, the stored list must come back in its original order and no name may be
  // reported as replaced.
  const auto untouched = merge_import_channels(existing, {});
  EXPECT_EQ(untouched.channels, existing);
  EXPECT_TRUE(untouched.replaced.empty());
}

TEST(VantrelChannelPlan, ConversionCarriesTheChannelOrRefusesIt) {
  OpenNapSettings planned;
  planned.runtime.max_sessions = 500;
  ImportedChannel full = plan_test_source("#Lobby");
  full.topic = "welcome";
  full.is_private = true;
  full.moderated = true;
  full.topic_changeable = true;
  full.anonymous = true;
  full.anonymous_label = "anon";
  full.motd = "line 1\nline 2";
  full.bans = {"bob!*", "*!10.0.0.1"};
  full.operators = {"alice", "bob"};
  full.voices = {"carol"};
  const auto converted = convert_imported_channel(full, planned);
  ASSERT_TRUE(converted.has_value()) << error_debug(converted.error());
  const auto& definition = converted->definition;
  EXPECT_EQ(definition.name(), "#Lobby");
  EXPECT_EQ(definition.topic, "welcome");
  EXPECT_EQ(definition.member_limit(), 40);
  EXPECT_EQ(definition.min_level, UserLevel::Moderator);
  EXPECT_TRUE(definition.is_private);
  EXPECT_TRUE(definition.is_moderated);
  EXPECT_TRUE(definition.is_topic_changeable);
  EXPECT_TRUE(definition.is_anonymous);
  EXPECT_EQ(definition.anonymous_label, "anon");
  EXPECT_EQ(definition.motd, "line 1\nline 2");
  EXPECT_EQ(definition.operators(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(definition.voices(), (std::vector<std::string>{"carol"}));
  EXPECT_EQ(converted->bans, full.bans);

  // No limit on the earlier server: as many members as the server takes sessions.
  ImportedChannel unlimited = plan_test_source("#open");
  unlimited.member_limit = 0;
  EXPECT_EQ(convert_imported_channel(unlimited, planned)->definition.member_limit(), 500);

  // A two-byte operator name is accepted only where the planned settings allow it.
  ImportedChannel two_byte = plan_test_source("#jp");
  two_byte.operators = {"\xe5\xa4\xaa\xe9\x83\x8e"};
  EXPECT_FALSE(convert_imported_channel(two_byte, planned).has_value());
  OpenNapSettings allowing = planned;
  allowing.runtime.allow_two_byte_username = true;
  EXPECT_TRUE(convert_imported_channel(two_byte, allowing).has_value());

  // A limit of 1 is refused although 0 is accepted above as "no limit", so the two small values
  // must not be handled alike. The voice name fails because of its space.
  ImportedChannel one_member = plan_test_source("#solo");
  one_member.member_limit = 1;
  ImportedChannel bad_voice = plan_test_source("#v");
  bad_voice.voices = {"has space"};
  for (const auto* refused : {&one_member, &bad_voice, &two_byte}) {
    const auto result = convert_imported_channel(*refused, planned);
    ASSERT_FALSE(result.has_value()) << refused->name;
    // get_if yields null when the error holds another alternative, so the pointer is asserted
    // before the channel name is read through it.
    const auto* rejected = std::get_if<VantrelImportError::ChannelRejected>(&result.error().detail);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->channel, refused->name);
  }
}

TEST(VantrelChannelPlan, MessageFilesAreTheChmotdFilesOnly) {
  // Selection depends on the prefix with its dot: "chmotd" alone and "motd" are left out. The
  // chosen entries keep the whole file name as key, and their bytes become a string unchanged.
  const std::map<std::string, std::vector<std::uint8_t>> files{
      {"channels", {'x'}}, {"chmotd.#A", {'a'}}, {"chmotd.b", {'b', 'c'}}, {"chmotd", {'n'}},
      {"motd", {'m'}}};
  const auto motd_files = collect_channel_motd_files(files);
  const std::map<std::string, std::string, std::less<>> expected{{"chmotd.#A", "a"},
                                                                 {"chmotd.b", "bc"}};
  EXPECT_EQ(motd_files, expected);
}

} // namespace
} // namespace kestrum
