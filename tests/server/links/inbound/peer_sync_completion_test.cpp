// The completion of a peer's initial sync on a real sink, registry and directory: what
// was collected is applied whole, with banned users left out and announced, and the
// aliases stored; a server the table refuses is left out under its own reason; a sync
// that comes too late applies and stores nothing; what changed in the network while the
// peer synced reaches it after the commit.

#include "links/inbound/peer_sync_completion.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/admission/link_activation.hpp"
#include "links/frames/link_user_record.hpp"
#include "server/links/inbound/inbound_handler_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace peer_sync_completion_test {
namespace {

using namespace std::chrono_literals;

class PeerSyncCompletionTest : public InboundHandlerFixture {
protected:
  PeerSyncCompletionTest() {
    south = link("south", 13, LinkSessionState::Handshaking, 9);
    EXPECT_TRUE(activate_link(*runtime, runtime_test_publication("south.example", 13, 7), "south",
                              9, 7));
    (void)east->take();
  }

  InboundSync sync_of(const std::vector<std::string>& nicks) {
    InboundSync sync(13, 7, "south.example");
    EXPECT_EQ(sync.publications.take_publication(runtime_test_publication("deep.example", 40, 13),
                                                 "deep.example:8888"),
              InboundVerdict::Forward);
    for (const std::string& nick : nicks) {
      sync.user_records.push_back(
          *decode_link_user_record(user_state_frame({.nick = nick, .handle = 40}), true,
                                   LinkDialect::Kestrum));
    }
    return sync;
  }

  bool complete(InboundSync sync, LinkDeadline deadline,
                LinkDialect dialect = LinkDialect::Kestrum) {
    InboundLinkContext link{desk, "south", 9, 13, dialect};
    return run_coro(io, [&]() -> boost::asio::awaitable<bool> {
      const bool done = co_await complete_peer_sync(std::move(link), deadline, std::move(sync));
      co_return done;
    });
  }

  LinkSessionState south_state() {
    auto guard = runtime->registry().lock();
    return guard->session("south")->state;
  }

  std::shared_ptr<LinkOutbox> south;
};

TEST_F(PeerSyncCompletionTest, TheSyncIsAppliedWithBannedUsersLeftOutAndAnnounced) {
  InboundSync sync = sync_of({"Ann", "Bob"});
  sync.ban_rows = std::vector<LinkBanRow>{LinkBanRow{.admin = "op", .reason = "no", .user_mask = "bob"}};
  ASSERT_TRUE(complete(std::move(sync), std::chrono::steady_clock::now() + 10s));

  EXPECT_TRUE(directory->lookup_terminal_user("Ann", 40).has_value());
  EXPECT_FALSE(directory->lookup_terminal_user("Bob", 40).has_value());
  EXPECT_EQ(south_state(), LinkSessionState::Synchronized);
  EXPECT_TRUE(runtime->with_publications([](ServerPublicationTable& table) {
    return table.find_server_id(40) != nullptr;
  })) << "the server the peer published is known behind it";
  const std::vector<std::string> sent = runtime_test_received(*east);
  const auto kick = std::ranges::find(sent, "8014:Bob");
  ASSERT_NE(kick, sent.end()) << ::testing::PrintToString(sent);
  ASSERT_NE(kick + 1, sent.end()) << "the ban notice follows the kick";
  EXPECT_EQ(*(kick + 1), "8021:bob!* op 0 0 no");
}

TEST_F(PeerSyncCompletionTest, EachRefusedServerIsLeftOutUnderItsOwnReason) {
  InboundSync sync = sync_of({"Ann"});
  // far.example (20) is behind north already; this server (7) is no parent behind south.
  ASSERT_EQ(sync.publications.take_publication(runtime_test_publication("far.example", 20, 13),
                                               "far.example:8888"),
            InboundVerdict::Forward);
  ASSERT_EQ(sync.publications.take_publication(runtime_test_publication("odd.example", 41, 7),
                                               "odd.example:8888"),
            InboundVerdict::Forward);
  ASSERT_TRUE(complete(std::move(sync), std::chrono::steady_clock::now() + 10s));

  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8011 action=duplicate-handle\n"), 1U);
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8011 action=unknown-parent-handle\n"),
            1U);
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_SYNC_DISCARDED"), 2U);
  EXPECT_EQ(south_state(), LinkSessionState::Synchronized);
  runtime->with_publications([](ServerPublicationTable& table) {
    EXPECT_NE(table.find_server_id(40), nullptr) << "the acceptable server is installed";
    EXPECT_EQ(table.find_server_id(41), nullptr);
    EXPECT_TRUE(table.owns_server_id("north", 5, 20)) << "far stays behind north";
  });
}

