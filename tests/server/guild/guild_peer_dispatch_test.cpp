// What a registered peer session does with each frame: the answers to frames it may
// not send, pings and closes, and the users it announces and withdraws.

#include "guild/guild_peer_dispatch.hpp"

#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "server/guild/guild_fake_channels.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::guild_dispatch_test {
namespace {

namespace asio = boost::asio;
using protocol::CapabilityCode;

class NoNetworkUsers final : public UserDirectory {
public:
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override { return std::nullopt; }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
};

class RecordedHotlist final : public HotlistContext {
public:
  void notify_hotlist_watchers(std::string_view user_name, bool signed_on, std::uint8_t) override {
    notices.push_back((signed_on ? "on " : "off ") + std::string(user_name));
  }
  std::vector<std::string> notices;
};

using testing::frame_of;

protocol::Frame raw_frame(std::uint16_t type, std::string payload) {
  return protocol::Frame{type, protocol::SharedBytes::copy_of(payload)};
}

protocol::GuildUserAnnounce user(std::string nick, std::uint32_t flags = 0, std::string srv = "south.example") {
  return protocol::GuildUserAnnounce{std::move(srv), std::move(nick), 100, protocol::GuildUserLevel::User, 3, 4,
                                     "client", flags};
}

struct GuildDispatchTest : ::testing::Test {
  asio::io_context io;
  BlockingPool pool{2};
  testing::AccountDatabase accounts;
  RegistryHarness harness;
  std::shared_ptr<RecordedHotlist> hotlist = std::make_shared<RecordedHotlist>();
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist_cell = std::make_shared<SetOnceWeak<HotlistContext>>();
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  std::shared_ptr<GuildService> guild;
  std::shared_ptr<GuildPeerLink> link;

  GuildDispatchTest() {
    hotlist_cell->set(hotlist);
    GuildServiceParts parts = testing::guild_test_parts(clock);
    parts.sessions = harness.registry;
    parts.directory = std::make_shared<NoNetworkUsers>();
    parts.database = accounts.database();
    parts.pool = &pool;
    parts.hotlist = hotlist_cell;
    guild = std::make_shared<GuildService>(std::move(parts));
    link = attach({CapabilityCode::Chat, CapabilityCode::Browse});
  }

  std::shared_ptr<GuildPeerLink> attach(std::vector<CapabilityCode> capabilities, std::uint64_t generation = 1) {
    guild->presence().attach_peer("south.example", "South.Example", std::string("st"), generation);
    return std::make_shared<GuildPeerLink>(GuildPeerLink{"south.example", "South.Example", std::string("st"),
                                                         generation, std::move(capabilities),
                                                         GuildPeerSender::create()});
  }

