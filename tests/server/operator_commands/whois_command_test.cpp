// Whois through the forwarded kind: several terminals in one reply, what a cloak hides,
// who sees the extended fields, self-whois, offline and unknown names, the console, and
// the notices to the target.

#include "operator_commands/whois_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "registry/session_registry.hpp"
#include "runtime/guild_lookups.hpp"
#include "server/operator_commands/operator_command_world.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using WhoisReply = std::vector<DecodedFrame>;

class WhoisCommandTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  SessionHandle user;
  SessionHandle mod;

  WhoisCommandTest() {
    db.add_account(1, "Sleeper");
    db.exec("UPDATE user_link_sync SET last_seen = 777");
    user = outboxes.login({.name = "asker", .advertised = Ipv4Octets{192, 0, 2, 9}});
    mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  }

  testing::EventReplyRun whois(const SessionHandle& who, std::string nick,
                               std::optional<std::string> note = std::nullopt) {
    return run(SessionEventKind::Whois, who, 603, std::move(nick), std::move(note));
  }
  // The fields of a 604 after the name: everything after the first space.
  static std::string after_name(const DecodedFrame& frame) {
    return frame.payload.substr(frame.payload.find(' ') + 1);
  }
};

TEST_F(WhoisCommandTest, TwoTerminalsInOneReplyAndTheExtendedFieldsForModerators) {
  const SessionHandle first = outboxes.login(
      {.name = "Twin", .account = AccountRef{3}, .advertised = Ipv4Octets{10, 0, 0, 1}});
  const SessionHandle second = outboxes.login(
      {.name = "Twin", .account = AccountRef{3}, .data_port = 0, .advertised = Ipv4Octets{10, 0, 0, 2}});

  const auto seen_by_mod = whois(mod, "twin");
  ASSERT_TRUE(seen_by_mod.frames);
  ASSERT_EQ(seen_by_mod.frames->size(), 1u);
  const DecodedFrame& reply = (*seen_by_mod.frames)[0];
  EXPECT_EQ(reply.type, 604);
  EXPECT_EQ(reply.payload.rfind("twin \"User\" ", 0), 0u);
  EXPECT_NE(reply.payload.find("\"\" \"Active\r\nLogins: 2\""), std::string::npos);
  // A value the terminals share is shown once; "Logins: 2" counts them.
  EXPECT_NE(reply.payload.find("\"client 1.0\" 0 0 10.0.0.1,10.0.0.2 "), std::string::npos)
      << reply.payload;
  EXPECT_TRUE(reply.payload.ends_with(" 6699,0 anon@hub hub.example")) << reply.payload;

  // A User's view ends after the client field.
  const auto seen_by_user = whois(user, "Twin");
  ASSERT_TRUE(seen_by_user.frames);
  ASSERT_EQ(seen_by_user.frames->size(), 1u);
  EXPECT_TRUE((*seen_by_user.frames)[0].payload.ends_with("\"client 1.0\""));

  // Each terminal that did not opt out is told; the opt-out is per terminal.
  EXPECT_EQ(received(first),
            (WhoisReply{{404, "Moderator mod (0.0.0.0) has requested your information."},
                        {404, "User asker (192.0.2.9) has requested your information."}}));
  EXPECT_EQ(received(second).size(), 2u);
  SessionRegistryTestAccess::edit(reg(), second, [](SessionEntry& entry) {
    entry.record->identity.mode_mask |= protocol::kUserModeWhois;
  });
  (void)whois(user, "Twin");
  EXPECT_EQ(received(first).size(), 1u);
  EXPECT_EQ(received(second), WhoisReply{});
}

TEST_F(WhoisCommandTest, CloakedUsersAreOfflineToUsersButShownToModerators) {
  const SessionHandle hidden = outboxes.login({.name = "Sleeper", .account = AccountRef{1}});
  SessionRegistryTestAccess::edit(reg(), hidden,
                                  [](SessionEntry& entry) { entry.record->identity.cloaked = true; });
  EXPECT_EQ(whois(user, "Sleeper").frames,
            (WhoisReply{{605, "Sleeper \"User\" 777"}, {404, "User is not currently online."}}));
  const auto seen = whois(mod, "Sleeper");
  ASSERT_TRUE(seen.frames);
  ASSERT_EQ(seen.frames->size(), 1u);
  EXPECT_NE((*seen.frames)[0].payload.find("\"Active (cloaked)\""), std::string::npos);
  // The cloaked user was told of the Moderator's look only.
  EXPECT_EQ(received(hidden).size(), 1u);
}

