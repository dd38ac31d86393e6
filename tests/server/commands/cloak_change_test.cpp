#include "commands/cloak_change.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/messages/hotlist_watchers.hpp"
#include "runtime/link_hook.hpp"
#include "server/channels/channel_command_bench.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;
using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

class RecordedHotlist final : public HotlistContext {
public:
  void notify_hotlist_watchers(std::string_view user_name, bool signed_on,
                               std::uint8_t /*link_speed*/) override {
    calls.emplace_back(user_name, signed_on);
  }
  std::vector<std::pair<std::string, bool>> calls;
};

// The link side: what the cloak changes hand to the links, awaited or started.
class CloakRelayHook final : public LinkHook {
public:
  void queue_user_update(std::string_view /*user_name*/) override {}
  void sync_user(std::string_view /*user_name*/) override {}
  boost::asio::awaitable<bool> remote_wallop(std::uint8_t /*category*/, std::string /*text*/) override {
    co_return true;
  }
  // A coroutine, so the line is recorded only once the broadcast is awaited.
  // start_privileged_broadcast records at the call itself, and the two lists show which way a
  // change took to the links.
  boost::asio::awaitable<void> broadcast_privileged_to_links(std::uint16_t type,
                                                             std::string payload) override {
    awaited.push_back(std::to_string(type) + " " + payload);
    co_return;
  }
  void start_privileged_broadcast(std::uint16_t type, std::string payload) override {
    started.push_back(std::to_string(type) + " " + payload);
  }
  std::vector<std::string> awaited;
  std::vector<std::string> started;
};

// Remote users with the cloak setter of the real directory: the entry must be on the link.
class RemoteCloakDirectory final : public RemoteUsersDirectory {
public:
  RemoteCloakOutcome set_remote_cloak_state(std::string_view nick, std::int64_t link_id,
                                            std::int32_t slot, std::optional<bool> cloaked) override {
    // The outcome is decided by the directory's entries, found by nick, link and slot together, so
    // a report from another link cannot change the entry.
    return users.change_remote_cloak(nick, link_id, slot, cloaked);
  }
};

// The bench with a hotlist and a link hook that record, and four sessions: two terminals of one
// moderator, a plain user and an admin. All but the first terminal are in #Room, so channel
// notices and personal notices can be told apart.
class AdministrationCloakTest : public ::testing::Test {
protected:
  AdministrationCloakTest() {
    b.runtime.channel_memberships = b.channels;
    b.runtime.hotlist = hotlist;
    b.runtime.user_update_hook->hook = links;
    // Mod's first terminal is in no channel; the second is in #Room.
    mod = b.user("Mod", UserLevel::Moderator, 0, "198.51.100.7", test_account(3));
    // Same name and same account as the first terminal, so both are one user, and a change made by
    // name has to reach both.
    mod_in_room = b.user("Mod", UserLevel::Moderator, 0, "198.51.100.7", test_account(3));
    user = b.user("user", UserLevel::User);
    staff = b.user("staff", UserLevel::Admin);
    b.join(user, "#Room");
    b.join(staff, "#Room");
    b.join(mod_in_room, "#Room");
    // Empties the queues of what logging in and joining produced, so that the tests can compare
    // whole lists of frames.
    for (const SessionHandle* who : {&mod, &mod_in_room, &user, &staff}) {
      (void)b.received(*who);
    }
  }

  ChannelCommandBench b;
  std::shared_ptr<RecordedHotlist> hotlist = std::make_shared<RecordedHotlist>();
  std::shared_ptr<CloakRelayHook> links = std::make_shared<CloakRelayHook>();
  SessionHandle mod, mod_in_room, user, staff;
};

TEST_F(AdministrationCloakTest, AModeratorIsToggledEverywhereItShows) {
  // The result is 1 for now cloaked, 0 for now uncloaked, 2 for a user who is not online and 3 for
  // one who is online but is left unchanged, here a plain user.
  EXPECT_EQ(apply_cloak_change(b.runtime, "mod"), 1);
  EXPECT_TRUE(b.sessions.reg().snapshot_by_session(mod)->identity.cloaked);
  // The operators' notice reaches Mod's terminals too: Mod is one of them.
  const Frames own{{404, "Mod has cloaked"}, {404, "You are now cloaked."}};
  EXPECT_EQ(b.received(mod), own);
  EXPECT_EQ(b.received(mod_in_room), own);
  // To a plain member the cloak looks like leaving the channel, 407, and its removal like joining,
  // 406. The admin gets neither, only the operators' notice.
  EXPECT_EQ(b.received(user), (Frames{{407, "#Room Mod 0 0"}}));
  EXPECT_EQ(b.received(staff), (Frames{{404, "Mod has cloaked"}}));
  // The watchers are told once, not once per terminal, and a cloak counts as signing off.
  EXPECT_EQ(hotlist->calls, (std::vector<std::pair<std::string, bool>>{{"Mod", false}}));

  // The user is found whatever the case, but the notices keep the name as "Mod".
  EXPECT_EQ(apply_cloak_change(b.runtime, "MOD"), 0);
  EXPECT_EQ(b.received(mod),
            (Frames{{404, "Mod has uncloaked"}, {404, "You are no longer cloaked."}}));
  EXPECT_EQ(b.received(user), (Frames{{406, "#Room Mod 0 0"}}));
  EXPECT_EQ(hotlist->calls.back(), (std::pair<std::string, bool>{"Mod", true}));
  // The linked servers hear of each toggle, without the toggle waiting for them.
  EXPECT_EQ(links->started, (std::vector<std::string>{"652 Mod 1", "652 Mod 0"}));
  EXPECT_TRUE(links->awaited.empty());
}

