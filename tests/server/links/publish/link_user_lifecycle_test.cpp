#include "links/publish/link_user_lifecycle.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "delivery/egress/linked_reply_plumbing.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "guild/guild_service.hpp"
#include "linked_share_query/link_browse_forwarder.hpp"
#include "linked_share_query/pending_search_table.hpp"
#include "links/publish/user_publications.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;

// Nicks the directory knows behind a link.
class BehindLinkDirectory final : public UserDirectory {
public:
  std::set<std::string, std::less<>> remote;
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override { return {}; }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
  std::optional<NetworkUserView> lookup_network_user_location(std::string_view nick) const override {
    if (!remote.contains(nick)) {
      return std::nullopt;
    }
    return NetworkUserView{.name = std::string(nick)};
  }
};

// What the guild and the hotlists are told, in one list: "guild on ann", "209 ann 3".
struct LifecycleWitness final : GuildService, HotlistContext {
  std::vector<std::string>* told;
  explicit LifecycleWitness(std::vector<std::string>& out) : told(&out) {}
  void announce_user_presence(std::string_view nick) override {
    told->push_back(fmt::format("guild on {}", nick));
  }
  void announce_local_departure(std::string_view nick) override {
    told->push_back(fmt::format("guild off {}", nick));
  }
  void notify_hotlist_watchers(std::string_view user, bool signed_on, std::uint8_t speed) override {
    told->push_back(fmt::format("{} {} {}", signed_on ? 209 : 210, user, speed));
  }
  // A notice that leaves watchers out carries its flags: "210 ann 0 cloaked".
  void notify_hotlist_watchers_except(std::string_view user, bool signed_on, std::uint8_t speed,
                                      HotlistNoticeFlags flags) override {
    notify_hotlist_watchers(user, signed_on, speed);
    if (flags.cloaked) {
      told->back() += " cloaked";
    }
    if (flags.exclude_privileged) {
      told->back() += " below-moderators";
    }
  }
};

// The terminals whose browses the relay withdrew: the nick and the session id.
struct WithdrawnBrowses final : LinkBrowseForwarder {
  std::vector<std::string> withdrawn;
  BrowseForwarding forward_browse(const BrowseForwardRequest&) override { return {}; }
  void withdraw_terminal_browses(std::string_view requester, const SessionHandle& session) override {
    withdrawn.push_back(fmt::format("{} {}", requester, session_id_text(session.id)));
  }
};

class LinkUserLifecycleTest : public LinkRuntimeFixture, public RegistryHarness {
protected:
  LinkUserLifecycleTest() { start(runtime_test_identity()); }
  ~LinkUserLifecycleTest() override { stop(); }

  void start(std::optional<LocalLinkIdentity> identity, std::size_t frame_limit = 2048,
             bool readable = true) {
    registered_sync = readable ? std::make_shared<RegisteredSyncSink>(
                                     store, LinkSinkHandles{.sessions = registry}, LinkRuntimeSettings{})
                               : nullptr;
    runtime = make_runtime(std::move(identity), frame_limit);
    install_user_publishers(*runtime);
    auto [producer, receiver] = make_lifecycle_queue(io.get_executor(), 1024);
    runtime->register_lifecycle_producer(producer);
    sink = std::make_shared<QueuedLifecycleSink>(std::move(producer));
    reg().set_lifecycle_sink(sink);
    (void)hotlist_cell->set(witness);
    (void)channel_cell->set(channels);
    (void)egress_cell->set(egress);
    (void)search_cell->set(searches);
    (void)browse_cell->set(browses);
    LinkUserLifecycleHandles handles{.sessions = registry,
                                     .guild = witness,
                                     .links = runtime,
                                     .online_rate = nullptr,
                                     .directory = directory,
                                     .channels = channel_cell,
                                     .hotlist = hotlist_cell,
                                     .egress = egress_cell,
                                     .backup_status = [this](SessionHandle terminal) {
                                       backup_resent.push_back(terminal);
                                     },
                                     .searches = search_cell,
                                     .browses = browse_cell};
    asio::co_spawn(io, run_link_user_lifecycle(std::move(receiver), std::move(handles)),
                   asio::detached);
  }
  void stop() {
    reg().set_lifecycle_sink(nullptr);
    sink.reset();
    runtime->release_lifecycle_producer();
    settle();
  }

