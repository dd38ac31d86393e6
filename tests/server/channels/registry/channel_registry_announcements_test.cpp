#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// Joins each terminal to `channel` and reads its join traffic away.
void join_quietly(ChannelRegistryHarness& h, std::initializer_list<ChannelTerminal*> terminals,
                  const std::string& channel, const JoinSpec& join = {}) {
  for (ChannelTerminal* t : terminals) {
    h.joined(*t, channel, join);
  }
  for (ChannelTerminal* t : terminals) {
    (void)ChannelRegistryHarness::received(*t);
  }
}

std::vector<DecodedFrame> server_line(const std::string& channel, const std::string& text) {
  return {{403, channel + " Server " + text}};
}

TEST(ChannelAnnouncement, AFloodMuzzleTellsTheMuzzledUserApartOnlyWhenTargetFirst) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& bob = h.terminal("Bob");
  ChannelTerminal& bob_cp932 = h.terminal("Bob", TerminalSpec{.utf8 = false});
  join_quietly(h, {&alice, &bob, &bob_cp932}, "Lobby");
  const std::vector<DecodedFrame> to_target =
      server_line("Lobby", "You are muzzled by server because of flooding");

  // The user's terminals are found whatever the nick's case; in an ordinary channel the
  // others read the nick as the muzzle names it.
  ASSERT_TRUE(h.registry->announce_flood_muzzle("lobby", "bob", true).has_value());
  EXPECT_EQ(ChannelRegistryHarness::received(alice),
            server_line("Lobby", "Server muzzled bob for flooding"));
  EXPECT_EQ(ChannelRegistryHarness::received(bob), to_target);
  EXPECT_EQ(ChannelRegistryHarness::received(bob_cp932), to_target);

  // A linked server's announcement tells everyone the same.
  ASSERT_TRUE(h.registry->announce_flood_muzzle("Lobby", "Bob", false).has_value());
  for (ChannelTerminal* t : {&alice, &bob, &bob_cp932}) {
    EXPECT_EQ(ChannelRegistryHarness::received(*t),
              server_line("Lobby", "Server muzzled Bob for flooding"));
  }
}

TEST(ChannelAnnouncement, AnAnonymousChannelShowsTheMutedUserAsItShowsMembers) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  const JoinSpec anonymous{.registered =
                               registered_set({registered_definition("#anon", true, "Masked")}, 1)};
  join_quietly(h, {&alice}, "#anon", anonymous);
  const std::string shown = h.registry->member_view("#anon", "alice").value();
  ASSERT_NE(shown, "alice");

  ASSERT_TRUE(h.registry->announce_flood_muzzle("#anon", "alice", false).has_value());
  EXPECT_EQ(ChannelRegistryHarness::received(alice),
            server_line("#anon", "Server muzzled " + shown + " for flooding"));
  // A nick the channel does not know is shown by the channel's label.
  ASSERT_TRUE(h.registry->announce_flood_muzzle("#anon", "stranger", true).has_value());
  EXPECT_EQ(ChannelRegistryHarness::received(alice),
            server_line("#anon", "Server muzzled Masked for flooding"));
}

TEST(ChannelAnnouncement, AServerOperatorGrantTellsTheNewOperatorAndTheOthersApart) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& carol = h.terminal("carol", TerminalSpec{.utf8 = false});
  join_quietly(h, {&alice, &carol}, "Lobby");

  ASSERT_TRUE(
      h.registry->announce_server_operator_grant("ALICE", "lobby", "hub.example").has_value());
  EXPECT_EQ(ChannelRegistryHarness::received(alice),
            server_line("Lobby", "hub.example set you as operator on channel Lobby."));
  EXPECT_EQ(ChannelRegistryHarness::received(carol),
            server_line("Lobby", "hub.example set ALICE as operator on channel Lobby."));
}

TEST(ChannelAnnouncement, ABadNameOrAMissingChannelSendsNothing) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  join_quietly(h, {&alice}, "Lobby");
  for (const std::string& name :
       {std::string(), std::string(33, 'c'), std::string("a\nb"), std::string("#gone")}) {
    EXPECT_TRUE(h.registry->announce_flood_muzzle(name, "alice", true).has_value());
    EXPECT_TRUE(h.registry->announce_server_operator_grant("alice", name, "hub").has_value());
  }
  EXPECT_TRUE(ChannelRegistryHarness::received(alice).empty());
}

} // namespace
} // namespace kestrum::testing
