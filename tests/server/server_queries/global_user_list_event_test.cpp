// The global user list: the filter, the sources and their order, a local user hiding a
// linked one, the columns, and both endings.

#include "server_queries/global_user_list_event.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_changes.hpp"
#include "server/server_queries/server_query_fixture.hpp"

namespace kestrum {
namespace {

using testing::Frames;

class GlobalUserListTest : public testing::ServerQueryTest {
protected:
  std::shared_ptr<FakeShareSource> shares = std::make_shared<FakeShareSource>();
  SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});

  GlobalUserListTest() {
    EXPECT_TRUE(reg().install_share_count_source(shares));
    const SessionHandle alice =
        outboxes.login({.name = "alice", .advertised = Ipv4Octets{10, 0, 0, 1}});
    shares->counts[alice] = ShareFigures{3, 3000};
    (void)outboxes.login({.name = "bob", .level = UserLevel::Leech});
    const SessionHandle carl = outboxes.login({.name = "carl", .level = UserLevel::Elite});
    EXPECT_EQ(reg().set_cloak_state(carl, CloakRequest::On).kind, CloakOutcome::Kind::Changed);
    directory->routes = {{2, "leaf.example", "leaf", 11, kLinkRouteUtf8}};
    directory->users = {linked("Remy", UserLevel::User, false, 33, "far client"),
                        linked("ALICE", UserLevel::Leech, false, 44, "dup"),
                        linked("zed", UserLevel::Admin, true, 55, "far client")};
  }
  static NetworkUserView linked(std::string name, UserLevel level, bool cloaked,
                                std::uint32_t address, std::string client) {
    NetworkUserView view;
    view.name = std::move(name);
    view.level = level;
    view.cloaked = cloaked;
    view.link_slot = 2;
    view.ipv4_address = address;
    view.client = std::move(client);
    return view;
  }
  testing::EventReplyRun list(const SessionHandle& who, std::string payload,
                              std::optional<std::string> note = {}) {
    return run(testing::run_bound_operation, SessionEventKind::GlobalUserList,
               {who, 831, std::move(payload), true, std::move(note)});
  }
  // The listed lines of a plain answer, which must end with the empty 831.
  std::vector<std::string> lines(const std::string& payload) {
    const auto answer = list(mod, payload).frames;
    std::vector<std::string> out;
    if (!answer || answer->empty()) {
      ADD_FAILURE() << "no answer for " << payload;
      return out;
    }
    EXPECT_EQ(answer->back(), (testing::DecodedFrame{831, ""})) << payload;
    for (std::size_t i = 0; i + 1 < answer->size(); ++i) {
      EXPECT_EQ((*answer)[i].type, 832);
      out.push_back((*answer)[i].payload);
    }
    return out;
  }
};

TEST_F(GlobalUserListTest, TheFilterTable) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string payload;
    Lines expected;
  };
  const Case cases[] = {
      // No level asked: the console first, then every uncloaked user; the linked ALICE
      // is hidden by the local alice.
      {"", {"Admin 0.0.0.0", "alice 16777226", "bob 0", "mod 0", "Remy 33"}},
      {"* -c", {"Admin 0.0.0.0"}},
      {"* -c -cl", {"Admin 0.0.0.0", "carl 0", "zed 55"}},
      {"* -e", {}},
      // The local alice is left out by the filter, and the linked ALICE still is not listed.
      {"* -l", {"bob 0"}},
      {"* -notshare -u", {"Remy 33"}},
      {"leaf* -u -m", {"Remy 33"}},
      {"*.example -u", {"alice 16777226", "Remy 33"}},
      {"*.EXAMPLE -u", {"alice 16777226", "Remy 33"}},
      {"* -ip 16777226", {"alice 16777226"}},
      {"* -ip 0.0.0.0", {"Admin 0.0.0.0"}},
      {"* -client FAR*", {"Remy 33"}},
      {"* -u -showshared -showserver", {"alice 16777226 3 hub.example", "Remy 33 0 leaf.example"}},
      {"* -c -showclient", {"Admin 0.0.0.0 Console"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines(c.payload), c.expected) << c.payload;
  }
}

// Each optional text is one field: a client text with spaces between double quotes, an
// empty one as "", a Japanese one in the requester's own code page; a reader can tell
// where the client ends and the server name begins.
TEST_F(GlobalUserListTest, EachTextIsOneQuotedField) {
  directory->users = {linked("Remy", UserLevel::User, false, 33, "far client"),
                      linked("Kumi", UserLevel::User, false, 44, "WinMX 日本語版 3.54"),
                      linked("Nil", UserLevel::User, false, 55, "")};
  EXPECT_EQ(lines("leaf* -u -showshared -showclient -showserver"),
            (std::vector<std::string>{"Remy 33 0 \"far client\" leaf.example",
                                      "Kumi 44 0 \"WinMX 日本語版 3.54\" leaf.example",
                                      "Nil 55 0 \"\" leaf.example"}));
  EXPECT_EQ(lines("hub* -u -showclient"),
            (std::vector<std::string>{"alice 16777226 \"client 1.0\""}));
  // A CP932 requester reads the same field in its code page.
  const SessionHandle sjis = outboxes.login({.name = "sjis", .level = UserLevel::Moderator}, false);
  const auto answer = run(testing::run_bound_operation, SessionEventKind::GlobalUserList,
                          {sjis, 831, "leaf* -u -showclient", false});
  EXPECT_EQ(answer.frames,
            (Frames{{832, "Remy 33 \"far client\""},
                    {832, "Kumi 44 \"WinMX \x93\xFA\x96{\x8C\xEA\x94\xC5 3.54\""},
                    {832, "Nil 55 \"\""},
                    {831, ""}}));
}

// The console user's registered session is listed once, as the console row.
TEST_F(GlobalUserListTest, TheConsoleSessionIsListedOnce) {
  (void)outboxes.login({.name = "Admin", .level = UserLevel::Console});
  EXPECT_EQ(lines("* -c"), (std::vector<std::string>{"Admin 0.0.0.0"}));
}

TEST_F(GlobalUserListTest, AUserTheCodePageCannotHoldIsLeftOut) {
  directory->users.push_back(linked("snow☃", UserLevel::User, false, 7, "far client"));
  const SessionHandle sjis = outboxes.login({.name = "sjis", .level = UserLevel::Moderator}, false);
  const auto answer = run(testing::run_bound_operation, SessionEventKind::GlobalUserList,
                          {sjis, 831, "leaf* -u", false});
  EXPECT_EQ(answer.frames, (Frames{{832, "Remy 33"}, {831, ""}}));
  EXPECT_EQ(answer.completion, EventCompletion::Completed);
}

TEST_F(GlobalUserListTest, ThroughARouteAndWhoMayAsk) {
  EXPECT_EQ(list(mod, "* -c", "#ops").frames,
            (Frames{{403, "#ops Server Admin 0.0.0.0"}, {403, "#ops Server ."}}));
  const SessionHandle user = outboxes.login({.name = "user"});
  EXPECT_EQ(list(user, "").frames, (Frames{{404, "permission denied"}}));
  // A linked user whose link has no route abandons the whole answer.
  directory->users.push_back(linked("lost", UserLevel::User, false, 1, "x"));
  directory->users.back().link_slot = 9;
  const auto abandoned = list(mod, "");
  EXPECT_EQ(abandoned.frames, std::nullopt);
  EXPECT_EQ(abandoned.completion, EventCompletion::RuntimeFailure);
}

} // namespace
} // namespace kestrum