  std::optional<GuildFailure> handle(protocol::Frame frame, const std::shared_ptr<GuildPeerLink>& on = nullptr) {
    auto done = asio::co_spawn(io, handle_guild_peer_frame(guild, on ? on : link, std::move(frame)), asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }
  // The answers queued since the last call.
  std::vector<std::string> answers(const std::shared_ptr<GuildPeerLink>& on = nullptr) {
    const GuildPeerSender& sender = (on ? on : link)->sender;
    return testing::take_queued_lines(sender);
  }
  std::optional<std::string> visible_name(std::string_view nick) {
    auto found = guild->presence().user_of_peer("south.example", 1, nick);
    return found ? found->visible_name : std::nullopt;
  }
};

TEST_F(GuildDispatchTest, AnswersWhatThePeerMayNotSend) {
  (void)handle(frame_of(user("Carol")));
  (void)answers();
  struct Case {
    const char* why;
    protocol::Frame frame;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"outside the guild range", raw_frame(8000, "x"), {}},
      {"unknown guild type", raw_frame(9100, "x"), {"9007 9100 8"}},
      {"a payload that does not parse", raw_frame(9010, "south.example"), {"9007 9010 6"}},
      {"a handshake message", frame_of(protocol::GuildHelloReply{1, "south.example", std::string(32, 'a'), "chat", "-"}),
       {"9007 9001 8"}},
      {"another origin", frame_of(user("Mallory", 0, "west.example")), {"9007 9010 14"}},
      {"a missing capability", frame_of(protocol::GuildPrivateMessage{"south.example", "Carol", "alice", "hi"}),
       {"9007 9030 8"}},
      {"an unannounced member", frame_of(protocol::GuildChannelJoin{"south.example", "#a", "Dave", 0, 0}),
       {"9007 9020 13"}},
      {"an announced member without channel services", frame_of(protocol::GuildChannelJoin{"south.example", "#a", "carol", 0, 0}),
       {}},
      {"the origin in other letter case", frame_of(protocol::GuildChannelTopic{"SOUTH.example", "#a", "t"}), {}},
      {"a cancel with browse but not search", frame_of(protocol::GuildQueryCancel{"south.example", 4}), {}},
      {"a browse without a share provider",
       frame_of(protocol::GuildBrowseRequest{"south.example", 5, "Carol", 10, "alice"}),
       {"9042 north.example 5 3 alice 0"}},
      {"a browse for an unannounced requester",
       frame_of(protocol::GuildBrowseRequest{"south.example", 6, "Dave", 10, "alice"}),
       {"9042 north.example 6 13 alice 0"}},
      {"a ping with an empty cookie", raw_frame(9004, ""), {"9005 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(handle(c.frame));
    EXPECT_EQ(answers(), c.answers);
  }
}

TEST_F(GuildDispatchTest, TransferRequestsFailWithoutATransferProvider) {
  const auto full = attach({CapabilityCode::Chat, CapabilityCode::Im, CapabilityCode::Browse, CapabilityCode::Search,
                            CapabilityCode::Xfer},
                           2);
  (void)handle(frame_of(user("Carol")), full);
  (void)answers(full);
  (void)handle(frame_of(protocol::GuildDownloadRequest{"south.example", "Carol", "alice", "a.mp3"}), full);
  EXPECT_EQ(answers(full), (std::vector<std::string>{"9065 north.example Carol 3 alice \"a.mp3\""}));
  (void)handle(frame_of(protocol::GuildSearchRequest{"south.example", 9, "Carol", 10, "q"}), full);
  EXPECT_EQ(answers(full), (std::vector<std::string>{"9052 north.example 9 3 0"}));
}

TEST_F(GuildDispatchTest, ACloseEndsTheSessionAndARefusedPongToo) {
  const auto ended = handle(raw_frame(9006, "200 going"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, 200);
  EXPECT_EQ(ended->by, GuildFailureBy::Remote);
  EXPECT_EQ(ended->detail, "going");
  EXPECT_TRUE(answers().empty());

  {
    const std::lock_guard lock(link->sender.queue()->mutex);
    link->sender.queue()->writer_gone = true;
  }
  const auto overflow = handle(raw_frame(9004, "7"));
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->reason, 9);
  EXPECT_EQ(overflow->detail, "send-queue-overflow");
}

TEST_F(GuildDispatchTest, AnnouncedUsersAvoidLocalAndRegisteredNames) {
  harness.login({.name = "Alice"});
  accounts.add_account(1, "bob");
  for (const auto& announce : {user("Alice"), user("Bob"), user("Carol"), user("Hidden", 1)}) {
    EXPECT_FALSE(handle(frame_of(announce)));
  }
  EXPECT_EQ(visible_name("alice"), "Alice(st)");
  EXPECT_EQ(visible_name("bob"), "Bob(st)");
  EXPECT_EQ(visible_name("carol"), "Carol");
  EXPECT_TRUE(guild->owns_nick("carol"));
  EXPECT_FALSE(guild->owns_nick("alice"));
  EXPECT_EQ(guild->resolve_user_server_name("carol")->server, "south.example");
  (void)handle(frame_of(protocol::GuildUserDeparture{"south.example", "CAROL"}));
  (void)handle(frame_of(protocol::GuildUserDeparture{"south.example", "Hidden"}));
  EXPECT_EQ(hotlist->notices,
            (std::vector<std::string>{"on Alice(st)", "on Bob(st)", "on Carol", "off Carol"}));
  EXPECT_FALSE(guild->presence().find_relayed_user("carol"));
  EXPECT_TRUE(answers().empty());
}

TEST_F(GuildDispatchTest, AGuildUserGivesUpItsPlainNameOnceALocalUserTakesIt) {
  auto channels = std::make_shared<testing::FakeChannels>();
  channels->add("#music");
  ASSERT_TRUE(guild->install_channel_services(channels));
  (void)handle(frame_of(user("Carol")));
  (void)handle(frame_of(user("Hidden", 1)));
  (void)handle(frame_of(protocol::GuildChannelJoin{"south.example", "#music", "Carol", 3, 4}));
  (void)handle(frame_of(protocol::GuildChannelJoin{"south.example", "#music", "Hidden", 3, 4}));
  (void)handle(frame_of(protocol::GuildChannelText{"south.example", "#music", "Carol", "free"}));
  EXPECT_EQ(visible_name("carol"), "Carol") << "nobody here claims it yet";

  harness.login({.name = "carol"});
  harness.login({.name = "Hidden"});
  (void)handle(frame_of(protocol::GuildChannelText{"south.example", "#music", "Carol", "taken"}));
  (void)handle(frame_of(protocol::GuildChannelText{"south.example", "#music", "Carol", "again"}));
  (void)handle(frame_of(protocol::GuildChannelText{"south.example", "#music", "Hidden", "boo"}));
  EXPECT_EQ(visible_name("carol"), "Carol(st)");
  EXPECT_EQ(visible_name("hidden"), "Hidden(st)");
  EXPECT_EQ(guild->presence().find_relayed_user("Carol(st)")->nick, "Carol");
  // Watchers and channel members see the rename once; a cloaked user is shown to nobody.
  EXPECT_EQ(hotlist->notices, (std::vector<std::string>{"on Carol", "off Carol", "on Carol(st)"}));
  EXPECT_EQ(channels->log, (std::vector<std::string>{"join #music Carol 3 4", "text #music Carol free",
                                                     "part #music Carol 3 4", "join #music Carol(st) 3 4",
                                                     "text #music Carol(st) taken", "text #music Carol(st) again",
                                                     "text #music Hidden(st) boo"}));
  EXPECT_TRUE(answers().empty());
}

TEST_F(GuildDispatchTest, LookingAGuildUserUpByAnyNameGivesUpAPlainNameALocalUserTook) {
  (void)handle(frame_of(user("Carol")));
  (void)handle(frame_of(user("Dave")));
  harness.login({.name = "carol"});
  harness.login({.name = "dave"});
  // By its qualified name: found, under its new visible name.
  const std::optional<GuildUser> carol = guild->resolve_relayed_user("Carol(st)");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->visible_name, "Carol(st)");
  // By the plain name it just gave up: that is the local user's now.
  EXPECT_FALSE(guild->resolve_relayed_user("dave"));
  EXPECT_EQ(visible_name("dave"), "Dave(st)");
  EXPECT_EQ(guild->resolve_relayed_user("Dave(st)")->nick, "Dave");
  EXPECT_EQ(hotlist->notices, (std::vector<std::string>{"on Carol", "on Dave", "off Carol", "on Carol(st)",
                                                        "off Dave", "on Dave(st)"}));
}

TEST_F(GuildDispatchTest, TheSyncCountIsCheckedAgainstTheAnnouncementsReceived) {
  for (const char* nick : {"a", "b", "c"}) {
    (void)handle(frame_of(user(nick)));
  }
  (void)handle(frame_of(user("d", 0, "west.example"))); // refused at the origin: not counted
  ::testing::internal::CaptureStderr();
  (void)handle(frame_of(protocol::GuildUserSyncComplete{"south.example", 2}));
  (void)handle(frame_of(protocol::GuildUserSyncComplete{"south.example", 3}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "KESTRUM_GUILD_SYNC_COUNT_MISMATCH peer=South.Example announced=2 received=3\n");
}

TEST_F(GuildDispatchTest, APeerAnnouncesAtMostTheUserLimit) {
  const NameTakenTest free = [](std::string_view) { return false; };
  for (std::size_t i = 0; i < kMaxPeerUsers; ++i) {
    (void)guild->presence().upsert_peer_user("south.example", 1, user("u" + std::to_string(i)), false, free);
  }
  ::testing::internal::CaptureStderr();
  (void)handle(frame_of(user("extra")));
  (void)handle(frame_of(user("another")));
  (void)handle(frame_of(user("u7", 1))); // a known user is still updated
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "KESTRUM_GUILD_DEGRADED error_id=peer-user-limit peer=South.Example\n");
  EXPECT_FALSE(visible_name("extra"));
  EXPECT_TRUE(guild->presence().user_of_peer("south.example", 1, "u7")->cloaked());
  (void)handle(frame_of(protocol::GuildChannelJoin{"south.example", "#a", "extra", 0, 0}));
  EXPECT_EQ(answers(), (std::vector<std::string>{"9007 9020 13"}));
}

} // namespace
} // namespace kestrum::guild_dispatch_test