  void settle() { testing::poll_rounds(io, 20); }

  // `member` joins (and may create) `channel` as a local user does.
  void join_local_channel(SessionHandle member, const std::string& channel) {
    ASSERT_TRUE(channels->activate_session_index(member));
    ASSERT_TRUE(
        channels
            ->join_channel(ChannelJoinRequest{
                .session = member,
                .member = channel_member_of(*reg().snapshot_by_session(member), 0),
                .channel = channel,
                .job = ChannelJobData{.policy = {.allow_dynamic_create = true}, .registered = {}},
                .policy_checks = true,
                .hash_prefix = false,
                .announce_operator = false,
                .server_alias = "hub"})
            .has_value());
  }

  // The inner types and first words of what a peer received: "8013 ann", "8014 ann".
  static std::vector<std::string> heads(LinkOutbox& outbox) {
    std::vector<std::string> out;
    for (const std::string& text : runtime_test_received(outbox)) {
      const std::size_t colon = text.find(':');
      const std::size_t space = text.find(' ', colon);
      out.push_back(text.substr(0, colon) + " " + text.substr(colon + 1, space - colon - 1));
    }
    return out;
  }

  std::shared_ptr<QueuedLifecycleSink> sink;
  std::vector<std::string> told;
  std::shared_ptr<LifecycleWitness> witness = std::make_shared<LifecycleWitness>(told);
  std::shared_ptr<BehindLinkDirectory> directory = std::make_shared<BehindLinkDirectory>();
  std::shared_ptr<ChannelRegistry> channels = std::make_shared<ChannelRegistry>();
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channel_cell =
      std::make_shared<SetOnceWeak<ChannelRegistry>>();
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist_cell =
      std::make_shared<SetOnceWeak<HotlistContext>>();
  std::shared_ptr<UserEgress> egress = std::make_shared<UserEgress>(registry, nullptr, 2048);
  std::shared_ptr<SetOnceWeak<UserEgress>> egress_cell = std::make_shared<SetOnceWeak<UserEgress>>();
  std::vector<SessionHandle> backup_resent;
  std::shared_ptr<PendingSearchTable> searches = std::make_shared<PendingSearchTable>();
  std::shared_ptr<SetOnceWeak<PendingSearchTable>> search_cell =
      std::make_shared<SetOnceWeak<PendingSearchTable>>();
  std::shared_ptr<WithdrawnBrowses> browses = std::make_shared<WithdrawnBrowses>();
  std::shared_ptr<SetOnceWeak<LinkBrowseForwarder>> browse_cell =
      std::make_shared<SetOnceWeak<LinkBrowseForwarder>>();
};

