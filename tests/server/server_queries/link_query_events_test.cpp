// The link list in both forms and by login age, the ping of this or another server, and
// the ping of every linked server.

#include "server_queries/link_query_events.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/unix_time.hpp"
#include "server/server_queries/server_query_fixture.hpp"

namespace kestrum {
namespace {

using testing::Frames;

// A test describes the linked servers in links->servers and then calls install_links, which must
// come after the list is filled. Login age matters because it decides whether a plain listing
// shows host names or aliases.
class LinkQueryTest : public testing::ServerQueryTest {
protected:
  std::shared_ptr<testing::RecordingRelay> relay = std::make_shared<testing::RecordingRelay>();

  LinkQueryTest() { runtime.ping_relay = relay; }

  // A user who logged in `seconds_ago` seconds before now.
  SessionHandle login_aged(const std::string& name, std::uint64_t seconds_ago,
                           UserLevel level = UserLevel::User) {
    // The login takes its stamp from the fixture's clock, so the clock is set back before logging
    // in. It is not set forward again, so a plain login made afterwards is just as old.
    clock->set_unix(unix_now().value_or(0) - seconds_ago);
    return outboxes.login({.name = name, .level = level});
  }
  // List and ping hand their own handler to run, whereas the ping of all servers goes through
  // run_bound_operation.
  testing::EventReplyRun list(const SessionHandle& who, std::optional<std::string> note = {}) {
    return run(run_linked_server_list_event, SessionEventKind::LinkedServerList,
               {who, 10112, "", true, std::move(note)});
  }
  testing::EventReplyRun ping(const SessionHandle& who, std::string payload) {
    return run(run_server_ping_event, SessionEventKind::ServerPing, {who, 750, std::move(payload)});
  }
};

// The first argument is the time of the request and the second that of the login. The limit is
// inclusive: 1010 - 1000 = 10 is still recent, 11 is not.
TEST(LinkQueryRules, ALoginIsRecentForTenSeconds) {
  EXPECT_TRUE(recent_login(1000, 1000));
  EXPECT_TRUE(recent_login(1010, 1000));
  EXPECT_FALSE(recent_login(1011, 1000));
  EXPECT_TRUE(recent_login(900, 1000)); // a login stamped after the request counts as 0
}

TEST_F(LinkQueryTest, WithoutLinksTheListIsEmpty) {
  const SessionHandle user = login_aged("user", 100);
  // The plain form answers with its closing frame alone, while the routed form says in words that
  // there are no links.
  EXPECT_EQ(list(user).frames, (Frames{{10112, ""}}));
  EXPECT_EQ(list(user, "#chat").frames, (Frames{{403, "#chat Server no linked servers"}}));
}

TEST_F(LinkQueryTest, HostNamesRightAfterLoginAliasesLater) {
  // An empty via marks a direct link, whose row starts with this server; a server behind another
  // one starts with the name of that other server. So the row for far.example begins with leaf.
  links->servers = {
      {.name = "leaf.example", .alias = "leaf", .via = "", .via_alias = "", .link_id = 4, .port = 8888},
      {.name = "far.example", .alias = "", .via = "leaf.example", .via_alias = "leaf", .link_id = 5,
       .port = 7777},
  };
  install_links();
  // Five seconds after login falls inside the ten-second limit, so both names in a row are host
  // names.
  const SessionHandle fresh = login_aged("fresh", 5);
  EXPECT_EQ(list(fresh).frames, (Frames{{10112, "hub.example 0 leaf.example 8888 1"},
                                        {10112, "leaf.example 0 far.example 7777 1"},
                                        {10112, ""}}));
  // After 60 seconds aliases are used, but far.example has none and keeps its host name.
  const SessionHandle settled = login_aged("settled", 60);
  EXPECT_EQ(list(settled).frames, (Frames{{10112, "hub 0 leaf 8888 1"},
                                          {10112, "leaf 0 far.example 7777 1"},
                                          {10112, ""}}));
  // This server's alias as the first word of a direct link: quoted with a space; without
  // one, the server name.
  runtime.server_display_name = "the hub";
  EXPECT_EQ(list(settled).frames->front(), (testing::DecodedFrame{10112, "\"the hub\" 0 leaf 8888 1"}));
  runtime.server_display_name = "";
  EXPECT_EQ(list(settled).frames->front(),
            (testing::DecodedFrame{10112, "hub.example 0 leaf 8888 1"}));
}

TEST_F(LinkQueryTest, AServerTheCodePageCannotHoldIsLeftOut) {
  links->servers = {
      {.name = "leaf.example", .alias = "leaf", .via = "", .via_alias = "", .link_id = 4, .port = 8888},
      {.name = "snow.example", .alias = "snow☃", .via = "", .via_alias = "", .link_id = 5, .port = 1},
  };
  install_links();
  // The login must be older than ten seconds for this test to work. A recent one would be shown
  // the host name snow.example, which CP932 can hold, and nothing would be left out.
  clock->set_unix(unix_now().value_or(0) - 60);
  const SessionHandle sjis = outboxes.login({.name = "sjis"}, false);
  const auto answer = run(run_linked_server_list_event, SessionEventKind::LinkedServerList,
                          {sjis, 10112, "", false});
  EXPECT_EQ(answer.frames, (Frames{{10112, "hub 0 leaf 8888 1"}, {10112, ""}}));
  // Leaving out a row is not a failure: the list still ends normally and the event completes.
  EXPECT_EQ(answer.completion, EventCompletion::Completed);
}

TEST_F(LinkQueryTest, RoutedListsShowModeratorsMore) {
  links->servers = {
      {.name = "leaf.example", .alias = "leaf", .via = "", .via_alias = "", .link_id = 4, .port = 8888},
      {.name = "far.example", .alias = "far", .via = "leaf.example", .via_alias = "leaf", .link_id = 5,
       .port = 7777},
  };
  // The figures are keyed by link id: 4 belongs to leaf, so it shows 12/3400, while far, with id
  // 5, has no entry and shows 0/0.
  links->share_counts = {{4, {12, 3400}}};
  install_links();
  const SessionHandle user = login_aged("user", 100);
  // Both users logged in equally long ago, so the host names, ports and ids in the second listing
  // come from the moderator's level, not from login age.
  const SessionHandle mod = login_aged("mod", 100, UserLevel::Moderator);
  EXPECT_EQ(list(user, "#chat").frames,
            (Frames{{403, "#chat Server Servers linked to hub"},
                    {403, "#chat Server leaf\t   users=12/3400"},
                    {403, "#chat Server far (->leaf)\t   users=0/0"},
                    {403, "#chat Server ."}}));
  EXPECT_EQ(list(mod, "#chat").frames,
            (Frames{{403, "#chat Server Servers linked to hub.example"},
                    {403, "#chat Server leaf.example:8888\t   id=4, users=12/3400"},
                    {403, "#chat Server far.example:7777 (->leaf.example)\t   id=5, users=0/0"},
                    {403, "#chat Server Total: 2 linked servers."}}));
}

TEST_F(LinkQueryTest, PingsOfThisServerAreEchoedOthersRelayed) {
  const SessionHandle user = login_aged("user", 100);
  const SessionHandle quiet =
      outboxes.login({.name = "quiet", .mode_mask = protocol::kUserModeError});
  // The relay takes pings for this one server; it turns down other names.
  relay->linked = {"leaf.example"};
  struct Case {
    std::string payload;
    Frames expected;
  };
  // The first word is compared with this server's alias and host name without regard to case or
  // surrounding quotes, but the echo repeats the payload exactly, quotes included. A number as the
  // first word is echoed as well. A ping that the relay takes gives no direct answer.
  const Case cases[] = {
      {"HUB 123", {{750, "HUB 123"}}},
      {"Hub.Example", {{750, "Hub.Example"}}},
      {"8273 1", {{750, "8273 1"}}},
      {"\"hub\" 5", {{750, "\"hub\" 5"}}},
      {"leaf.example 77", {}},
      {"nowhere 77", {{404, "server ping failed: no such server"}}},
      {"", {{404, "Invalid arguments"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ping(user, c.payload).frames, c.expected) << c.payload;
  }
  // The unknown name did reach the relay, with the whole payload, and the failure text follows
  // from its refusal. The empty payload came later in the table and left no call, since this one
  // is still the last.
  EXPECT_EQ(relay->calls.back(),
            (std::vector<std::string>{"ping", "nowhere", "user", "nowhere 77"}));
  // A failed ping is an error notice and is held back from this requester, unlike the missing
  // links in the ping of all servers.
  EXPECT_EQ(ping(quiet, "nowhere 1").frames, Frames{});
  // With no relay, a server that was reachable before is reported exactly like an unknown one.
  runtime.ping_relay.reset();
  EXPECT_EQ(ping(user, "leaf.example 1").frames, (Frames{{404, "server ping failed: no such server"}}));
}

TEST_F(LinkQueryTest, PingAllIsForModeratorsAndNeedsLinks) {
  const SessionHandle user = login_aged("user", 100);
  const SessionHandle quiet_mod = outboxes.login(
      {.name = "qmod", .level = UserLevel::Moderator, .mode_mask = protocol::kUserModeError});
  const auto ping_all = [&](const SessionHandle& who) {
    return run(testing::run_bound_operation, SessionEventKind::PingAll, {who, 10120, ""}).frames;
  };
  // The level is checked before the links: there are none yet, and the answer is still the
  // permission text.
  EXPECT_EQ(ping_all(user), (Frames{{404, "permission denied"}}));
  // No linked servers: said even to a requester with ERROR notices off.
  EXPECT_EQ(ping_all(quiet_mod), (Frames{{404, "ping all servers failed: no linked servers"}}));
  links->servers = {{.name = "leaf.example"}};
  install_links();
  EXPECT_EQ(ping_all(quiet_mod), Frames{});
  // One inner list stands for one request and names every linked server. The two refused requests
  // before it sent nothing.
  EXPECT_EQ(links->pings_sent, (std::vector<std::vector<std::string>>{{"leaf.example"}}));
}

} // namespace
} // namespace kestrum
