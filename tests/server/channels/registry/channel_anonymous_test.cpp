#include "channels/registry/channel_anonymous.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

TEST(AnonymousNumbers, AllocationStartsAtTheDrawAndWrapsAround) {
  std::set<std::uint16_t> in_use;
  EXPECT_EQ(allocate_anonymous_number(in_use, 41), 42);
  EXPECT_EQ(allocate_anonymous_number(in_use, 41), 43); // the next free one after the start
  EXPECT_EQ(allocate_anonymous_number(in_use, 9998), 9999);
  EXPECT_EQ(allocate_anonymous_number(in_use, 9998), 1); // wraps to the first
  EXPECT_EQ(allocate_anonymous_number(in_use, 9999 + 41), 44); // start taken modulo 9999
  EXPECT_TRUE(release_anonymous_number(in_use, 42));
  EXPECT_FALSE(release_anonymous_number(in_use, 42));
  EXPECT_EQ(allocate_anonymous_number(in_use, 41), 42); // a released number is free at once

  for (std::uint16_t n = 1; n <= kMaxAnonymousNumber; ++n) {
    in_use.insert(n);
  }
  EXPECT_EQ(allocate_anonymous_number(in_use, 0), std::nullopt);
  EXPECT_LT(random_anonymous_start(), kMaxAnonymousNumber);
}

TEST(AnonymousNumbers, MembersOfAnAnonymousChannelAreNumbered) {
  ChannelRegistryHarness h;
  std::uint16_t start = 500;
  h.registry->set_anonymous_number_draw([&start] { return start; });
  ChannelDefinition definition = registered_definition("#anon", true, "Guest");
  definition.min_level = UserLevel::Leech;
  const JoinSpec join_options{.registered = registered_set({definition}, 1)};
  ChannelTerminal& alice = h.terminal("alice", TerminalSpec{.shared_files = 30});
  ChannelTerminal& alice2 = h.terminal("Alice");
  ChannelTerminal& leech = h.terminal("leech", TerminalSpec{.level = 0});
  ChannelTerminal& bob = h.terminal("bob");

  EXPECT_EQ(h.joined(alice, "#anon", join_options)[1], (DecodedFrame{408, "#anon [501]Guest 0 0"}));
  // A second terminal shares the number and is not announced again.
  EXPECT_EQ(h.joined(alice2, "#anon", join_options)[1], (DecodedFrame{408, "#anon [501]Guest 0 0"}));
  // A Leech keeps its nick while the anonymous-Leech identity switch is on.
  EXPECT_EQ(h.joined(leech, "#anon", join_options),
            (std::vector<DecodedFrame>{{405, "#anon"},
                                       {408, "#anon [501]Guest 0 0"},
                                       {408, "#anon leech 0 0"},
                                       {409, "#anon"},
                                       {410, "#anon stored topic"},
                                       {824, "#anon Server \"stored motd\""}}));
  EXPECT_EQ(h.received(alice), (std::vector<DecodedFrame>{{406, "#anon leech 0 0"}}));
  h.registry->anonymous_leech_identity_cell()->store(false);
  start = 9998; // a fresh draw for bob: the top number
  EXPECT_EQ(h.joined(bob, "#anon", join_options)[2], (DecodedFrame{408, "#anon [502]Guest 0 0"}))
      << "the Leech is numbered once the switch is off";
  EXPECT_EQ(h.received(alice), (std::vector<DecodedFrame>{{406, "#anon [9999]Guest 0 0"}}));

  // The session's number goes with its last terminal and is free again.
  ASSERT_TRUE(h.registry->remove_session_from_channels(alice.member.handle).has_value());
  ASSERT_TRUE(h.registry->remove_session_from_channels(alice2.member.handle).has_value());
  start = 500;
  ChannelTerminal& carol = h.terminal("carol");
  const std::vector<DecodedFrame> frames = h.joined(carol, "#anon", join_options);
  EXPECT_EQ(frames[frames.size() - 4], (DecodedFrame{408, "#anon [501]Guest 0 0"}));
}

TEST(AnonymousNumbers, WithEveryNumberInUseTheNickIsShown) {
  Channel channel = Channel::new_bare("#anon", 0);
  channel.anonymous = true;
  channel.anonymous_label = "Anonymous";
  ChannelMember member;
  member.nick = "Zed";
  member.folded_nick = "zed";
  member.handle.id.bytes[0] = 9;
  channel.members.push_back(member);
  for (std::uint16_t n = 1; n <= kMaxAnonymousNumber; ++n) {
    channel.anonymous_numbers_in_use.insert(n);
  }
  std::vector<std::string> lines;
  {
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    channel.assign_anonymous_number(member.handle, member.folded_nick, [] { return std::uint16_t{0}; });
  }
  EXPECT_EQ(channel.shown_name(member, true), "Zed");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("KESTRUM_ANONYMOUS_CHANNEL_DEGRADED")) << lines[0];
}

} // namespace
} // namespace kestrum::testing