// A terminal that logs out ends the browses it waited for over links and the search
// that links still answer; another terminal's plan and search of the same user stay.
TEST_F(LinkUserLifecycleTest, ALogoutEndsTheBrowsesAndSearchOfThatTerminal) {
  const TestLogin ann{.name = "ann", .account = test_account(1)};
  const SessionHandle first = login(ann);
  const SessionHandle second = login(ann);
  settle();
  const LinkSource source{LegacyServerHandle{11}, LinkGeneration{1}};
  const protocol::Frame end{213, protocol::SharedBytes::copy_of("bob 0")};
  const auto gone = register_browse_reply_plan(*egress, "ann", first, "bob", source, end);
  const auto kept = register_browse_reply_plan(*egress, "ann", second, "cat", source, end);
  ASSERT_TRUE(gone && kept);
  const PendingSearchKey first_search{"ann", first};
  const PendingSearchKey second_search{"ann", second};
  ASSERT_TRUE(searches->insert(first_search, 1, {}));
  ASSERT_TRUE(searches->insert(second_search, 2, {}));
  EXPECT_TRUE(reg().end_session(first, true));
  settle();
  EXPECT_FALSE(browse_plan_pending(*egress, *gone));
  EXPECT_TRUE(browse_plan_pending(*egress, *kept));
  EXPECT_TRUE(searches->requester_left(first_search, 1));
  EXPECT_FALSE(searches->requester_left(second_search, 2));
  EXPECT_EQ(browses->withdrawn, std::vector<std::string>{fmt::format("ann {}", session_id_text(first.id))})
      << "the browses it asked of guild peers are withdrawn too";
}

// One user's two terminals, each link in its dialect: the first login tells everybody,
// a second terminal only the Kestrum links, the last logout everybody again: first the
// totals his transfer reports reached (8017), then his departure.
TEST_F(LinkUserLifecycleTest, LoginsAndLogoutsOfOneUserInOrder) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  auto vantrel = link("v", 12, LinkSessionState::Synchronized, 1, LinkDialect::Vantrel);
  auto old24 = link("r", 13, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo24);
  const TestLogin ann{.name = "ann", .account = test_account(1), .link_speed = 3};
  const SessionHandle first = login(ann);
  settle();
  EXPECT_EQ(told, (std::vector<std::string>{"guild on ann", "209 ann 3"}));
  const SessionHandle second = login(ann);
  settle();
  EXPECT_TRUE(reg().end_session(first, true));
  settle();
  EXPECT_EQ(told.size(), 2u) << "a further terminal and its end tell neither guild nor hotlists";
  EXPECT_TRUE(reg().end_session(second, true));
  settle();

  EXPECT_EQ(heads(*kestrum),
            (std::vector<std::string>{"8013 ann", "8013 ann", "8013 ann", "8017 ann", "8014 ann"}));
  EXPECT_EQ(heads(*vantrel), (std::vector<std::string>{"8013 ann", "8017 ann", "8014 ann"}));
  EXPECT_EQ(heads(*old24), (std::vector<std::string>{"8013 ann", "8017 ann", "8014 ann"}));
  EXPECT_EQ(told, (std::vector<std::string>{"guild on ann", "209 ann 3", "guild off ann", "210 ann 0"}));
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// Logins queued one behind the other are read together, in runs, and several runs behind
// are read while one is published; every step still goes out in queue order, a logout
// among the logins included, with registered and unregistered users mixed.
TEST_F(LinkUserLifecycleTest, LoginsQueuedTogetherAreToldInQueueOrder) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  auto old24 = link("r", 13, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo24);
  std::vector<std::string> expected_heads;
  std::vector<std::string> expected_told;
  auto log_in = [&](int n) {
    const std::string name = fmt::format("u{}", n);
    TestLogin user{.name = name, .secret = "pw"};
    if (n % 3 == 0) {
      AccountRef account = test_account(static_cast<std::uint8_t>((n + 1) & 0xff));
      account[1] = static_cast<std::uint8_t>((n + 1) >> 8); // one account each
      user.account = account;
    }
    (void)login(user);
    expected_heads.push_back("8013 " + name);
    expected_told.push_back("guild on " + name);
    expected_told.push_back(fmt::format("209 {} 0", name));
  };
  // A user logged in earlier logs out between the logins.
  const SessionHandle early = login({.name = "early", .secret = "pw"});
  settle();
  (void)kestrum->take();
  (void)old24->take();
  told.clear();
  // More runs queued than are read ahead at once.
  for (int n = 0; n < 400; ++n) {
    log_in(n);
  }
  EXPECT_TRUE(reg().end_session(early, true));
  expected_heads.push_back("8014 early");
  expected_told.push_back("guild off early");
  expected_told.push_back("210 early 0");
  for (int n = 400; n < 530; ++n) {
    log_in(n);
  }
  settle();
  EXPECT_EQ(heads(*kestrum), expected_heads);
  EXPECT_EQ(heads(*old24), expected_heads);
  EXPECT_EQ(told, expected_told);
  EXPECT_TRUE(lines.empty()) << lines.front();
}

