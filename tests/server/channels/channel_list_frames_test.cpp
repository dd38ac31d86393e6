/*
 * The tests build list frames directly from listing entries and member lines, without sessions or
 * a registry. The builders return either the complete set of frames, ended by a closing one, or an
 * error; decoded() unwraps the good case for comparison. The cases cover the level filter, the
 * quoting of topics and names that the session's encoding cannot hold.
 */
#include "channels/channel_list_frames.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/decoded_frames.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

// A failed build is reported by the EXPECT, and the empty vector keeps the test from reading
// frames that are not there.
std::vector<DecodedFrame> decoded(const std::expected<std::vector<protocol::SharedBytes>, ChannelError>& frames) {
  EXPECT_TRUE(frames.has_value());
  return frames ? testing::decode_frames(*frames) : std::vector<DecodedFrame>{};
}

// The order is neither alphabetical nor by level, so a builder that sorted would be caught.
// "#hidden" has level 1 but is private, which separates the two reasons to leave out a channel.
const std::vector<ChannelListEntry> kListing = {
    {.name = "#zeta", .topic = "first made", .min_level = 1, .member_count = 3, .member_limit = 100, .is_private = false},
    {.name = "#hidden", .topic = "secret", .min_level = 1, .member_count = 1, .member_limit = 20, .is_private = true},
    {.name = "#staff", .topic = "", .min_level = 2, .member_count = 0, .member_limit = 5, .is_private = false},
    {.name = "#alpha", .topic = "one-word", .min_level = 0, .member_count = 2, .member_limit = 100, .is_private = false},
};

TEST(ChannelListFrames, EachLevelSeesItsChannelsInCreationOrder) {
  struct Case {
    std::uint64_t level;
    std::vector<std::string> names;
  };
  // Level 1 meets the minimum of "#hidden" and still misses it; from level 2 on private channels
  // are shown. Level 0 gets "#alpha", the one entry with minimum 0.
  const std::vector<Case> cases = {
      {0, {"#alpha"}},
      {1, {"#zeta", "#alpha"}},
      {2, {"#zeta", "#hidden", "#staff", "#alpha"}},
      {5, {"#zeta", "#hidden", "#staff", "#alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::vector<DecodedFrame> expected;
    // The outer loop runs over the names, so the expected frames keep the order written in the
    // case.
    for (const std::string& name : c.names) {
      for (const ChannelListEntry& entry : kListing) {
        if (entry.name == name) {
          expected.push_back({618, name + " " + std::to_string(entry.member_count) + " " + entry.topic});
        }
      }
    }
    expected.push_back({617, ""});
    EXPECT_EQ(decoded(channel_list_frames(kListing, c.level, true, 2048)), expected);
  }
  // With no channels the closing frame is still sent.
  EXPECT_EQ(decoded(channel_list_frames({}, 1, true, 2048)), (std::vector<DecodedFrame>{{617, ""}}));
}

TEST(ChannelListFrames, TheFullListQuotesTopicsThatNeedIt) {
  // std::nullopt turns the level filter off, so "#hidden" and "#staff" appear. A topic is quoted
  // when it holds a space or is empty: "first made" and "" get quotes, secret and one-word do not.
  EXPECT_EQ(decoded(full_channel_list_frames(kListing, std::nullopt, true, 2048)),
            (std::vector<DecodedFrame>{{828, "#zeta 3 0 1 100 \"first made\""},
                                       {828, "#hidden 1 1 1 20 secret"},
                                       {828, "#staff 0 0 2 5 \"\""},
                                       {828, "#alpha 2 0 0 100 one-word"},
                                       {827, ""}}));
  // The level-filtered form, as a User's 827 gets it.
  EXPECT_EQ(decoded(full_channel_list_frames(kListing, 1, true, 2048)),
            (std::vector<DecodedFrame>{{828, "#zeta 3 0 1 100 \"first made\""},
                                       {828, "#alpha 2 0 0 100 one-word"},
                                       {827, ""}}));
}

TEST(ChannelListFrames, ANameTheSessionCannotReadFailsTheWholeListForThatSessionOnly) {
  const std::vector<ChannelListEntry> listing = {
      {.name = "#ok", .topic = "fine", .min_level = 1, .member_count = 1, .member_limit = 100, .is_private = false},
      {.name = "#smile😀", .topic = "t", .min_level = 1, .member_count = 1, .member_limit = 100, .is_private = false},
  };
  // One bad name costs the readable "#ok" its line too; in UTF-8 the same listing gives two lines
  // and the closing frame, 3 in total.
  EXPECT_EQ(channel_list_frames(listing, 1, false, 2048).error(), ChannelError::Encoding);
  EXPECT_EQ(full_channel_list_frames(listing, std::nullopt, false, 2048).error(), ChannelError::Encoding);
  EXPECT_EQ(decoded(channel_list_frames(listing, 1, true, 2048)).size(), 3U);
  // A topic is converted leniently.
  const std::vector<ChannelListEntry> topic = {
      {.name = "#ok", .topic = "a😀", .min_level = 1, .member_count = 1, .member_limit = 100, .is_private = false}};
  // The emoji turns into a single "?", so the channel stays listed.
  EXPECT_EQ(decoded(channel_list_frames(topic, 1, false, 2048)),
            (std::vector<DecodedFrame>{{618, "#ok 1 a?"}, {617, ""}}));
}

TEST(ChannelListFrames, AMemberListEndsWith830AndFailsWholeOnAnUnreadableName) {
  ChannelNamesView view{.name = "#c",
                        .lines = {{.shown_name = "alice", .shared_files = 12, .link_type = 3},
                                  {.shown_name = "[7]Anonymous", .shared_files = 0, .link_type = 0}}};
  EXPECT_EQ(decoded(channel_names_frames(view, false, 2048)),
            (std::vector<DecodedFrame>{{825, "#c alice 12 3"}, {825, "#c [7]Anonymous 0 0"}, {830, ""}}));
  // Added after two good lines, which shows that the earlier lines are not sent on their own. In
  // UTF-8 the three lines and the 830 make 4.
  view.lines.push_back({.shown_name = "smile😀", .shared_files = 0, .link_type = 0});
  EXPECT_EQ(channel_names_frames(view, false, 2048).error(), ChannelError::Encoding);
  EXPECT_EQ(decoded(channel_names_frames(view, true, 2048)).size(), 4U);
}

} // namespace
} // namespace kestrum