TEST_F(WhoisCommandTest, OfflineUnknownConsoleAndBadNames) {
  EXPECT_EQ(whois(user, "sleeper").frames,
            (WhoisReply{{605, "sleeper \"User\" 777"}, {404, "User is not currently online."}}));
  EXPECT_EQ(whois(user, "nobody").frames,
            (WhoisReply{{404, "User nobody is not a known user."},
                        {404, "User is not currently online."}}));
  EXPECT_EQ(whois(user, "nobody", std::string("#ops")).frames,
            (WhoisReply{{403, "#ops Server User nobody is not a known user."},
                        {403, "#ops Server User is not currently online."}}));
  EXPECT_EQ(whois(user, "").frames, (WhoisReply{{404, "wrong number of arguments"}}));
  const SessionHandle quiet =
      outboxes.login({.name = "quiet", .mode_mask = protocol::kUserModeError});
  EXPECT_EQ(whois(quiet, "nobody").frames, WhoisReply{});

  const auto console = whois(user, "admin");
  ASSERT_TRUE(console.frames);
  ASSERT_EQ(console.frames->size(), 1u);
  const std::string fields = after_name((*console.frames)[0]);
  EXPECT_EQ(fields.rfind("\"Console\" ", 0), 0u);
  EXPECT_TRUE(fields.ends_with("\"\" \"Active\" 0 0 0 0 \"Console\" 0 0 0.0.0.0 0 0 anon@hub hub"))
      << fields;
  const auto console_for_mod = whois(mod, "Admin");
  ASSERT_TRUE(console_for_mod.frames);
  EXPECT_TRUE((*console_for_mod.frames)[0].payload.ends_with(" anon@hub hub.example"));
}

TEST_F(WhoisCommandTest, SelfWhoisAddsTheStatisticsUnlessTypedInAChannel) {
  const auto self = whois(user, "asker");
  ASSERT_TRUE(self.frames);
  ASSERT_EQ(self.frames->size(), 2u);
  EXPECT_EQ((*self.frames)[0].type, 604);
  // Looking at oneself shows the extended fields, and nobody is notified.
  EXPECT_NE((*self.frames)[0].payload.find(" 192.0.2.9 "), std::string::npos);
  EXPECT_EQ((*self.frames)[1].type, 214);
  EXPECT_EQ(received(user), WhoisReply{});

  const auto typed = whois(user, "asker", std::string("#chat"));
  ASSERT_TRUE(typed.frames);
  ASSERT_EQ(typed.frames->size(), 1u);
  EXPECT_EQ((*typed.frames)[0].type, 604);
}

