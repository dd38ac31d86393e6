#include "commands/cloak_change.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/hotlist_watchers.hpp"
#include "server/channels/channel_command_bench.hpp"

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

class AdministrationCloakTest : public ::testing::Test {
protected:
  AdministrationCloakTest() {
    b.runtime.channel_memberships = b.channels;
    b.runtime.hotlist = hotlist;
    // Mod's first terminal is in no channel; the second is in #Room.
    mod = b.user("Mod", UserLevel::Moderator, 0, "198.51.100.7", test_account(3));
    mod_in_room = b.user("Mod", UserLevel::Moderator, 0, "198.51.100.7", test_account(3));
    user = b.user("user", UserLevel::User);
    staff = b.user("staff", UserLevel::Admin);
    b.join(user, "#Room");
    b.join(staff, "#Room");
    b.join(mod_in_room, "#Room");
    for (const SessionHandle* who : {&mod, &mod_in_room, &user, &staff}) {
      (void)b.received(*who);
    }
  }

  ChannelCommandBench b;
  std::shared_ptr<RecordedHotlist> hotlist = std::make_shared<RecordedHotlist>();
  SessionHandle mod, mod_in_room, user, staff;
};

TEST_F(AdministrationCloakTest, AModeratorIsToggledEverywhereItShows) {
  EXPECT_EQ(apply_cloak_change(b.runtime, "mod"), 1);
  EXPECT_TRUE(b.sessions.reg().snapshot_by_session(mod)->identity.cloaked);
  // The operators' notice reaches Mod's terminals too: Mod is one of them.
  const Frames own{{404, "Mod has cloaked"}, {404, "You are now cloaked."}};
  EXPECT_EQ(b.received(mod), own);
  EXPECT_EQ(b.received(mod_in_room), own);
  EXPECT_EQ(b.received(user), (Frames{{407, "#Room Mod 0 0"}}));
  EXPECT_EQ(b.received(staff), (Frames{{404, "Mod has cloaked"}}));
  EXPECT_EQ(hotlist->calls, (std::vector<std::pair<std::string, bool>>{{"Mod", false}}));

  EXPECT_EQ(apply_cloak_change(b.runtime, "MOD"), 0);
  EXPECT_EQ(b.received(mod),
            (Frames{{404, "Mod has uncloaked"}, {404, "You are no longer cloaked."}}));
  EXPECT_EQ(b.received(user), (Frames{{406, "#Room Mod 0 0"}}));
  EXPECT_EQ(hotlist->calls.back(), (std::pair<std::string, bool>{"Mod", true}));
}

TEST_F(AdministrationCloakTest, OthersAreLeftAsTheyAre) {
  EXPECT_EQ(apply_cloak_change(b.runtime, "user"), 3);
  EXPECT_EQ(apply_cloak_change(b.runtime, "nobody"), 2);
  EXPECT_FALSE(b.sessions.reg().snapshot_by_session(user)->identity.cloaked);
  EXPECT_TRUE(b.received(user).empty());
  EXPECT_TRUE(b.received(staff).empty());
  EXPECT_TRUE(hotlist->calls.empty());
}

} // namespace
} // namespace kestrum
