/*
 * Checks which terminals channel_membership_allows lets on, by user level and channel membership,
 * and what it answers when membership cannot be read. One runtime and one set of memberships serve
 * the whole test, so the steps depend on their order: each edits the local settings and stores
 * them into the runtime again before asking.
 */
#include "channels/session_membership_gate.hpp"

#include <gtest/gtest.h>

#include "runtime/session_runtime.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum {
namespace {

TEST(SessionMembershipGate, LowLevelsNeedAChannelOutsideTheExceptionList) {
  testing::ChannelRegistryHarness channels;
  SessionRuntime runtime;
  runtime.channel_registry = channels.registry;
  ForceEnterSettings settings;
  settings.membership_gate_enabled = true;
  runtime.force_enter.store(settings);

  const auto& lonely = channels.terminal("lonely");
  const auto& chatter = channels.terminal("chatter");
  const auto& lobbyist = channels.terminal("lobbyist");
  const auto& unindexed = channels.terminal("ghost", {.registered = false});
  (void)channels.joined(chatter, "#music");
  (void)channels.joined(lobbyist, "#lobby");

  const auto allows = [&](const testing::ChannelTerminal& who, UserLevel level) {
    return channel_membership_allows(runtime, who.member.handle, level);
  };
  EXPECT_EQ(allows(lonely, UserLevel::User), 0);
  EXPECT_EQ(allows(lonely, UserLevel::Leech), 0);
  EXPECT_EQ(allows(lonely, UserLevel::Moderator), kMembershipAllowed);
  EXPECT_EQ(allows(chatter, UserLevel::User), kMembershipAllowed);
  // The ghost terminal was made with registered = false, so its membership cannot be read. That
  // answer stays apart from 0, which means the membership was read and did not suffice.
  EXPECT_EQ(allows(unindexed, UserLevel::User), kMembershipUnreadable);

  // With the exception list, a user only in a listed channel is held back.
  settings.exclude_from_membership_gate = true;
  settings.rules.push_back(ForceEnterRule{"#lobby", {}});
  runtime.force_enter.store(settings);
  EXPECT_EQ(allows(lobbyist, UserLevel::User), 0);
  EXPECT_EQ(allows(chatter, UserLevel::User), kMembershipAllowed);

  // The rule off: everyone may go on, with or without a channel registry.
  settings.membership_gate_enabled = false;
  runtime.force_enter.store(settings);
  runtime.channel_registry.reset();
  EXPECT_EQ(allows(lonely, UserLevel::User), kMembershipAllowed);
  settings.membership_gate_enabled = true;
  runtime.force_enter.store(settings);
  // The missing registry that did not matter with the gate off now makes the answer unreadable,
  // not a refusal.
  EXPECT_EQ(allows(lonely, UserLevel::User), kMembershipUnreadable);
}

} // namespace
} // namespace kestrum