TEST_F(WhoisCommandTest, LinkedUsersAnswerFromTheirDirectoryEntries) {
  directory->set_link_route(LinkRoute{10, "far.example", "far", 1, kLinkRouteUtf8});
  const auto linked = [](std::string nick, std::int32_t slot, bool cloaked) {
    NetworkUserView entry;
    entry.name = std::move(nick);
    entry.link_id = 1;
    entry.link_slot = slot;
    entry.cloaked = cloaked;
    entry.client = "farclient";
    entry.ipv4_address = 198U | 51U << 8 | 100U << 16 | 20U << 24; // 198.51.100.20
    entry.data_port = 6699;
    entry.shared_files = 3; // a link tells the file count of its users, no byte total
    entry.transfers = {.current_downloads = 1, .current_uploads = 2, .total_downloads = 7,
                       .total_uploads = 8};
    return entry;
  };
  (void)directory->upsert_remote_user(linked("Far", 10, false), nullptr);
  (void)directory->upsert_remote_user(linked("Shade", 10, true), nullptr);
  (void)directory->upsert_remote_user(linked("Lost", 11, false), nullptr);
  (void)outboxes.login({.name = "Both", .advertised = Ipv4Octets{192, 0, 2, 1}});
  (void)directory->upsert_remote_user(linked("Both", 10, false), nullptr);

  // Without a byte total the status has no shared-size line, rather than a size of 0.
  const auto seen_by_mod = whois(mod, "far");
  EXPECT_EQ(seen_by_mod.frames,
            (WhoisReply{{604, "far \"User\" 0 \"\" \"Remote\" 3 1 2 0 "
                              "\"farclient\" 7 8 198.51.100.20 0 6699 anon@far far.example"}}));
  EXPECT_EQ(whois(user, "far").frames,
            (WhoisReply{{604, "far \"User\" 0 \"\" \"Remote\" 3 1 2 0 \"farclient\""}}));

  // A nick logged in here and on a linked server lists both, the local terminal first.
  const auto both = whois(mod, "both");
  ASSERT_TRUE(both.frames);
  ASSERT_EQ(both.frames->size(), 1u);
  EXPECT_NE((*both.frames)[0].payload.find("\"Active\r\nLogins: 2\""), std::string::npos)
      << (*both.frames)[0].payload;
  EXPECT_NE((*both.frames)[0].payload.find("\"client 1.0,farclient\" 0 0 192.0.2.1,198.51.100.20 "
                                           "0 6699 anon@hub hub.example"),
            std::string::npos)
      << (*both.frames)[0].payload;

  // A cloaked linked user is unknown to a User and shown to a Moderator; a user whose
  // link has no route is answered as offline.
  const WhoisReply unknown_shade{{404, "User shade is not a known user."},
                                 {404, "User is not currently online."}};
  EXPECT_EQ(whois(user, "shade").frames, unknown_shade);
  const auto shade = whois(mod, "shade");
  ASSERT_TRUE(shade.frames);
  ASSERT_EQ(shade.frames->size(), 1u);
  EXPECT_NE((*shade.frames)[0].payload.find(" \"Remote (cloaked)\" "), std::string::npos)
      << (*shade.frames)[0].payload;
  std::string lines;
  {
    ScopedDiagnosticSink sink([&lines](std::string_view line) { lines += line; });
    EXPECT_EQ(whois(mod, "lost").frames,
              (WhoisReply{{404, "User lost is not a known user."},
                          {404, "User is not currently online."}}));
  }
  EXPECT_NE(lines.find("KESTRUM_WHOIS_DEGRADED remote-server-name"), std::string::npos) << lines;
}

// A guild that relays one user, "roamer", from peer.example.
class OneUserGuild final : public GuildLookups {
public:
  bool is_guild_name(std::string_view name) const override { return name == "roamer"; }
  std::optional<RelayedUserSpeed> relayed_user_speed(std::string_view) const override {
    return std::nullopt;
  }
  void announce_presence(const PresenceProfile&) override {}
  std::optional<RelayedUserRecord> resolve_user_server_name(std::string_view nick) const override {
    if (nick != "roamer") {
      return std::nullopt;
    }
    return RelayedUserRecord{"roamer", UserLevel::Moderator, 0, 4, 3, "gclient", "peer.example"};
  }
};

TEST_F(WhoisCommandTest, GuildRelayedUsersNameTheirPeerServer) {
  runtime.guild_lookups = std::make_shared<OneUserGuild>();
  EXPECT_EQ(whois(mod, "roamer").frames,
            (WhoisReply{{604, "roamer \"Moderator\" 0 \"\" \"Remote (Guild peer.example)\" 4 0 0 3 "
                              "\"gclient\" 0 0 0.0.0.0 0 0 anon@peer.example peer.example"}}));
  EXPECT_EQ(whois(user, "roamer").frames,
            (WhoisReply{{604, "roamer \"Moderator\" 0 \"\" \"Remote (Guild peer.example)\" 4 0 0 3 "
                              "\"gclient\""}}));
  // The guild is asked only for nicks that are neither here nor behind a link.
  EXPECT_EQ(whois(mod, "sleeper").frames,
            (WhoisReply{{605, "sleeper \"User\" 777"}, {404, "User is not currently online."}}));
}

} // namespace
} // namespace kestrum
