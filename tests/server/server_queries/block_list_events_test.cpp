// The block lists: who may see which, the filename rules' edits and listings in both
// forms, the client block rules, and the empty list of allowed servers.

#include "server_queries/block_list_events.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server_queries/server_query_fixture.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {
namespace {

using testing::Frames;

// The fixture and the runtime hold the same rules object, so an edit made through a command can be
// checked with stored_rules without going through the listing. The moderator and the admin stand
// on either side of the permission line for filename rules.
class BlockListTest : public testing::ServerQueryTest {
protected:
  // The pointer is to const, yet commands still add and remove rules through it; readers see the
  // result by taking a new snapshot.
  std::shared_ptr<const FilenameBlockList> rules =
      std::make_shared<const FilenameBlockList>(FilenameBlockList::empty(db.database()));
  SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});

  BlockListTest() { runtime.filename_blocklist = rules; }

  // A note is the route of the request: with one, answers come as 403 frames that begin with the
  // route and "Server". The true says that the requester reads UTF-8; the code page tests pass
  // false.
  testing::EventReplyRun filenames(const SessionHandle& who, std::uint16_t type,
                                   std::string payload, std::optional<std::string> note = {}) {
    return run(testing::run_bound_operation, SessionEventKind::FilenameBlocklist,
               {who, type, std::move(payload), true, std::move(note)});
  }
  testing::EventReplyRun clients(const SessionHandle& who, std::string payload,
                                 std::optional<std::string> note = {}) {
    return run(testing::run_bound_operation, SessionEventKind::ClientBlocklist,
               {who, 8123, std::move(payload), true, std::move(note)});
  }
  [[nodiscard]] std::vector<std::string> stored_rules() const { return rules->snapshot()->rules; }
};

TEST_F(BlockListTest, FilenameRulesAreAddedRemovedAndListed) {
  for (const char* rule : {"virus", " worm ", "trojan", "virus"}) {
    EXPECT_EQ(filenames(admin, 8105, rule).frames, Frames{}) << rule;
  }
  // A one-character rule is refused without a reply.
  EXPECT_EQ(filenames(admin, 8105, "x").frames, Frames{});
  // Five adds leave three rules: " worm " is trimmed, the second "virus" is not stored again, "x"
  // is refused, and the order of adding is kept.
  EXPECT_EQ(stored_rules(), (std::vector<std::string>{"virus", "worm", "trojan"}));
  // Three rules: four 8107 frames, the last empty.
  EXPECT_EQ(filenames(admin, 8107, "ignored").frames,
            (Frames{{8107, "virus "}, {8107, "worm "}, {8107, "trojan "}, {8107, ""}}));
  EXPECT_EQ(filenames(admin, 8106, "worm").frames, Frames{});
  // The routed form drops the space that follows each rule in the plain form, and ends with a
  // count instead of an empty frame.
  EXPECT_EQ(filenames(admin, 8107, "", "#ops").frames,
            (Frames{{403, "#ops Server block: virus"},
                    {403, "#ops Server block: trojan"},
                    {403, "#ops Server Total: 2 items."}}));
  // An empty rule is answered with an error, unlike the one-character rule above, which is dropped
  // silently.
  EXPECT_EQ(filenames(admin, 8105, "").frames, (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(filenames(admin, 8108, "virus").frames, Frames{});
  // With no list in the runtime even the closing empty frame is left out.
  runtime.filename_blocklist.reset();
  EXPECT_EQ(filenames(admin, 8107, "").frames, Frames{});
}

TEST_F(BlockListTest, ModeratorsSeeOnlyTheClientRules) {
  EXPECT_EQ(filenames(mod, 8107, "").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(
      run(testing::run_bound_operation, SessionEventKind::AllowedList, {mod, 8122, "x"}).frames,
      (Frames{{404, "permission denied"}}));
  const SessionHandle quiet_user =
      outboxes.login({.name = "quiet", .mode_mask = protocol::kUserModeError});
  // One who switched error notices off is told nothing, even through a route.
  EXPECT_EQ(clients(quiet_user, "x").frames, Frames{});
  EXPECT_EQ(clients(quiet_user, "x", "#ops").frames, Frames{});
  const SessionHandle user = outboxes.login({.name = "plain"});
  EXPECT_EQ(clients(user, "x", "#ops").frames, (Frames{{403, "#ops Server permission denied"}}));
}

TEST_F(BlockListTest, ClientRulesAndTheirEnds) {
  // With no rules the routed form ends in a lone dot; the total appears once there is a row to
  // count.
  EXPECT_EQ(clients(mod, "", "#ops").frames, (Frames{{403, "#ops Server ."}}));
  // Copying the first rule carries its enabled flag along, so only the middle rule is off. It must
  // be missing from both listings below.
  store_settings([](OpenNapRuntimeSettings& settings) {
    ClientBlockRule on;
    on.enabled = true;
    on.pattern = "leech*";
    ClientBlockRule off = on;
    off.enabled = false;
    off.pattern = "old";
    ClientBlockRule snow = on;
    snow.pattern = "snow☃";
    settings.client_block_rules = {on, off, snow};
  });
  // The rows are 404 frames, and the closing 8123 frame returns the text of the request unchanged.
  EXPECT_EQ(clients(mod, "my text").frames,
            (Frames{{404, "leech*"}, {404, "snow☃"}, {8123, "my text"}}));
  // CP932 cannot hold the snowman: that row is skipped.
  const SessionHandle sjis = outboxes.login({.name = "sjis", .level = UserLevel::Moderator}, false);
  // The total counts the rows really written: two rules are enabled, but the skipped one is not
  // counted, which gives 1.
  EXPECT_EQ(run(testing::run_bound_operation, SessionEventKind::ClientBlocklist,
                {sjis, 8123, "t", false, "#ops"})
                .frames,
            (Frames{{403, "#ops Server leech*"}, {403, "#ops Server Total: 1 items."}}));
}

TEST_F(BlockListTest, TheAllowedListIsOnlyItsEnd) {
  // Even an admin gets no rows here, just the closing frame with the request's own text.
  EXPECT_EQ(
      run(testing::run_bound_operation, SessionEventKind::AllowedList, {admin, 8122, "echo me"})
          .frames,
      (Frames{{8122, "echo me"}}));
  EXPECT_EQ(run(testing::run_bound_operation, SessionEventKind::AllowedList,
                {admin, 8122, "echo me", true, "#ops"})
                .frames,
            (Frames{{403, "#ops Server ."}}));
}

} // namespace
} // namespace kestrum