TEST_F(PeerSyncCompletionTest, ABannedNickLeavesTheChannelsInEveryLetterCase) {
  // "\xce\xa9" is a capital omega, "\xcf\x89" its small form. The banned user's nick is
  // also held, in other letters, by a Moderator on the peer itself, who is not screened
  // and stays: the sync's channel lists lose the nick in every letter case.
  InboundSync sync = sync_of({"Ann", "\xce\xa9mega"});
  sync.user_records.push_back(*decode_link_user_record(
      user_state_frame({.nick = "\xcf\x89MEGA", .handle = 13, .level = 2}), true,
      LinkDialect::Kestrum));
  sync.ban_rows = std::vector<LinkBanRow>{
      LinkBanRow{.admin = "op", .reason = "no", .user_mask = "\xce\xa9mega"}};
  LinkChannelDefinition room{.definition = {.name = "#Room", .modes = 4}, .key = "#room"};
  sync.channels.push_back(room);
  sync.channel_members["#room"].moderated = true;
  sync.channel_members["#room"].nicks = {"\xcf\x89MEGA", "Ann", "\xce\xa9MEGA"};
  sync.channel_operators = {{"#ROOM", "\xcf\x89mega"}};
  sync.channel_voices = {{"#room", "\xce\xa9MEGA"}, {"#room", "ann"}};
  ASSERT_TRUE(complete(std::move(sync), std::chrono::steady_clock::now() + 10s));

  EXPECT_TRUE(directory->lookup_terminal_user("\xcf\x89MEGA", 13).has_value());
  std::vector<std::string> members;
  for (const LinkedChannelMember& member : channels->linked_member_list("#room")) {
    members.push_back(member.nick);
  }
  EXPECT_EQ(members, std::vector<std::string>{"Ann"});
}

TEST_F(PeerSyncCompletionTest, ASyncPastItsDeadlineChangesNothing) {
  EXPECT_FALSE(complete(sync_of({"Ann"}), std::chrono::steady_clock::now() - 1ms));
  EXPECT_FALSE(directory->lookup_terminal_user("Ann", 40).has_value());
  EXPECT_EQ(south_state(), LinkSessionState::Syncing);
  EXPECT_FALSE(runtime->with_publications([](ServerPublicationTable& table) {
    return table.find_server_id(40) != nullptr;
  }));
}