TEST_F(AdministrationCloakTest, TheLinksAreToldNothingOfATogglesThatDidNotHappen) {
  EXPECT_EQ(apply_cloak_change(b.runtime, "user"), 3);
  EXPECT_EQ(apply_cloak_change(b.runtime, "nobody"), 2);
  EXPECT_TRUE(links->started.empty());
  // The broadcast is called directly here: it changes no cloak, it only relays the state it is
  // given and is awaited, so the lines land in awaited and not in started.
  testing::run_coro(b.io, [&] { return broadcast_cloak_to_links(b.runtime, "Mod", true); });
  testing::run_coro(b.io, [&] { return broadcast_cloak_to_links(b.runtime, "Mod", false); });
  EXPECT_EQ(links->awaited, (std::vector<std::string>{"652 Mod 1", "652 Mod 0"}));
  // With the hook gone the call must still complete, and the count stays at the two lines from
  // before.
  b.runtime.user_update_hook->hook.reset();
  testing::run_coro(b.io, [&] { return broadcast_cloak_to_links(b.runtime, "Mod", true); });
  EXPECT_EQ(links->awaited.size(), 2U) << "without links nothing is relayed";
}

// The cloak of users behind a link, as their servers relay it.
class LinkedCloakTest : public AdministrationCloakTest {
protected:
  static constexpr std::int64_t kLink = 7;
  static constexpr std::int32_t kPeer = 22;

  LinkedCloakTest() {
    b.runtime.user_directory = directory;
    // The user has to be in the directory and in the channel under the same link and slot: the
    // first lets the report find the entry, the second gives #Room something to show.
    directory->add(remote_entry("Far", kLink, kPeer, UserLevel::Moderator));
    EXPECT_TRUE(b.channels->set_linked_presence("#Room", "Far", kLink, kPeer, true).has_value());
    // The base constructor emptied the queues already, but the linked user's entry into #Room may
    // have filled them again.
    for (const SessionHandle* who : {&mod, &mod_in_room, &user, &staff}) {
      (void)b.received(*who);
    }
  }

  std::shared_ptr<RemoteCloakDirectory> directory = std::make_shared<RemoteCloakDirectory>();
};

TEST_F(LinkedCloakTest, ALinkedUsersCloakShowsHereAndGoesNoFurther) {
  struct Case {
    const char* text;
    std::int64_t link;
    bool handled;
    bool cloaked_after;
    Frames user_sees;  // a plain member of #Room
    Frames staff_sees; // an Admin in #Room: the operators' notice only
  };
  // The rows share one entry and build on each other: Far stays cloaked from the first row until
  // "Far x" uncloaks it, which is why the refused rows expect true. A state that is missing is not
  // handled, whereas "x" counts as uncloaked and "10" as cloaked.
  const Case cases[] = {
      {"Far 1", kLink, true, true, {{407, "#Room Far 0 0"}}, {{404, "Far has cloaked"}}},
      {"Far 1", kLink, true, true, {}, {}},          // already so: nothing to tell
      {"Far", kLink, false, true, {}, {}},           // no state
      {"Far 0", kLink + 1, false, true, {}, {}},     // another link's entry
      {"Nobody 0", kLink, false, true, {}, {}},
      {"Far x", kLink, true, false, {{406, "#Room Far 0 0"}}, {{404, "Far has uncloaked"}}},
      {"Far 10", kLink, true, true, {{407, "#Room Far 0 0"}}, {{404, "Far has cloaked"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // True means that the report was understood and matched an entry, not that something changed:
    // the repeated "Far 1" is handled and yet tells nobody.
    EXPECT_EQ(apply_linked_cloak_change(b.runtime, c.text, c.link, kPeer), c.handled);
    // The entries are keyed by the folded nick, so "far" finds Far. It is read after the "Nobody
    // 0" row as well, to show that Far was not touched.
    EXPECT_EQ(directory->users.entries["far"].front().cloaked, c.cloaked_after);
    EXPECT_EQ(b.received(user), c.user_sees);
    EXPECT_EQ(b.received(staff), c.staff_sees);
  }
  // Seven reports but three calls, one for each row that really changed the state.
  EXPECT_EQ(hotlist->calls, (std::vector<std::pair<std::string, bool>>{
                                {"Far", false}, {"Far", true}, {"Far", false}}));
  // A change that came from a link is not passed on to the links, neither started nor awaited.
  EXPECT_TRUE(links->started.empty());
  EXPECT_TRUE(links->awaited.empty());
}

TEST_F(AdministrationCloakTest, OthersAreLeftAsTheyAre) {
  EXPECT_EQ(apply_cloak_change(b.runtime, "user"), 3);
  EXPECT_EQ(apply_cloak_change(b.runtime, "nobody"), 2);
  // Result 3 must mean that nothing happened at all: the flag is unchanged, and neither the user,
  // the staff nor the watchers hear of the attempt.
  EXPECT_FALSE(b.sessions.reg().snapshot_by_session(user)->identity.cloaked);
  EXPECT_TRUE(b.received(user).empty());
  EXPECT_TRUE(b.received(staff).empty());
  EXPECT_TRUE(hotlist->calls.empty());
}

} // namespace
} // namespace kestrum
