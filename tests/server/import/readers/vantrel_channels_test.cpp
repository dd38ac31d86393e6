#include "import/readers/vantrel_channels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using ChannelKind = ChannelIssue::Kind;
using ChannelFieldId = ChannelIssue::Field;
using MotdFiles = std::map<std::string, std::string, std::less<>>;

// A ten-field line with one field (0-based) replaced.
std::string channel_line(std::size_t field = 99, std::string_view value = {}) {
  std::string fields[] = {"#Lobby", "\"welcome all\"", "100", "1", "0", "1", "0", "\"\"", "\"\"", "\"\""};
  if (field < 10) {
    fields[field] = std::string(value);
  }
  std::string line;
  for (const auto& f : fields) {
    line += (line.empty() ? "" : " ") + f;
  }
  return line;
}

std::string thirteen(std::string_view anonymous = "1", std::string_view count = "0") {
  return channel_line() + " " + std::string(anonymous) + " " + std::string(count) + " \x83\x41";
}

TEST(VantrelChannels, ReadsBothLayoutsAndTheirMessages) {
  const std::string channels = "; comment\r\n\r\n" + channel_line(0, "#Chat") + "\r\n" +
                               channel_line(7, "\"Bob!10.0.0.1 *!10.0.0.1 bob!*.*.*.* BOB!10.0.0.1\"") + "\r\n" +
                               "#Ops t 0 0 0 0 0 \"\" \"Bob bob \x82\x60 \x82\x81\" \"\"";
  const MotdFiles files{{"chmotd.#Chat", "Hello\r\n\x82\xa0\r\n\r\n\r\n"},
                        {"chmotd.#chat", "other case\r\n"},
                        {"chmotd.#Gone", "nobody\r\n"}};
  const auto result = import_vantrel_channels(channels, files);
  ASSERT_TRUE(result.has_value()) << issue_debug(result.error());
  EXPECT_EQ(result->layout, ChannelsLayout::RozuzUdo);
  ASSERT_EQ(result->channels.size(), 3u);
  const auto& chat = result->channels[0];
  EXPECT_EQ(chat.name, "#Chat");
  EXPECT_EQ(chat.topic, "welcome all");
  EXPECT_EQ(chat.member_limit, 100);
  EXPECT_EQ(chat.level, 1);
  EXPECT_TRUE(chat.is_private);
  EXPECT_FALSE(chat.moderated);
  EXPECT_EQ(chat.line, 3u);
  // Trailing empty lines are dropped; the message ends without a line feed.
  EXPECT_EQ(chat.motd, std::optional<std::string>("Hello\n\xe3\x81\x82"));
  EXPECT_EQ(result->channels[1].bans, (std::vector<std::string>{"bob!10.0.0.1", "*!10.0.0.1", "bob!*"}));
  EXPECT_FALSE(result->channels[1].motd.has_value());
  // Repeats by Unicode lower case are dropped; names keep only ASCII lower-casing.
  EXPECT_EQ(result->channels[2].operators, (std::vector<std::string>{"bob", "\xef\xbc\xa1"}));
  EXPECT_EQ(result->unused_motd_files, (std::vector<std::string>{"chmotd.#Gone", "chmotd.#chat"}));

  const auto vantrel = import_vantrel_channels(thirteen() + "\r\n", {});
  ASSERT_TRUE(vantrel.has_value());
  EXPECT_EQ(vantrel->layout, ChannelsLayout::Vantrel);
  EXPECT_TRUE(vantrel->channels[0].anonymous);
  EXPECT_EQ(vantrel->channels[0].anonymous_label, "\xe3\x82\xa2");

  const auto none = import_vantrel_channels("; only\r\n\r\n", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->layout.has_value());
  EXPECT_TRUE(none->channels.empty());
}

TEST(VantrelChannels, TheFirstProblemStopsTheRead) {
  struct ChannelCase {
    std::string channels;
    MotdFiles files;
    ChannelIssue issue;
  };
  const auto at = [](std::string file, std::uint64_t line, ChannelKind kind) {
    ChannelIssue issue;
    issue.file = std::move(file);
    issue.line = line;
    issue.kind = kind;
    return issue;
  };
  const auto invalid = [&](ChannelFieldId field) {
    auto issue = at("channels", 1, ChannelKind::InvalidValue);
    issue.field = field;
    return issue;
  };
  auto field_count = at("channels", 1, ChannelKind::FieldCount);
  field_count.fields = 11;
  auto mixed = at("channels", 2, ChannelKind::MixedLayout);
  mixed.fields = 10;
  mixed.first_line = 1;
  mixed.expected = 13;
  auto duplicate = at("channels", 2, ChannelKind::DuplicateChannel);
  duplicate.first_line = 1;
  const ChannelCase cases[] = {
      {channel_line() + "\n", {}, at("channels", 1, ChannelKind::BareLf)},
      {channel_line() + "\r\r\n", {}, at("channels", 1, ChannelKind::StrayCr)},
      {channel_line() + " x", {}, field_count},
      {thirteen() + "\r\n" + channel_line(0, "#b"), {}, mixed},
      {channel_line(0, "#Chat") + "\r\n" + channel_line(0, "#chat"), {}, duplicate},
      {channel_line(0, "\x82"), {}, at("channels", 1, ChannelKind::NotCp932)},
      {channel_line(0, std::string(33, 'c')), {}, invalid(ChannelFieldId::Name)},
      {channel_line(1, "\x82"), {}, at("channels", 1, ChannelKind::NotCp932)},
      {channel_line(2, "65536"), {}, invalid(ChannelFieldId::MemberLimit)},
      {channel_line(2, "+5"), {}, invalid(ChannelFieldId::MemberLimit)},
      {channel_line(2, "\"\""), {}, invalid(ChannelFieldId::MemberLimit)},
      {channel_line(3, "5"), {}, invalid(ChannelFieldId::Level)},
      {channel_line(3, "10"), {}, invalid(ChannelFieldId::Level)},
      {channel_line(4, "2"), {}, invalid(ChannelFieldId::Moderated)},
      {channel_line(6, "01"), {}, invalid(ChannelFieldId::TopicChangeable)},
      {channel_line(7, "\x82"), {}, invalid(ChannelFieldId::Bans)},
      {channel_line(9, "\x82"), {}, invalid(ChannelFieldId::Voices)},
      {thirteen("2"), {}, invalid(ChannelFieldId::Anonymous)},
      {thirteen("1", "1"), {}, at("channels", 1, ChannelKind::UnsupportedCount)},
      {channel_line(), {{"chmotd.#Lobby", "a\r\nb\n"}}, at("chmotd.#Lobby", 2, ChannelKind::BareLf)},
      {channel_line(), {{"chmotd.#Lobby", "\x82\r\n"}}, at("chmotd.#Lobby", 1, ChannelKind::NotCp932)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const auto result = import_vantrel_channels(c.channels, c.files);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.issue) << issue_debug(result.error());
  }
  std::string codes;
  for (int kind = 0; kind <= static_cast<int>(ChannelKind::DuplicateChannel); ++kind) {
    codes += std::string(issue_code(static_cast<ChannelKind>(kind))) + " ";
  }
  EXPECT_EQ(codes, "bare-lf stray-cr nul not-cp932 field-count mixed-layout invalid-value unsupported-count "
                   "duplicate-channel ");
  for (const auto limit : {"0", "65535"}) {
    EXPECT_TRUE(import_vantrel_channels(channel_line(2, limit), {}).has_value()) << limit;
  }
}

} // namespace
} // namespace kestrum