class LinkUserLifecycleAnnouncementTest : public LinkUserLifecycleTest {
protected:
  // Logs `name` in with a session that waits for its announcement; `answered` gets the
  // name once it is answered (or dropped), marked when a watched link did not hold the
  // user's record by then.
  void log_in_announced(const std::string& name) {
    auto handle = reg().reserve(nick_key(name), test_session_id(next_id++), 0);
    ASSERT_TRUE(handle.has_value());
    CommitRequest request = commit_request(*handle, TestLogin{.name = name, .secret = "pw"});
    std::optional<OneShotReceiver<LoginAnnounced>> announcement;
    request.announcement = &announcement;
    reg().note_announcement_peers();
    ASSERT_TRUE(reg().commit(std::move(request)).has_value());
    ASSERT_TRUE(announcement.has_value());
    asio::co_spawn(io, await_answer(name, std::move(*announcement)), asio::detached);
  }

  asio::awaitable<void> await_answer(std::string name, OneShotReceiver<LoginAnnounced> announcement) {
    (void)co_await announcement.wait();
    std::string answer = name;
    for (auto& [outbox, seen] : watched) {
      for (std::string& head : heads(*outbox)) {
        seen.push_back(std::move(head));
      }
      if (std::ranges::find(seen, "8013 " + name) == seen.end()) {
        answer += " before its record on " + outbox->host();
      }
    }
    answered.push_back(std::move(answer));
  }

  // The links whose frames are taken at each answer, with what they held so far.
  std::vector<std::pair<std::shared_ptr<LinkOutbox>, std::vector<std::string>>> watched;
  std::vector<std::string> answered;
};

// A session sends nothing over a link before its login is answered: each login of a run
// is answered once its record is queued on every link, and in queue order.
TEST_F(LinkUserLifecycleAnnouncementTest, EachLoginIsAnsweredOnceItsRecordIsOnEveryLink) {
  watched.emplace_back(link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum),
                       std::vector<std::string>{});
  watched.emplace_back(link("r", 13, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo24),
                       std::vector<std::string>{});
  for (const char* name : {"ann", "bob", "cat"}) {
    ASSERT_NO_FATAL_FAILURE(log_in_announced(name));
  }
  settle();
  EXPECT_EQ(answered, (std::vector<std::string>{"ann", "bob", "cat"}));
  for (const auto& [outbox, seen] : watched) {
    EXPECT_EQ(seen, (std::vector<std::string>{"8013 ann", "8013 bob", "8013 cat"})) << outbox->host();
  }
}

// Whether a committed login is given an announcement to wait for: not while no link
// session was ever opened (a link opened later takes the user in its snapshot), and from
// the hold that opens the first one on.
TEST_F(LinkUserLifecycleAnnouncementTest, ALoginWaitsForItsAnnouncementOnlyOnceALinkIsOpened) {
  const auto waits = [this](const std::string& name) {
    auto handle = reg().reserve(nick_key(name), test_session_id(next_id++), 0);
    EXPECT_TRUE(handle.has_value());
    CommitRequest request = commit_request(*handle, TestLogin{.name = name, .secret = "pw"});
    std::optional<OneShotReceiver<LoginAnnounced>> announcement;
    request.announcement = &announcement;
    EXPECT_TRUE(reg().commit(std::move(request)).has_value());
    return announcement.has_value();
  };
  runtime->registry().announce_logins_to(registry);
  EXPECT_FALSE(waits("ann")) << "no link yet";
  {
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour("k");
    EXPECT_FALSE(waits("bob")) << "a hold that opens no session marks nothing";
  }
  EXPECT_FALSE(waits("cat"));
  (void)link("k", 11, LinkSessionState::Registered);
  EXPECT_TRUE(waits("dan")) << "a link session is open";
}