TEST_F(PeerSyncCompletionTest, TheAliasesOfAnAppliedSyncReachTheStoredLinkList) {
  insert(StoredLinkedServer{.host = "south.example"});
  insert(StoredLinkedServer{.host = "deep.example"});
  const auto with_aliases = [this] {
    InboundSync sync = sync_of({"Ann"});
    // The alias right after a publication names that server; the next one the peer.
    EXPECT_EQ(sync.publications.take_alias(ServerAlias{"deep.example", "Deep", false}, 13),
              InboundVerdict::Forward);
    EXPECT_EQ(sync.publications.take_alias(ServerAlias{"SOUTH.example", "South", true}, 13),
              InboundVerdict::Forward);
    return sync;
  };
  const auto stored = [this](const std::string& host) {
    return column("COALESCE(alias, '')", host);
  };

  EXPECT_FALSE(complete(with_aliases(), std::chrono::steady_clock::now() - 1ms));
  EXPECT_EQ(stored("south.example"), "") << "a sync not applied stores nothing";
  EXPECT_EQ(stored("deep.example"), "");

  ASSERT_TRUE(complete(with_aliases(), std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(stored("south.example"), "South");
  EXPECT_EQ(stored("deep.example"), "Deep");
}

TEST_F(PeerSyncCompletionTest, AServerThatCameWhileThePeerSyncedReachesItAfterTheCommit) {
  // South's burst went out with what the table knew then.
  runtime->with_publications([](ServerPublicationTable& table) {
    (void)table.initial_publications_for("south", 0);
  });
  // Then a server appears behind east: south, syncing, gets it as a pending entry.
  const ServerPublication fresh = runtime_test_publication("fresh.example", 31, 12);
  const LinkUserUpdate update{*encode_server_publication(fresh, true, true), 31, 12, fresh};
  ASSERT_TRUE(runtime->with_publications([&](ServerPublicationTable& table) {
    LinkRegistryGuard guard = runtime->registry().lock();
    const std::vector<std::string> route{"east"};
    std::optional<UserRelayPlan> plan = relay_user_updates(table, *guard, route, std::span(&update, 1));
    return plan && deliver_user_relay(*guard, std::move(*plan));
  }));
  EXPECT_TRUE(runtime_test_received(*south).empty()) << "nothing before the commit";

  ASSERT_TRUE(complete(sync_of({"Ann"}), std::chrono::steady_clock::now() + 10s));
  std::vector<std::string> publications;
  for (const std::string& sent : runtime_test_received(*south)) {
    if (sent.starts_with("8011:")) {
      publications.push_back(sent);
    }
  }
  // Only the change: what the burst carried is not sent again.
  ASSERT_EQ(publications.size(), 1U) << ::testing::PrintToString(publications);
  EXPECT_NE(publications[0].find("fresh.example"), std::string::npos) << publications[0];
}

TEST_F(PeerSyncCompletionTest, ASyncTheSinkRefusesChangesNoTable) {
  db.exec("INSERT INTO ban_entries VALUES (x'0f', 'mallory', NULL, '2024-01-01T00:00:00.000Z', "
          "NULL, 'spam')");
  insert(StoredLinkedServer{.host = "south.example"});
  InboundSync sync = sync_of({"Ann"});
  sync.publications.other_message();
  EXPECT_EQ(sync.publications.take_alias(ServerAlias{"south.example", "South", false}, 13),
            InboundVerdict::Forward);
  sync.ban_rows = std::vector<LinkBanRow>{LinkBanRow{.admin = "op", .reason = "r", .user_mask = "x"}};
  // A channel name no channel can have: the sink refuses the whole sync.
  const std::string name(33, 'c');
  sync.channels.push_back(LinkChannelDefinition{.definition = {.name = name}, .key = name});
  sync.channel_members[name].nicks = {"Ann"};

  EXPECT_FALSE(complete(std::move(sync), std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(lines_with("KESTRUM_SERVER_LINK_SYNC_DEGRADED "
                       "error_id=initial-sync-commit-inbound-channel-definition-prepare"),
            1U);
  EXPECT_FALSE(directory->lookup_terminal_user("Ann", 40).has_value());
  EXPECT_EQ(south_state(), LinkSessionState::Syncing);
  EXPECT_FALSE(runtime->with_publications([](ServerPublicationTable& table) {
    return table.find_server_id(40) != nullptr;
  }));
  EXPECT_EQ(text(db, "SELECT group_concat(username) FROM ban_entries"), "mallory");
  EXPECT_EQ(column("COALESCE(alias, '')", "south.example"), "");
  EXPECT_TRUE(runtime_test_received(*east).empty());
}

// A peer of another dialect mirrors its registered accounts here, unless its section is
// as long as a sender may cut it: then an account it does not name stays present. The
// rows are names the store refuses, so nothing but the section's length counts.
struct SectionCase {
  std::size_t rows;
  const char* bob_present;
};

class RegisteredSectionLengthTest : public PeerSyncCompletionTest,
                                    public ::testing::WithParamInterface<SectionCase> {};

TEST_P(RegisteredSectionLengthTest, ASectionAsLongAsASenderCutsItMarksNoUnnamedAccountAbsent) {
  db.add_account(2, "bob");
  InboundSync sync = sync_of({});
  std::vector<RegisteredAccountRow>& rows = sync.registered_rows.emplace();
  for (std::size_t i = 0; i < GetParam().rows; ++i) {
    RegisteredAccountRow row;
    row.name = "no name " + std::to_string(i);
    rows.push_back(std::move(row));
  }
  ASSERT_TRUE(complete(std::move(sync), std::chrono::steady_clock::now() + 60s,
                       LinkDialect::RozuzUdo24));
  EXPECT_EQ(text(db, "SELECT CAST(present AS TEXT) FROM registration_presence JOIN users ON "
                     "users.id = user_id WHERE username_key = 'bob'"),
            GetParam().bob_present);
}

INSTANTIATE_TEST_SUITE_P(AroundTheCut, RegisteredSectionLengthTest,
                         ::testing::Values(SectionCase{kSyncRegisteredCutRows - 1, "0"},
                                           SectionCase{kSyncRegisteredCutRows, "1"}));

} // namespace
} // namespace peer_sync_completion_test
} // namespace kestrum::testing
