// The guild's users as the classic links hear of them, over a real link runtime: what a
// peer of each dialect reads of a guild user's arrival, change, channel join and part
// and departure; users the links cannot know; the topology the guild reads, and the
// trigger the registry rings.

#include "links/publish/guild_link_target.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/registry/link_registry.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using testing::run_coro;
using testing::runtime_test_received;

// Only the qualified name varies between the tests. It is the name the links hear
// ("alice(north)"), so the plain nick stays fixed, and std::nullopt or "" stands for a user the
// links cannot name.
GuildUser guild_user(std::optional<std::string> qualified) {
  GuildUser user;
  user.home_peer = "north";
  user.nick = "alice";
  user.client = "nap 1.0";
  user.qualified_name = std::move(qualified);
  user.login_time = 1700000000;
  user.shared_files = 12;
  user.speed = 6;
  return user;
}

// Only the type and the payload's first words: the record's fields are the encoder's.
std::vector<std::string> heads(const std::vector<std::string>& received, std::size_t words) {
  // With words = 1, "400:alice(north) #lobby" becomes "400:alice(north)": the cut falls before the
  // space that ends the last wanted word.
  std::vector<std::string> out;
  for (const std::string& text : received) {
    std::size_t end = 0;
    // The npos check ends the loop for a text with fewer words than asked for. Without it, end + 1
    // would wrap to 0 and the search would start over at the front; as it is, substr(0, npos)
    // keeps the whole text.
    for (std::size_t i = 0; i < words && end != std::string::npos; ++i) {
      end = text.find(' ', end == 0 ? 0 : end + 1);
    }
    out.push_back(text.substr(0, end));
  }
  return out;
}

class GuildLinkTargetTest : public testing::LinkRuntimeFixture {};

TEST_F(GuildLinkTargetTest, EachDialectHearsAGuildUserInTheOrderOfItsEvents) {
  // The arguments are the peer's host, its server handle, the session state and the link's
  // generation. Without a dialect the link speaks Kestrum, which the extension check below relies
  // on.
  auto kestrum_peer = link("peer", 20, LinkSessionState::Synchronized, 1);
  auto old_peer = link("old", 21, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo24);
  auto older_peer = link("older", 22, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo23);
  auto vantrel_peer = link("vantrel", 23, LinkSessionState::Synchronized, 1, LinkDialect::Vantrel);
  auto target = std::make_shared<RuntimeGuildLinkTarget>(runtime);
  const GuildUser user = guild_user("alice(north)");

  // Each run_coro finishes its coroutine before the next call starts, so the frames lie in the
  // outboxes in the order of these five calls: 8013, 8017, 400, 401, 8014.
  EXPECT_TRUE(run_coro(io, [&] { return target->present_user(user); }));
  EXPECT_TRUE(run_coro(io, [&] { return target->update_user(user); }));
  EXPECT_TRUE(run_coro(io, [&] { return target->channel_membership(user, "#lobby", true); }));
  EXPECT_TRUE(run_coro(io, [&] { return target->channel_membership(user, "#lobby", false); }));
  EXPECT_TRUE(run_coro(io, [&] { return target->depart_user(user); }));

  // Reading an outbox also empties it, so the frames are kept in a variable for the several checks
  // that follow.
  const std::vector<std::string> kestrum_seen = runtime_test_received(*kestrum_peer);
  const std::vector<std::string> old_seen = runtime_test_received(*old_peer);
  const std::vector<std::string> expected{"8013:alice(north)", "8017:alice(north)", "400:alice(north)",
                                          "401:alice(north)", "8014:alice(north)"};
  EXPECT_EQ(heads(kestrum_seen, 1), expected);
  EXPECT_EQ(heads(old_seen, 1), expected);
  // The record of a user this server speaks for goes to the RozuzUdo24 and Kestrum links
  // only; the rest reaches every dialect.
  const std::vector<std::string> without_record(expected.begin() + 1, expected.end());
  EXPECT_EQ(heads(runtime_test_received(*older_peer), 1), without_record);
  EXPECT_EQ(heads(runtime_test_received(*vantrel_peer), 1), without_record);
  // This has to be an ASSERT: the checks below index into the list up to element 3, which a
  // shorter list would not have.
  ASSERT_EQ(kestrum_seen.size(), 5U);
  // This server speaks for the user: its id is the record's origin; the Kestrum form
  // carries the extension, the old one does not.
  EXPECT_NE(kestrum_seen[0].find(" 7 "), std::string::npos) << kestrum_seen[0];
  // The plain token is enough here, as the extension's own fields are not this test's concern. The
  // same search in the RozuzUdo24 frame has to find nothing.
  EXPECT_NE(kestrum_seen[0].find("kestrum-ext1"), std::string::npos) << kestrum_seen[0];
  EXPECT_EQ(old_seen[0].find("kestrum-ext1"), std::string::npos) << old_seen[0];
  // The client name holds a space, so it travels in quotes; otherwise "nap" and "1.0" would read
  // as two fields of the record.
  EXPECT_NE(kestrum_seen[0].find("\"nap 1.0\""), std::string::npos) << kestrum_seen[0];
  // The join is compared whole: the user's name and the channel, with nothing after them. The part
  // below has the same shape under 401.
  EXPECT_EQ(kestrum_seen[2], "400:alice(north) #lobby");
  EXPECT_EQ(kestrum_seen[3], "401:alice(north) #lobby");
  // The fixture collects the log lines here. Leaving the record out for two of the dialects is
  // normal and must not be logged as a failure.
  EXPECT_TRUE(lines.empty());
}

