// A linked user's state update (8017) through the executor, over the real user
// directory: which entry it changes, the forms it leaves alone, its failure lines, and
// when the guild hears of the change.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/directory/network_user_directory.hpp"
#include "guild/guild_service.hpp"
#include "server/linked_commands/linked_command_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::linked_user_updates_test {
namespace {

using linked_command_test::kGeneration;
using linked_command_test::kPeerId;
using O = LinkCommandOutcome;

// Takes the guild's place in the runtime and keeps each announced nick in call order. Repeats are
// kept too, so the size of the list is the number of announcements.
class AnnouncedGuild final : public GuildService {
public:
  std::vector<std::string> announced;
  void announce_user_update(std::string_view nick) override { announced.emplace_back(nick); }
};

class LinkedStateUpdateTest : public linked_command_test::LinkedCommandFixture {
protected:
  std::shared_ptr<NetworkUserDirectory> users = std::make_shared<NetworkUserDirectory>();
  std::shared_ptr<AnnouncedGuild> guild = std::make_shared<AnnouncedGuild>();

  void SetUp() override {
    // The fixture and the runtime share these two objects, so the tests read the very directory
    // the executor writes to.
    runtime->user_directory = users;
    runtime->guild = guild;
    // These figures are the baseline the tests compare with: a share count of 5 and a link speed
    // of 3, so an update ending in "3 5" changes neither.
    NetworkUserView leo = remote_entry("leo", static_cast<std::int64_t>(kGeneration), kPeerId);
    leo.shared_files = 5;
    leo.link_speed = 3;
    (void)users->upsert_remote_user(leo, nullptr);
    // The same nick is also known behind another link: that entry stays as it is.
    ASSERT_TRUE(users->add_remote_terminal(
        remote_entry("leo", static_cast<std::int64_t>(kGeneration) + 1, kPeerId + 1)));
  }

  // Both entries carry the nick "leo", so the link id tells them apart. On a miss the test is
  // marked failed but runs on with an empty view, since a function returning a value cannot use a
  // fatal assertion.
  NetworkUserView entry_of_link(std::int64_t link_id) {
    for (const NetworkUserView& entry : users->remote_user_entries("leo")) {
      if (entry.link_id == link_id) {
        return entry;
      }
    }
    ADD_FAILURE() << "no entry on link " << link_id;
    return {};
  }
  NetworkUserView leo() { return entry_of_link(static_cast<std::int64_t>(kGeneration)); }
  NetworkUserView other_leo() { return entry_of_link(static_cast<std::int64_t>(kGeneration) + 1); }

  O update(std::string payload) { return run(8017, std::move(payload), addressed(kLinkRouteBroadcast)); }
};

TEST_F(LinkedStateUpdateTest, TheFiguresFormIsStoredOnTheEntryOfThisLink) {
  // A copy taken before the update: comparing the whole entry afterwards catches a change to any
  // compared field of the other link's leo.
  const NetworkUserView untouched = other_leo();
  testing::CapturedLines captured;
  // The nine words are the nick, total uploads and downloads, current uploads and downloads, two
  // words not checked here, then link speed and share count.
  EXPECT_EQ(update("leo 11 12 -3 4 0 0 7 40"), O::Executed);
  const NetworkUserView stored = leo();
  EXPECT_EQ(stored.transfers.total_uploads, 11U);
  EXPECT_EQ(stored.transfers.total_downloads, 12U);
  EXPECT_EQ(stored.transfers.current_uploads, 0U) << "a negative figure is kept as 0";
  EXPECT_EQ(stored.transfers.current_downloads, 4U);
  EXPECT_EQ(stored.link_speed, 7);
  EXPECT_EQ(stored.shared_files, 40U);
  EXPECT_EQ(other_leo(), untouched);
  EXPECT_TRUE(captured.lines.empty());
  EXPECT_EQ(guild->announced, std::vector<std::string>{"leo"});
}

TEST_F(LinkedStateUpdateTest, FormsAndPayloadsItLeavesAlone) {
  struct Case {
    const char* what;
    std::string payload;
    std::vector<std::string> lines;
  };
  // The outcome is Executed in all four cases, so it cannot show that an update was dropped; the
  // unchanged entry and the captured lines do. The second payload has eight words, one too few.
  const Case cases[] = {
      {"the tail form (eleven words) is the receiver's", "leo 11 12 3 4 0 0 7 40 9 1", {}},
      {"fewer than nine words", "leo 11 12 3 4 0 0 7", {"KESTRUM_LINKED_USER_UPDATE_DEGRADED link-payload\n"}},
      {"a name that is not UTF-8", "\xff\xfe 11 12 3 4 0 0 7 40",
       {"KESTRUM_LINKED_USER_UPDATE_DEGRADED link-encoding\n"}},
      {"a user the link never announced", "mallory 11 12 3 4 0 0 7 40", {}},
  };
  const NetworkUserView before = leo();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case keeps one case's lines out of the next comparison.
    testing::CapturedLines captured;
    EXPECT_EQ(update(c.payload), O::Executed);
    EXPECT_EQ(captured.lines, c.lines);
    EXPECT_EQ(leo(), before);
  }
  EXPECT_TRUE(guild->announced.empty());
}