// A login with nothing to tell the links, or whose record cannot be read, is answered
// all the same: no session waits for an announcement that never comes.
TEST_F(LinkUserLifecycleAnnouncementTest, ALoginIsAnsweredAlsoWhenNoRecordGoesOut) {
  struct Case {
    const char* user;
    bool linked;
    bool readable;
  };
  // Without a link, and with a link but no way to read the user.
  for (const Case c : {Case{"ann", false, true}, Case{"bob", true, false}}) {
    SCOPED_TRACE(c.user);
    stop();
    start(runtime_test_identity(), 2048, c.readable);
    answered.clear();
    std::shared_ptr<LinkOutbox> outbox =
        c.linked ? link("k", 11, LinkSessionState::Synchronized) : nullptr;
    ASSERT_NO_FATAL_FAILURE(log_in_announced(c.user));
    settle();
    EXPECT_EQ(answered, std::vector<std::string>{c.user});
    if (outbox) {
      EXPECT_TRUE(heads(*outbox).empty());
    }
  }
}

TEST_F(LinkUserLifecycleTest, ANickAlsoBehindALinkTellsOnlyTheLinks) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized);
  directory->remote.insert("bob");
  const SessionHandle bob = login({.name = "bob", .secret = "pw"});
  settle();
  EXPECT_TRUE(reg().end_session(bob, true));
  settle();
  EXPECT_EQ(heads(*kestrum), (std::vector<std::string>{"8013 bob", "8014 bob"}));
  EXPECT_TRUE(told.empty());
}

// A cloaked operator's sign-off is marked so that the watchers below Moderator, who saw
// it leave when it cloaked, are not told again.
TEST_F(LinkUserLifecycleTest, ACloakedUsersSignOffSkipsTheWatchersWhoSawItLeave) {
  const SessionHandle mona = login({.name = "mona", .level = UserLevel::Moderator, .secret = "pw"});
  settle();
  EXPECT_EQ(reg().set_cloak_state(mona, CloakRequest::On).kind, CloakOutcome::Kind::Changed);
  EXPECT_TRUE(reg().end_session(mona, true));
  settle();
  EXPECT_EQ(told, (std::vector<std::string>{"guild on mona", "209 mona 0", "guild off mona",
                                            "210 mona 0 cloaked"}));
}

// Without a local link identity nothing can be told to the links: the last logout
// writes its line, the guild and the hotlists still hear of it.
TEST_F(LinkUserLifecycleTest, WithoutAnIdentityTheLogoutIsStillToldLocally) {
  stop();
  start(std::nullopt);
  const SessionHandle ann = login({.name = "ann", .secret = "pw"});
  settle();
  EXPECT_TRUE(reg().end_session(ann, true));
  settle();
  EXPECT_EQ(told, (std::vector<std::string>{"guild on ann", "209 ann 0", "guild off ann", "210 ann 0"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"KESTRUM_SERVER_LINK_USER_LIFECYCLE_DEGRADED\n"}));
}

