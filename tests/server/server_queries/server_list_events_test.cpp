// The version answer, local and of a linked server, and the console and alias lists with
// and without a route.

#include "server_queries/server_list_events.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/server_queries/server_query_fixture.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using testing::Frames;

// Asks for versions, consoles and aliases as a user, a moderator and an admin, and compares whole
// frame lists. Two linked servers are scripted and installed before each test; the version and
// console answers draw on that link layer, while the alias list draws on the routes of the
// scripted directory. A test can change either script between requests, because the runtime works
// on the same objects.
class ServerListTest : public testing::ServerQueryTest {
protected:
  SessionHandle user = outboxes.login({.name = "user"});
  SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});

  ServerListTest() {
    // The two servers differ in what the tests need: the first has an alias and a plain version,
    // the second has no alias and a version with a character outside CP932.
    links->servers = {{.name = "leaf.example", .alias = "leaf", .version = "Leaf 2.1"},
                      {.name = "snow.example", .alias = "", .version = "Snow ☃"}};
    install_links();
  }
  testing::EventReplyRun version(const SessionHandle& who, std::string name, bool utf8 = true) {
    return run(run_server_version_event, SessionEventKind::ServerVersion,
               {who, 801, std::move(name), utf8});
  }
};

TEST_F(ServerListTest, VersionOfThisServerOrOfALinkedOne) {
  // Taken from the same function as the answer, so a new version number does not break the test.
  const std::string own(server_version_string());
  const Frames local{{404, "--"}, {404, own}, {404, "--"}};
  struct Case {
    SessionHandle who;
    std::string name;
    Frames expected;
  };
  // An empty name, the own name and an unknown name all give the local answer. "LEAF" finds the
  // alias whatever its case. A user is shown the alias "leaf", a moderator the full name
  // "leaf.example"; snow.example has no alias, so even a user sees its full name.
  const Case cases[] = {
      {user, "", local},
      {user, "hub.example", local},
      {user, "nowhere.example", local},
      {user, "LEAF", {{404, "--"}, {404, "Server leaf"}, {404, "Leaf 2.1"}, {404, "--"}}},
      {mod, "leaf", {{404, "--"}, {404, "Server leaf.example"}, {404, "Leaf 2.1"}, {404, "--"}}},
      {user, "snow.example", {{404, "--"}, {404, "Server snow.example"}, {404, "Snow ☃"}, {404, "--"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version(c.who, c.name).frames, c.expected) << c.name;
  }
  // A version CP932 cannot hold leaves the answer empty.
  const SessionHandle cp932 = outboxes.login({.name = "sjis"}, false);
  // One line that cannot be encoded drops the whole answer, the frame lines and the server name
  // included.
  EXPECT_EQ(version(cp932, "snow.example", false).frames, Frames{});
}

TEST_F(ServerListTest, ConsoleListWithAndWithoutARoute) {
  // Undoes the constructor's install, so the first two requests run without a link layer.
  uninstall_links();
  // This server is listed even without links, and a closing 8109 frame returns the payload of the
  // request.
  EXPECT_EQ(run(testing::run_bound_operation, SessionEventKind::ServerConsoleList,
                {admin, 8109, "anything"})
                .frames,
            (Frames{{404, "hub.example Admin"}, {8109, "anything"}}));
  // With a channel the lines become 403 notices, and a total takes the place of the closing 8109
  // frame.
  EXPECT_EQ(
      run(testing::run_bound_operation, SessionEventKind::ServerConsoleList,
          {admin, 8109, "", true, "#ops"})
          .frames,
      (Frames{{403, "#ops Server Admin  \thub.example"}, {403, "#ops Server Total: 1 items."}}));
  links->consoles = {{"leaf.example", "Boss"}};
  install_links();
  EXPECT_EQ(run(testing::run_bound_operation, SessionEventKind::ServerConsoleList, {mod, 8109, "x"})
                .frames,
            (Frames{{404, "hub.example Admin"}, {404, "leaf.example Boss"}, {8109, "x"}}));
  // A plain user falls below the level this list asks for; the moderator just above did not.
  EXPECT_EQ(
      run(testing::run_bound_operation, SessionEventKind::ServerConsoleList, {user, 8109, "x"})
          .frames,
      (Frames{{404, "permission denied"}}));
  // A console name the session's code page cannot hold leaves its line out.
  links->consoles = {{"leaf.example", "Boss☃"}};
  const SessionHandle sjis = outboxes.login({.name = "sjis", .level = UserLevel::Moderator}, false);
  // The total counts the lines written, not the consoles known: the list has two, one is left out,
  // and the notice says 1.
  EXPECT_EQ(
      run(testing::run_bound_operation, SessionEventKind::ServerConsoleList,
          {sjis, 8109, "x", false, "#ops"})
          .frames,
      (Frames{{403, "#ops Server Admin  \thub.example"}, {403, "#ops Server Total: 1 items."}}));
  // A requester that is gone gets no answer at all.
  ASSERT_TRUE(reg().end_session(mod, false).has_value());
  const auto gone =
      run(testing::run_bound_operation, SessionEventKind::ServerConsoleList, {mod, 8109, "x"});
  EXPECT_EQ(gone.frames, std::nullopt);
  EXPECT_EQ(gone.completion, EventCompletion::RuntimeFailure);
}

TEST_F(ServerListTest, AliasListCountsThisServer) {
  // Two linked servers are installed, yet only this one is listed, because the directory has no
  // routes so far. The payload is not returned either.
  EXPECT_EQ(run(testing::run_bound_operation, SessionEventKind::LinkRoutes, {mod, 8119, "ignored"})
                .frames,
            (Frames{{404, "hub.example  \thub"}, {404, "Total: 1 items."}}));
  directory->routes = {{1, "leaf.example", "leaf", 11, kLinkRouteUtf8},
                       {2, "snow.example", "snow", 12, kLinkRouteUtf8}};
  // The two routes and this server make 3.
  EXPECT_EQ(
      run(testing::run_bound_operation, SessionEventKind::LinkRoutes, {mod, 8119, "", true, "#ops"})
          .frames,
      (Frames{{403, "#ops Server hub.example  \thub"},
              {403, "#ops Server leaf.example  \tleaf"},
              {403, "#ops Server snow.example  \tsnow"},
              {403, "#ops Server Total: 3 items."}}));
  EXPECT_EQ(
      run(testing::run_bound_operation, SessionEventKind::LinkRoutes, {user, 8119, ""}).frames,
      (Frames{{404, "permission denied"}}));
}

} // namespace
} // namespace kestrum
