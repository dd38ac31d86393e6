// The guild user directory: which names guild users get, how they are found, and that an
// old session or a replaced user never leaves keys behind.

#include "guild/guild_user_directory.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::guild_user_directory_test {
namespace {

protocol::GuildUserAnnounce announce_of(std::string nick, std::int64_t login = 100, std::uint32_t files = 1) {
  protocol::GuildUserAnnounce announce;
  announce.srv = "north";
  announce.nick = std::move(nick);
  announce.login_time = login;
  announce.files = files;
  announce.client = "client";
  return announce;
}

struct GuildUserDirectoryTest : ::testing::Test {
  GuildPresence presence;
  std::set<std::string, std::less<>> taken_keys;
  NameTakenTest taken = [this](std::string_view key) { return taken_keys.contains(key); };

  GuildUserDirectoryTest() {
    presence.attach_peer("north", "north", std::string("nt"), 1);
    presence.attach_peer("south", "south", std::string("st"), 1);
  }
  GuildUpsertOutcome announce(std::string_view peer, std::string nick, bool force = false, std::int64_t login = 100) {
    return presence.upsert_peer_user(peer, 1, announce_of(std::move(nick), login), force, taken);
  }
  std::optional<std::string> visible(std::string_view name) {
    auto user = presence.find_relayed_user(name);
    return user ? user->visible_name : std::nullopt;
  }
};

TEST_F(GuildUserDirectoryTest, ChoosesTheVisibleName) {
  struct Case {
    const char* why;
    std::vector<std::string> taken;  // name keys in use here
    std::vector<std::string> before; // south's users announced first
    bool force_suffix;
    std::optional<std::string> visible;
  };
  const std::vector<Case> cases = {
      {"a free nick stays plain", {}, {}, false, "Alice"},
      {"a local alice", {"alice"}, {}, false, "Alice(nt)"},
      {"a local alice and alice(nt)", {"alice", "alice(nt)"}, {}, false, "Alice(north)"},
      {"every candidate taken", {"alice", "alice(nt)", "alice(north)"}, {}, false, std::nullopt},
      {"a reserved server name in the nick", {}, {}, true, "Alice(nt)"},
      {"south's Alice holds the plain name", {}, {"Alice"}, false, "Alice(nt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GuildPresence fresh;
    fresh.attach_peer("north", "north", std::string("nt"), 1);
    fresh.attach_peer("south", "south", std::string("st"), 1);
    const std::set<std::string, std::less<>> keys(c.taken.begin(), c.taken.end());
    const NameTakenTest test = [&keys](std::string_view key) { return keys.contains(key); };
    for (const std::string& nick : c.before) {
      (void)fresh.upsert_peer_user("south", 1, announce_of(nick), false, test);
    }
    const GuildUpsertOutcome outcome = fresh.upsert_peer_user("north", 1, announce_of("Alice"), c.force_suffix, test);
    ASSERT_EQ(outcome.kind, GuildUpsertOutcome::Kind::Presented);
    EXPECT_EQ(outcome.user->visible_name, c.visible);
    EXPECT_EQ(outcome.user->qualified_name, "Alice(nt)");
  }
}

TEST_F(GuildUserDirectoryTest, TheSameNickOnTwoPeersGetsTheSecondPeersSuffix) {
  presence.attach_peer("east", "east", std::nullopt, 1);
  EXPECT_EQ(announce("north", "Alice").user->visible_name, "Alice");
  EXPECT_EQ(announce("south", "alice").user->visible_name, "alice(st)");
  const GuildUpsertOutcome east = announce("east", "ALICE");
  EXPECT_EQ(east.user->visible_name, "ALICE(east)");
  EXPECT_EQ(east.user->qualified_name, "ALICE(east)");
  // A nick equal to another user's qualified name does not keep its plain form.
  EXPECT_EQ(announce("north", "alice(st)").user->visible_name, "alice(st)(nt)");
}

TEST_F(GuildUserDirectoryTest, FindsAUserByAnyOfItsNames) {
  (void)announce("north", "Alice");
  struct Case {
    std::string name;
    bool found;
  };
  const std::vector<Case> cases = {
      {"alice", true},        {"ALICE", true},       {"alice(nt)", true}, {"alice(NORTH)", true},
      {"alice(xx)", false},   {"(nt)", false},       {"alice()", false},  {"alice(nt", false},
      {"alice(st)", false},   {"bob", false},
  };
  for (const Case& c : cases) {
    const auto user = presence.find_relayed_user(c.name);
    EXPECT_EQ(user.has_value(), c.found) << c.name;
    if (user) {
      EXPECT_EQ(user->home_peer, "north") << c.name;
    }
  }
  // The last opening parenthesis starts the suffix.
  (void)announce("north", "a(b)");
  EXPECT_EQ(presence.find_relayed_user("a(b)(nt)")->nick, "a(b)");
  // A known peer routes a nick it never announced; an unknown suffix does not.
  EXPECT_EQ(presence.find_relayed_user_checked("carol(st)"), (std::pair<std::string, std::string>{"south", "carol"}));
  EXPECT_FALSE(presence.find_relayed_user_checked("carol(zz)"));
  EXPECT_TRUE(presence.is_qualified_key("alice(nt)"));
  EXPECT_FALSE(presence.is_qualified_key("alice"));
}

TEST_F(GuildUserDirectoryTest, ReannouncementUpdatesInPlaceOrReplaces) {
  taken_keys = {"alice"};
  ASSERT_EQ(announce("north", "Alice").user->visible_name, "Alice(nt)");
  taken_keys.clear();

  // Same login time and spelling: the names stay even though the plain nick is free now.
  const GuildUpsertOutcome same = announce("north", "Alice");
  EXPECT_EQ(same.kind, GuildUpsertOutcome::Kind::Updated);
  EXPECT_EQ(same.user->visible_name, "Alice(nt)");
  ASSERT_TRUE(same.old_user) << "the record before comes along";
  EXPECT_EQ(same.old_user->nick, "Alice");

  // Another spelling: the old record goes with its keys, the new one is named afresh.
  const GuildUpsertOutcome respelled = announce("north", "ALICE");
  ASSERT_EQ(respelled.kind, GuildUpsertOutcome::Kind::Replaced);
  EXPECT_EQ(respelled.old_user->visible_name, "Alice(nt)");
  EXPECT_EQ(respelled.user->visible_name, "ALICE");
  EXPECT_EQ(visible("alice(nt)"), "ALICE"); // reached through the qualified name only
  EXPECT_FALSE(presence.is_visible_key("alice(nt)"));

  const GuildUpsertOutcome relogged = announce("north", "ALICE", false, 200);
  EXPECT_EQ(relogged.kind, GuildUpsertOutcome::Kind::Replaced);
  EXPECT_EQ(presence.peer_user_count("north"), 1U);
}

TEST_F(GuildUserDirectoryTest, AStaleGenerationChangesNothing) {
  (void)announce("north", "Alice");
  EXPECT_EQ(presence.upsert_peer_user("north", 7, announce_of("Bob"), false, taken).kind,
            GuildUpsertOutcome::Kind::UnknownPeer);
  EXPECT_FALSE(presence.remove_peer_user("north", 7, "Alice"));
  EXPECT_TRUE(presence.detach_peer("north", 7).empty());
  EXPECT_EQ(presence.peer_user_count("north"), 1U);

  // A new session of the peer takes the old users out with their keys.
  const std::vector<GuildUser> old_users = presence.attach_peer("north", "north", std::string("nt"), 2);
  ASSERT_EQ(old_users.size(), 1U);
  EXPECT_EQ(old_users[0].nick, "Alice");
  EXPECT_FALSE(presence.find_relayed_user("alice"));
  EXPECT_FALSE(presence.is_qualified_key("alice(nt)"));
}

// Two sessions of one peer may reach their presence tables in the other order than they
// registered: the earlier one, closed as the duplicate, comes last. The later session's
// table and its users stay, through the earlier one's attach and its end.
TEST_F(GuildUserDirectoryTest, ASupersededSessionLeavesTheLaterTableAlone) {
  EXPECT_TRUE(presence.attach_peer("north", "north", std::string("nt"), 3).empty());
  ASSERT_EQ(presence.upsert_peer_user("north", 3, announce_of("Alice"), false, taken).kind,
            GuildUpsertOutcome::Kind::Presented);

  EXPECT_TRUE(presence.attach_peer("north", "north", std::string("nt"), 2).empty());
  EXPECT_TRUE(presence.detach_peer("north", 2).empty());

  EXPECT_EQ(presence.peer_user_count("north"), 1U);
  EXPECT_TRUE(presence.find_relayed_user("alice"));
  EXPECT_TRUE(presence.is_qualified_key("alice(nt)"));
  EXPECT_EQ(presence.upsert_peer_user("north", 3, announce_of("Bob"), false, taken).kind,
            GuildUpsertOutcome::Kind::Presented);
  EXPECT_EQ(presence.upsert_peer_user("north", 2, announce_of("Carol"), false, taken).kind,
            GuildUpsertOutcome::Kind::UnknownPeer);
}

TEST_F(GuildUserDirectoryTest, RemovalAndDetachDropTheKeys) {
  (void)announce("north", "Alice");
  (void)announce("north", "Bob");
  EXPECT_FALSE(presence.remove_peer_user("north", 1, "carol"));
  EXPECT_EQ(presence.remove_peer_user("north", 1, "ALICE")->nick, "Alice");
  EXPECT_FALSE(presence.find_relayed_user("alice"));
  EXPECT_FALSE(presence.is_qualified_key("alice(nt)"));
  EXPECT_EQ(presence.detach_peer("north", 1).size(), 1U);
  EXPECT_FALSE(presence.find_relayed_user("bob"));
  EXPECT_FALSE(presence.find_relayed_user("bob(nt)"));
}

TEST_F(GuildUserDirectoryTest, AQualifiedKeyTakenOverStaysWithItsNewOwner) {
  // Two peers with one abbreviation: the later user takes the qualified key over, and
  // the earlier one's removal leaves it alone.
  presence.attach_peer("other", "other", std::string("nt"), 1);
  (void)announce("north", "Alice");
  (void)presence.upsert_peer_user("other", 1, announce_of("alice"), false, taken);
  EXPECT_EQ(presence.find_relayed_user("alice(nt)")->home_peer, "other");
  (void)presence.remove_peer_user("north", 1, "Alice");
  EXPECT_EQ(presence.find_relayed_user("alice(nt)")->home_peer, "other");
}

TEST_F(GuildUserDirectoryTest, ALongNickHasNoQualifiedName) {
  presence.attach_peer("long", "long.example", std::string("abcdefghij"), 1);
  const std::string nick(250, 'n');
  const GuildUpsertOutcome outcome = presence.upsert_peer_user("long", 1, announce_of(nick), false, taken);
  EXPECT_EQ(outcome.user->visible_name, nick);
  EXPECT_FALSE(outcome.user->qualified_name);
}

TEST_F(GuildUserDirectoryTest, DemotionMovesAPlainNameToASuffixedOne) {
  (void)announce("north", "Alice");
  const auto demoted = presence.demote_visible_name("alice", taken);
  ASSERT_TRUE(demoted);
  EXPECT_EQ(demoted->first.visible_name, "Alice");
  EXPECT_EQ(demoted->second.visible_name, "Alice(nt)"); // its own qualified name is acceptable
  EXPECT_FALSE(presence.is_visible_key("alice"));
  EXPECT_FALSE(presence.demote_visible_name("alice(nt)", taken)); // already suffixed

  (void)announce("south", "Bob");
  taken_keys = {"bob(st)", "bob(south)"};
  const auto nameless = presence.demote_visible_name("bob", taken);
  ASSERT_TRUE(nameless);
  EXPECT_FALSE(nameless->second.visible_name);
  EXPECT_EQ(presence.find_relayed_user("bob(st)")->nick, "Bob");
}

TEST_F(GuildUserDirectoryTest, SharedFilesAddUpPerPeer) {
  (void)presence.upsert_peer_user("north", 1, announce_of("a", 1, 4'000'000'000U), false, taken);
  (void)presence.upsert_peer_user("north", 1, announce_of("b", 1, 4'000'000'000U), false, taken);
  EXPECT_EQ(presence.peer_shared_file_total("north"), 8'000'000'000ULL);
  EXPECT_EQ(presence.peer_shared_file_total("nobody"), 0U);
}

} // namespace
} // namespace kestrum::guild_user_directory_test