// The end of one of two terminals parts only the channels the user is no longer in
// through the other one.
TEST_F(LinkUserLifecycleTest, OneOfTwoTerminalsPartsTheChannelsLeftForGood) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized);
  const TestLogin ann{.name = "ann", .account = test_account(1)};
  (void)login(ann);
  const SessionHandle staying = login(ann);
  ASSERT_NO_FATAL_FAILURE(join_local_channel(staying, "#kept"));
  settle();
  (void)kestrum->take();

  // The ending terminal's logout as the registry hands it over, with its channels.
  SessionPresence presence;
  presence.identity.name = "ann";
  presence.channel_names = {"#gone", "#kept"};
  presence.terminal_flag = false;
  std::unique_ptr<LifecyclePermit> place = sink->try_reserve();
  ASSERT_NE(place, nullptr);
  place->send_presence(std::move(presence), false);
  settle();
  const std::vector<std::string> received = runtime_test_received(*kestrum);
  ASSERT_EQ(received.size(), 2u) << "the part, then the record to the Kestrum link";
  EXPECT_EQ(received[0], "401:ann #gone");
  EXPECT_TRUE(received[1].starts_with("8013:ann ")) << received[1];
}

// Updates asked for while one is pending are absorbed by it; the update reads the user
// when it runs, in queue order after the user's logout.
TEST_F(LinkUserLifecycleTest, UserUpdatesAreCoalescedAndOrderedWithTheLogout) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized);
  const SessionHandle ann = login({.name = "ann", .secret = "pw"});
  settle();
  (void)kestrum->take();
  for (int n = 0; n < 10; ++n) {
    runtime->queue_link_user_update(n % 2 == 0 ? "ann" : "ANN");
  }
  settle();
  EXPECT_EQ(heads(*kestrum), (std::vector<std::string>{"8017 ann"}));

  runtime->queue_link_user_update("ann");
  EXPECT_TRUE(reg().end_session(ann, true));
  settle();
  EXPECT_EQ(heads(*kestrum), (std::vector<std::string>{"8014 ann"})) << "gone: nothing to update";
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// With no link up nothing is read: a runtime that cannot read a user writes no line.
TEST_F(LinkUserLifecycleTest, WithoutALinkNothingIsRead) {
  stop();
  start(runtime_test_identity(), 2048, false);
  const SessionHandle ann = login({.name = "ann", .secret = "pw"});
  runtime->queue_link_user_update("ann");
  runtime->queue_link_user_sync("ann");
  settle();
  EXPECT_TRUE(reg().end_session(ann, true));
  settle();
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(told.size(), 4u);
}

class LinkUserLifecycleChangeTest : public LinkUserLifecycleTest {
protected:
  std::optional<DelegatedChangeOutcome> answer_of(DelegatedChangeReceiver receiver) {
    std::optional<DelegatedChangeOutcome> answer;
    auto wait = [&answer](DelegatedChangeReceiver r) -> asio::awaitable<void> {
      answer = co_await r.wait();
    };
    asio::co_spawn(io, wait(std::move(receiver)), asio::detached);
    settle();
    return answer;
  }
};

// A delegated change stays made; its requester hears whether the links were told. A
// frame that does not fit, or a name the 703 cannot carry (it holds a space), is a
// failure; the record still goes out in the second case.
TEST_F(LinkUserLifecycleChangeTest, ADataPortChangeIsToldToTheLinksBeforeItIsAnswered) {
  struct Case {
    const char* name;
    std::size_t frame_limit;
    bool told;
  };
  for (const Case c : {Case{"ann", 2048, true}, Case{"ann", 40, false}, Case{"ann b", 2048, false}}) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.frame_limit);
    stop();
    start(runtime_test_identity(), c.frame_limit);
    auto kestrum = link("k", 11, LinkSessionState::Synchronized);
    const SessionHandle ann = login({.name = c.name, .data_port = 6699, .secret = "pw"});
    settle();
    (void)kestrum->take();
    lines.clear();
    auto receiver = reg().change_data_port(io.get_executor(), std::nullopt, ann, 6699, 7000, "7000");
    ASSERT_TRUE(receiver.has_value());
    const std::optional<DelegatedChangeOutcome> answer = answer_of(std::move(*receiver));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(std::get<DataPortChangeOutcome>(*answer),
              c.told ? DataPortChangeOutcome(std::string(c.name))
                     : DataPortChangeOutcome(std::unexpected(SessionRegistryError::LinkPropagationFailed)));
    EXPECT_EQ(reg().snapshot_by_session(ann)->identity.data_port, 7000) << "the change stays";
    if (c.told) {
      EXPECT_EQ(heads(*kestrum), (std::vector<std::string>{"703 ann", "8013 ann"}));
    } else if (c.frame_limit == 2048) {
      const std::vector<std::string> seen = heads(*kestrum);
      ASSERT_EQ(seen.size(), 1U);
      EXPECT_TRUE(seen[0].starts_with("8013 ")) << seen[0];
    }
    EXPECT_TRUE(reg().end_session(ann, true));
    settle();
  }
}

