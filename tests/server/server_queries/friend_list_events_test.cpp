// The friend list: the duration format, the listing, adding and removing with the
// operators' notice, unknown nicks, and the answers to words that are no operation.

#include "server_queries/friend_list_events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server_queries/server_query_fixture.hpp"
#include "server/support/console_action_log.hpp"

namespace kestrum {
namespace {

using testing::Frames;

TEST(FriendDuration, HoursMinutesAndSecondsWithoutDays) {
  struct Case {
    std::uint64_t seconds;
    std::string text;
  };
  // Whole days are dropped before formatting: 25 hours and 30 seconds is 90030 seconds, less 86400
  // leaves 3630, which reads 1:00:30. Without hours the minutes are not padded, so 425 seconds is
  // 7:05, but once hours are shown they take two digits, as in 3:07:05.
  const Case cases[] = {
      {0, "0:00"},           {425, "7:05"},
      {3599, "59:59"},       {3 * 3600 + 7 * 60 + 5, "3:07:05"},
      {25 * 3600 + 30, "1:00:30"}, {24 * 3600 + 30, "0:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_online_duration(c.seconds), c.text) << c.seconds;
  }
}

class FriendListTest : public testing::ServerQueryTest {
protected:
  SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  SessionHandle watcher = outboxes.login({.name = "watcher", .level = UserLevel::Moderator});

  // The accounts are stored with capitals while the commands mostly use lower case, so the notices
  // and listings show that the stored spelling is used and not the typed one.
  FriendListTest() {
    db.add_account(1, "Alice");
    db.add_account(2, "Bob");
    db.add_account(3, "Carol");
  }
  testing::EventReplyRun friends(const SessionHandle& who, std::string payload,
                                 std::optional<std::string> note = {}) {
    return run(testing::run_bound_operation, SessionEventKind::Friend,
               {who, 8115, std::move(payload), true, std::move(note)});
  }
};

TEST_F(FriendListTest, AddListAndRemove) {
  EXPECT_EQ(friends(admin, "add alice").frames, Frames{});
  EXPECT_EQ(outboxes.messages(watcher).back(), (Frames{{404, "admin added Alice to friends list"}}));
  // The operation word is matched without regard to case, and extra spaces around the nick are
  // ignored.
  EXPECT_EQ(friends(admin, "ADD  bob ").frames, Frames{});
  // Adding a friend already listed changes nothing and tells nobody.
  (void)outboxes.messages(watcher);
  EXPECT_EQ(friends(admin, "add Alice").frames, Frames{});
  // Reading the messages also removes them. The call before the repeated add took out the notice
  // about Bob, so anything found here would come from the repeat.
  EXPECT_TRUE(outboxes.messages(watcher).empty());

  // Friends who are offline get a row with the bare name and no time column.
  EXPECT_EQ(friends(admin, "list").frames,
            (Frames{{404, "Friend:        \t\tTime online:"}, {404, "Alice"}, {404, "Bob"}, {404, "."}}));
  EXPECT_EQ(friends(admin, "remove alice").frames, Frames{});
  EXPECT_EQ(outboxes.messages(watcher).back(), (Frames{{404, "admin removed Alice from friends list"}}));
  // Words after "list" are ignored, and through a route the header and the final dot carry the
  // prefix just as the rows do.
  EXPECT_EQ(friends(admin, "list whatever", "#ops").frames,
            (Frames{{403, "#ops Server Friend:        \t\tTime online:"},
                    {403, "#ops Server Bob"},
                    {403, "#ops Server ."}}));
}

// The operation log keeps each change under its own notice kind, with its actor and target.
TEST_F(FriendListTest, TheOperationLogKeepsAFriendChangeAsSuch) {
  testing::OperationLogFixture log;
  // Recording has to be connected before the first command, or that command would leave no event
  // to read.
  testing::record_console_actions(runtime, log);
  // Runs one command and at once reads the single event it left, so the add and the remove are
  // each compared on their own. The command itself must answer nothing.
  const auto logged = [&](const std::string& payload) {
    EXPECT_EQ(friends(admin, payload).frames, Frames{});
    return testing::member(testing::member(log.only_event(), "fields"), "display").to_json_text();
  };
  EXPECT_EQ(logged("add alice"), R"({"details":[],"kind":"friendAdd","sourceKind":"actor",)"
                                 R"("sourceName":"admin","target":"Alice"})");
  EXPECT_EQ(logged("remove alice"), R"({"details":[],"kind":"friendRemove","sourceKind":"actor",)"
                                    R"("sourceName":"admin","target":"Alice"})");
}

TEST_F(FriendListTest, AnOnlineFriendShowsItsTimeOnline) {
  // Carol is added before she logs in, so her online state has to be looked up when the list is
  // made, not when she is added.
  ASSERT_EQ(friends(admin, "add carol").frames, Frames{});
  (void)outboxes.login({.name = "Carol"});
  const auto listed = friends(admin, "list").frames;
  // Three frames are the header, Carol and the closing dot. This is an ASSERT because the next
  // line indexes the answer, and it tests that there is an answer before reading its size.
  ASSERT_TRUE(listed && listed->size() == 3);
  // The elapsed time depends on the clock, so only the start of the row is compared. Calling rfind
  // with position 0 is a test for a prefix: the padded name and two tabs, found only on the row of
  // an online friend.
  EXPECT_EQ((*listed)[1].payload.rfind("Carol    \t\t", 0), 0U) << (*listed)[1].payload;
}

TEST_F(FriendListTest, UnknownNicksAndWordsThatAreNoOperation) {
  const SessionHandle quiet = outboxes.login(
      {.name = "quiet", .level = UserLevel::Admin, .mode_mask = protocol::kUserModeError});
  // An unknown nick is answered even with ERROR notices off.
  EXPECT_EQ(friends(quiet, "add nobody").frames,
            (Frames{{404, "Registered user nobody was not found."}}));
  struct Case {
    std::string payload;
    std::optional<std::string> note;
    Frames expected;
  };
  // An add or remove without a nick is ignored silently, while an unknown word is answered, with
  // the syntax line when it came through a route.
  const Case cases[] = {
      {"", std::nullopt, {}},
      {"add", std::nullopt, {}},
      {"remove  ", std::nullopt, {}},
      {"block alice", std::nullopt, {{404, "wrong number of arguments"}}},
      {"block alice",
       "#ops",
       {{403, "#ops Server Proper syntax: >admin friends add|remove|list [user]"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(friends(admin, c.payload, c.note).frames, c.expected) << c.payload;
  }
  // Unlike the unknown nick above, this error is held back from a requester who has switched error
  // notices off.
  EXPECT_EQ(friends(quiet, "block alice").frames, Frames{});
  // The moderator receives the notices of changes but may not read the list.
  EXPECT_EQ(friends(watcher, "list").frames, (Frames{{404, "permission denied"}}));
}

} // namespace
} // namespace kestrum
