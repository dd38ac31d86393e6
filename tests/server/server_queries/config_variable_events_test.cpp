// The variable commands: word cutting, who may read and write, the change notice, and
// the relayed forms with their prefix and offline answer.

#include "server_queries/config_variable_events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server_queries/server_query_fixture.hpp"

namespace kestrum {
namespace {

using testing::Frames;
using Words = std::vector<std::string>;

class ConfigVariableTest : public testing::ServerQueryTest {
protected:
  std::shared_ptr<testing::ScriptedVariables> variables =
      std::make_shared<testing::ScriptedVariables>();
  std::shared_ptr<testing::RecordingRelay> relay = std::make_shared<testing::RecordingRelay>();
  SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  SessionHandle elite = outboxes.login({.name = "elite", .level = UserLevel::Elite});

  // The runtime shares these pointers with the fixture, so a test can go on scripting and reading
  // them, and resetting the runtime's own pointer takes away just the service.
  ConfigVariableTest() {
    variables->values = {{"max_users", "100"}, {"motd", "hi"}};
    runtime.config_variables = variables;
    runtime.ping_relay = relay;
  }
  testing::EventReplyRun set(const SessionHandle& who, std::string text,
                             std::optional<std::string> note = {}) {
    return run(testing::run_bound_operation, SessionEventKind::ConfigVariable,
               {who, 810, std::move(text), true, std::move(note)});
  }
  testing::EventReplyRun remote(SessionEventKind kind, const SessionHandle& who, std::string text,
                                std::optional<std::string> note = {}) {
    // The kind decides the message type, 8126 for one named server and 8127 for all of them. The
    // conditional yields an int, hence the cast to the 16-bit type.
    return run(testing::run_bound_operation, kind,
               {who, static_cast<std::uint16_t>(kind == SessionEventKind::RemoteConfigVariable ? 8126 : 8127),
                std::move(text), true, std::move(note)});
  }
};

TEST_F(ConfigVariableTest, ListReadAndWordCutting) {
  EXPECT_EQ(set(admin, "").frames, (Frames{{404, "max_users = 100"}, {404, "motd = hi"}}));
  // The name is trimmed and put in lower case before the lookup, so the recorded read is "motd".
  EXPECT_EQ(set(admin, "  MOTD ").frames, (Frames{{404, "motd = hi"}}));
  EXPECT_EQ(set(admin, "nothing").frames, (Frames{{404, "No such variable."}}));
  // The full listing from the empty request adds nothing to the recorded reads; two single lookups
  // do, including the one that found no variable.
  EXPECT_EQ(variables->reads, (Words{"motd", "nothing"}));
  // A read from a requester with ERROR notices off, without a route, answers nothing.
  const SessionHandle quiet = outboxes.login(
      {.name = "quiet", .level = UserLevel::Admin, .mode_mask = protocol::kUserModeError});
  EXPECT_EQ(set(quiet, "motd").frames, Frames{});
  EXPECT_EQ(set(quiet, "motd", "#ops").frames, (Frames{{403, "#ops Server motd = hi"}}));
}

TEST_F(ConfigVariableTest, WhoMayChangeAVariable) {
  struct Case {
    std::string text;
    Words change; // name, value, actor
  };
  // The name ends at the first space or equals sign, and spaces around the sign are skipped.
  // "MAX_USERS = 5 6" gives the value 5, because the value stops at the next space. "motd=a=b"
  // splits at the first sign alone, so the value is "a=b". The wide space U+3000 separates words
  // too.
  const Case cases[] = {
      {"max_users 5", {"max_users", "5", "elite"}},
      {"max_users=5", {"max_users", "5", "elite"}},
      {"MAX_USERS = 5 6", {"max_users", "5", "elite"}},
      {"motd=a=b", {"motd", "a=b", "elite"}},
      {"motd\u3000x", {"motd", "x", "elite"}},
  };
  for (const Case& c : cases) {
    // Clearing in each round lets the comparison prove that one command makes exactly one change.
    variables->changes.clear();
    EXPECT_EQ(set(elite, c.text).frames, Frames{}) << c.text;
    EXPECT_EQ(variables->changes, (std::vector<Words>{c.change})) << c.text;
  }
  // The change is told to the operators that follow variable changes.
  const auto told = outboxes.messages(mod);
  ASSERT_FALSE(told.empty());
  // The moderator receives the notice although a moderator may not read variables. The last one
  // belongs to the final case, where the value was "x".
  EXPECT_EQ(told.back(), (Frames{{404, "elite changed motd to x"}}));

  variables->changes.clear();
  EXPECT_EQ(set(admin, "motd x").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(set(mod, "motd").frames, (Frames{{404, "permission denied"}}));
  EXPECT_TRUE(variables->changes.empty());
  variables->accepts = false;
  EXPECT_EQ(set(elite, "motd x").frames, (Frames{{404, "Invalid value."}}));
  runtime.config_variables.reset();
  EXPECT_EQ(set(elite, "motd").frames, Frames{});
}

TEST_F(ConfigVariableTest, RelayedCommandsCarryThePrefixAndNameTheServerAsTyped) {
  // The relay takes messages for "leaf" alone; other names count as offline.
  relay->linked = {"leaf"};
  EXPECT_EQ(remote(SessionEventKind::RemoteConfigVariable, admin, "leaf max_users   5").frames,
            Frames{});
  EXPECT_EQ(remote(SessionEventKind::RemoteConfigVariable, admin, "leaf motd=x", "#ops").frames,
            Frames{});
  EXPECT_EQ(remote(SessionEventKind::RemoteConfigVariableAll, admin, "motd x").frames, Frames{});
  // The relayed text starts with the route, or with 1 when there is none, and runs of spaces
  // shrink to one: "leaf max_users   5" becomes "1 max_users 5". A broadcast leaves the server
  // name empty.
  EXPECT_EQ(relay->calls, (std::vector<Words>{{"config", "leaf", "admin", "1 max_users 5"},
                                              {"config", "leaf", "admin", "#ops motd=x"},
                                              {"broadcast", "", "admin", "1 motd x"}}));
  // A server no link takes: the offline text, even with ERROR notices off.
  const SessionHandle quiet = outboxes.login(
      {.name = "quiet", .level = UserLevel::Admin, .mode_mask = protocol::kUserModeError});
  EXPECT_EQ(remote(SessionEventKind::RemoteConfigVariable, quiet, "Hub2 motd x").frames,
            (Frames{{404, "Hub2 is offline."}}));
  // A missing relay gives the same answer as a server without a link, even for a name that was
  // accepted before.
  runtime.ping_relay.reset();
  EXPECT_EQ(remote(SessionEventKind::RemoteConfigVariable, admin, "leaf motd x").frames,
            (Frames{{404, "leaf is offline."}}));
  EXPECT_EQ(remote(SessionEventKind::RemoteConfigVariable, admin, "  ").frames, Frames{});
  // The relay is already gone at this point, so getting the permission text instead of the offline
  // one shows that the level is checked first.
  EXPECT_EQ(remote(SessionEventKind::RemoteConfigVariableAll, mod, "motd x").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(remote(SessionEventKind::RemoteConfigVariable, mod, "leaf motd x").frames,
            (Frames{{404, "permission denied"}}));
}

} // namespace
} // namespace kestrum