// Every data-port change the registry applies has the backup status of the terminals
// it names sent again; a refused one has none.
TEST_F(LinkUserLifecycleChangeTest, AnAppliedDataPortChangeResendsTheBackupStatus) {
  const TestLogin registered{.name = "ann", .account = test_account(1), .data_port = 6699};
  const SessionHandle ann = login(registered);
  const SessionHandle ann2 = login(registered);
  const SessionHandle bob = login({.name = "bob", .data_port = 6699, .secret = "pw"});
  settle();
  auto send = [this](LifecycleTarget target, std::uint16_t port) {
    std::unique_ptr<LifecyclePermit> permit = sink->try_reserve();
    ASSERT_NE(permit, nullptr);
    DataPortChangeRequest request;
    request.target = std::move(target);
    request.user_name = "ann";
    request.port = port;
    request.port_text = std::to_string(port);
    permit->send_data_port_change(std::move(request));
    settle();
  };
  send(ann, 7000);
  EXPECT_EQ(backup_resent, std::vector<SessionHandle>{ann});
  backup_resent.clear();
  send(std::string("ann"), 7001);
  EXPECT_THAT(backup_resent, ::testing::UnorderedElementsAre(ann, ann2))
      << "a change for the user names each of its terminals";
  backup_resent.clear();
  EXPECT_TRUE(reg().end_session(bob, true));
  settle();
  send(bob, 7002);
  EXPECT_TRUE(backup_resent.empty()) << "a refused change";
}

TEST_F(LinkUserLifecycleChangeTest, ALinkSpeedChangeSendsTheUserState) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized);
  auto old24 = link("r", 13, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo24);
  const SessionHandle ann = login({.name = "ann", .secret = "pw", .link_speed = 1});
  const SessionHandle bob = login({.name = "bob", .secret = "pw"});
  for (const SessionHandle& member : {ann, bob}) {
    ASSERT_NO_FATAL_FAILURE(join_local_channel(member, "#room"));
  }
  settle();
  (void)kestrum->take();
  (void)old24->take();
  auto receiver = reg().change_link_speed(io.get_executor(), std::nullopt, ann, 8);
  ASSERT_TRUE(receiver.has_value());
  const std::optional<DelegatedChangeOutcome> answer = answer_of(std::move(*receiver));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::get<LinkSpeedChangeOutcome>(*answer)->outcome, LinkSpeedChange::Outcome::Changed);
  for (LinkOutbox* outbox : {kestrum.get(), old24.get()}) {
    const std::vector<std::string> received = runtime_test_received(*outbox);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].starts_with("8017:ann ")) << received[0];
    EXPECT_TRUE(received[0].find(" 8 ") != std::string::npos) << "the new speed: " << received[0];
  }
  // The channel's member line of ann carries the new speed too.
  const auto cloaked = channels->apply_cloak_visibility(ann, true);
  ASSERT_TRUE(cloaked.has_value());
  ASSERT_EQ(cloaked->size(), 1u);
  EXPECT_EQ(cloaked->at(0).recipient, bob);
  EXPECT_EQ(decode_frame(cloaked->at(0).frames.at(0)), (DecodedFrame{407, "#room ann 0 8"}));
}

} // namespace
} // namespace kestrum::testing