TEST_F(GuildLinkTargetTest, UsersTheLinksCannotKnowAndAGoneRuntimeSendNothing) {
  // The link is synchronized and would take frames, so an empty outbox at the end comes from the
  // refusals and not from the lack of a peer.
  auto peer = link("peer", 20, LinkSessionState::Synchronized, 1);
  struct Case {
    const char* what;
    std::shared_ptr<RuntimeGuildLinkTarget> target;
    GuildUser user;
  };
  auto live = std::make_shared<RuntimeGuildLinkTarget>(runtime);
  auto orphaned_runtime = make_runtime(testing::runtime_test_identity());
  // The target is made while its runtime still lives, and the reset on the next line drops the
  // test's handle. The case holds as long as the target does not keep the runtime alive itself.
  auto orphan = std::make_shared<RuntimeGuildLinkTarget>(orphaned_runtime);
  orphaned_runtime.reset();
  auto unnamed = make_runtime(std::nullopt); // no local link identity
  // The variable unnamed stays in scope through the loop, so this target meets a live runtime that
  // lacks an identity, not a second case of a runtime that is gone.
  auto no_identity = std::make_shared<RuntimeGuildLinkTarget>(unnamed);
  const std::vector<Case> cases{
      {"no qualified name", live, guild_user(std::nullopt)},
      {"empty qualified name", live, guild_user("")},
      {"runtime gone", orphan, guild_user("alice(north)")},
      {"no link identity", no_identity, guild_user("alice(north)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(run_coro(io, [&] { return c.target->present_user(c.user); }));
    EXPECT_FALSE(run_coro(io, [&] { return c.target->update_user(c.user); }));
    EXPECT_FALSE(run_coro(io, [&] { return c.target->channel_membership(c.user, "#lobby", true); }));
    // The departure is refused like the rest, although no arrival went out before it: the answer
    // says whether the links were told, not whether the user was known there.
    EXPECT_FALSE(run_coro(io, [&] { return c.target->depart_user(c.user); }));
  }
  // The peer hangs on the fixture's own runtime, so this check speaks for the two cases that use
  // the live target; the other two have runtimes of their own.
  EXPECT_TRUE(runtime_test_received(*peer).empty());
  EXPECT_TRUE(run_coro(io, [&] { return orphan->topology_snapshot(); }).empty());
}

TEST_F(GuildLinkTargetTest, AGuildUsersLineReachesEachServerOfItsDestinationsOnce) {
  auto peer = link("peer", 20, LinkSessionState::Synchronized, 1);
  auto other = link("other", 40, LinkSessionState::Synchronized, 3);
  {
    // The guard lives only in this block, so the registry is unlocked again before the target
    // sends over it.
    auto guard = runtime->registry().lock();
    // Server 30 has no link of its own. It is reached through "peer", whose outbox therefore also
    // gets the frames meant for 30.
    ASSERT_TRUE(guard->topology().add_remote_server("peer", 30, "far.example"));
  }
  auto target = std::make_shared<RuntimeGuildLinkTarget>(runtime);
  // Each destination is a link generation and a server handle. {1, 20} stands here twice, as for
  // two channel members on one server, and must yield one frame.
  const std::vector<GuildLinkDestination> members{{1, 20}, {1, 30}, {1, 20}, {3, 40}};
  EXPECT_TRUE(run_coro(io, [&] { return target->relay_channel_text(402, "alice(north)", "#lobby hi", members); }));
  EXPECT_TRUE(run_coro(io, [&] {
    return target->relay_channel_text(824, "alice(north)", "#lobby \"waves\"", {{3, 40}});
  }));
  // Server 20 reads the line bare. The one for 30 is wrapped in an 8007 that names the destination
  // 30, the origin 7 and the inner type 402 ahead of the unchanged payload.
  EXPECT_EQ(runtime_test_received(*peer),
            (std::vector<std::string>{"402:alice(north) #lobby hi", "8007:30 7 402 alice(north) #lobby hi"}));
  EXPECT_EQ(runtime_test_received(*other),
            (std::vector<std::string>{"402:alice(north) #lobby hi", "824:alice(north) #lobby \"waves\""}));

  // A destination whose link was replaced fails the line; the others still get it.
  EXPECT_FALSE(run_coro(io, [&] {
    // Server 20 is linked under generation 1, so {2, 20} matches no link. The call goes on to {3,
    // 40} and still answers false for the whole line.
    return target->relay_channel_text(402, "alice(north)", "#lobby x", {{2, 20}, {3, 40}});
  }));
  EXPECT_TRUE(runtime_test_received(*peer).empty());
  EXPECT_EQ(runtime_test_received(*other), (std::vector<std::string>{"402:alice(north) #lobby x"}));

  struct Case {
    const char* what;
    std::string speaker;
    std::string payload;
    std::vector<GuildLinkDestination> destinations;
    // The expected answer, which is not the same as a frame having been sent: an empty destination
    // list is true because there was nothing to fail.
    bool done;
  };
  const std::vector<Case> cases{
      {"nobody behind a link", "alice(north)", "#lobby hi", {}, true},
      {"no qualified name", "", "#lobby hi", {{1, 20}}, false},
      {"a text that is no UTF-8", "alice(north)", "#lobby \xff", {{1, 20}}, false},
      {"a frame too long for its header", "alice(north)", "#lobby " + std::string(70000, 'x'), {{1, 20}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_coro(io, [&] { return target->relay_channel_text(402, c.speaker, c.payload, c.destinations); }),
              c.done);
  }
  // One look after the loop covers all four cases, since nothing read the outboxes in between.
  EXPECT_TRUE(runtime_test_received(*peer).empty());
  EXPECT_TRUE(runtime_test_received(*other).empty());
}

TEST_F(GuildLinkTargetTest, TheTopologyIsEachSynchronizedLinkThenTheServersBehindIt) {
  auto target = std::make_shared<RuntimeGuildLinkTarget>(runtime);
  (void)link("beta", 20, LinkSessionState::Synchronized, 1);
  (void)link("alpha", 30, LinkSessionState::Syncing, 1);
  {
    // Both servers are entered under the host of their link, "beta", which is what places them
    // behind it in the snapshot.
    auto guard = runtime->registry().lock();
    EXPECT_TRUE(guard->topology().add_remote_server("beta", 21, "far.beta"));
    EXPECT_TRUE(guard->topology().add_remote_server("beta", 22, "near.beta"));
  }
  std::vector<std::string> names;
  // The names are gathered in the order of the snapshot and not sorted, so the comparison also
  // holds the link ahead of its servers. "alpha" is still syncing and must be absent.
  for (const LinkTopologyRecord& record : run_coro(io, [&] { return target->topology_snapshot(); })) {
    names.push_back(record.name);
  }
  // The same records as the cluster feed's (its own tests hold who can join).
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "far.beta", "near.beta"}));
}

} // namespace
} // namespace kestrum