TEST_F(LinkedStateUpdateTest, ExtensionFiguresDoNotHideTheUpdate) {
  struct Case {
    const char* what;
    std::string payload;
  };
  // Both payloads have fourteen words, and their first nine are an ordinary update, which must
  // still be stored.
  const Case cases[] = {
      {"the extension marker and its figures", "leo 1 2 3 4 0 0 3 9 kestrum-ext1 1 2 3 4"},
      {"another tenth word", "leo 1 2 3 4 0 0 3 9 extension 1 2 3 4"},
  };
  for (const Case& c : cases) {
    // Both cases carry the same figures. Without this reset to 0 the second would pass on what the
    // first had stored.
    SCOPED_TRACE(c.what);
    (void)users->apply_remote_state_update("leo", static_cast<std::int64_t>(kGeneration), kPeerId,
                                          {.current_downloads = 0, .shared_files = 0});
    EXPECT_EQ(update(c.payload), O::Executed);
    EXPECT_EQ(leo().shared_files, 9U);
    EXPECT_EQ(leo().transfers.current_downloads, 4U);
  }
}

TEST_F(LinkedStateUpdateTest, TheGuildHearsOnlyOfAVisibleChangeOfAUserWithoutASessionHere) {
  struct Case {
    const char* what;
    std::string payload;
    bool announced;
  };
  // The order matters, because each case starts from what the one before it stored. Speed and
  // share count go from 3 and 5 to 3 and 6, then 4 and 6, and the last case repeats that.
  const Case cases[] = {
      {"only transfer figures change", "leo 90 91 1 1 0 0 3 5", false},
      {"the share count changes", "leo 90 91 1 1 0 0 3 6", true},
      {"the link speed changes", "leo 90 91 1 1 0 0 4 6", true},
      {"the same update again", "leo 90 91 1 1 0 0 4 6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    guild->announced.clear();
    EXPECT_EQ(update(c.payload), O::Executed);
    EXPECT_EQ(guild->announced.size(), c.announced ? 1U : 0U);
  }
  // With a local session of the same name the entry still changes, but the guild has
  // the local user's own announcements.
  TestTerminal here = connect(TestLogin{"leo"});
  // Cleared after the login, so the final check speaks for the update alone. Its speed and share
  // count both differ from the stored 4 and 6.
  guild->announced.clear();
  EXPECT_EQ(update("leo 90 91 1 1 0 0 5 70"), O::Executed);
  EXPECT_EQ(leo().shared_files, 70U);
  EXPECT_TRUE(guild->announced.empty());
}

TEST(NetworkUserDirectoryStateUpdate, AbsentFiguresKeepTheirValuesAndTheCounterMovesOnAChange) {
  NetworkUserDirectory directory;
  NetworkUserView tom = remote_entry("tom", 1, 10);
  tom.shared_files = 8;
  tom.transfers.total_uploads = 2;
  (void)directory.upsert_remote_user(tom, nullptr);
  // Read after the insert, so the later comparisons count the updates alone.
  std::uint64_t counter = directory.change_counter();

  // The result counts matching entries, not changed ones: 0 here for the wrong link, 1 below even
  // when nothing differs. "Tom" finds "tom", so case is ignored.
  EXPECT_EQ(directory.apply_remote_state_update("Tom", 2, 10, {.link_speed = 9}), 0) << "another link";
  EXPECT_EQ(directory.change_counter(), counter);

  EXPECT_EQ(directory.apply_remote_state_update("Tom", 1, 10, {.link_speed = tom.link_speed}), 1);
  EXPECT_EQ(directory.change_counter(), counter) << "nothing differs";
  EXPECT_EQ(directory.remote_user_entries("tom").front(), tom);

  // The uploads and speed repeat stored values; the share count drops from 8 to 0, as -4 is kept
  // as 0. That one difference moves the counter by one.
  EXPECT_EQ(directory.apply_remote_state_update("Tom", 1, 10,
                                                {.total_uploads = 2, .link_speed = tom.link_speed,
                                                 .shared_files = -4}),
            1);
  const NetworkUserView after = directory.remote_user_entries("tom").front();
  EXPECT_EQ(after.shared_files, 0U);
  EXPECT_EQ(after.transfers.total_uploads, 2U);
  EXPECT_EQ(directory.change_counter(), counter + 1);
}

} // namespace
} // namespace kestrum::linked_user_updates_test
