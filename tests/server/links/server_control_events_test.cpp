// Server-link control from a session: link, disconnect, kill, remove (ServerControl) and the
// reset of every stored link password (ServerPasswordsReset).

#include "links/server_control_events.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "links/server_link_control.hpp"
#include "registry/session_registry.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// Answers every request with the outcome numbers it is given and records the calls.
class ScriptedLinkControl final : public ServerLinkControl {
public:
  // Cast to the outcome enum of whichever request is called, so one number means different things
  // per request: 0 is success for a link (10100) and a remove (10111), but "No such server." for a
  // disconnect (10101).
  std::uint8_t outcome = 0;
  // Written before the outcome is returned, so an empty list after a command shows that the event
  // stopped before it reached the link control.
  std::vector<std::string> calls;

  boost::asio::awaitable<LinkRequestOutcome> request_link(std::string host_name) override {
    calls.push_back("link " + host_name);
    co_return static_cast<LinkRequestOutcome>(outcome);
  }
  boost::asio::awaitable<LinkDropResult>
  disconnect_or_kill(std::string host_name, bool disconnect, std::string /*actor*/,
                     std::optional<std::uint16_t> /*port*/) override {
    // The parentheses let the verb be chosen before the host is appended. Without them the host
    // would join only "kill ", and a disconnect would be recorded with no host name.
    calls.push_back((disconnect ? "disconnect " : "kill ") + host_name);
    co_return LinkDropResult{static_cast<LinkDropOutcome>(outcome), {}};
  }
  boost::asio::awaitable<LinkRemoveOutcome> remove_server(std::string host_name) override {
    calls.push_back("remove " + host_name);
    co_return static_cast<LinkRemoveOutcome>(outcome);
  }
};

// Runs the events over a SessionRuntime that shares the harness's registry, so sessions logged in
// through outboxes are the ones the event looks up. The base classes are constructed before the
// members, which is why outboxes can be built from *this.
class ServerControlEventsTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  testing::OutboxLogins outboxes{*this};
  SessionRuntime runtime;
  std::shared_ptr<ScriptedLinkControl> control = std::make_shared<ScriptedLinkControl>();

  ServerControlEventsTest() {
    runtime.registry = registry;
    runtime.max_payload = 2048;
    runtime.language = ProtocolLanguage::English;
    runtime.server_name = "hub.example";
    // The fixture keeps its own pointer to the fake, so a test can still read the calls after it
    // has emptied this slot.
    runtime.server_link_control->hook = control;
  }

  // Feeds one frame to the event and returns what the requester got. The note is the route's name,
  // which a routed reply carries in front of its text; left out, the request is a direct one.
  testing::EventReplyRun command(const SessionHandle& who, std::uint16_t type, std::string payload,
                                 std::optional<std::string> note = std::nullopt) {
    return testing::run_frame_event(io, runtime, run_server_control_event,
                                    SessionEventKind::ServerControl,
                                    {who, type, std::move(payload), true, std::move(note)});
  }
};

TEST_F(ServerControlEventsTest, AdminMayLinkAndDisconnectAndEliteMayDoAllFour) {
  const SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  const SessionHandle elite = outboxes.login({.name = "elite", .level = UserLevel::Elite});
  const SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  control->outcome = 1; // already linked / refused / no such server: a reply each time
  struct Row {
    SessionHandle who;
    std::uint16_t type;
    bool allowed;
  };
  const std::vector<Row> rows{
      {admin, 10100, true},  {admin, 10101, true},  {admin, 10110, false},
      {admin, 10111, false}, {elite, 10100, true},  {elite, 10101, true},
      {elite, 10110, true},  {elite, 10111, true},  {mod, 10100, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Cleared for each row, so the count of 1 or 0 below speaks of this row alone.
    control->calls.clear();
    // The blanks around the host must not make the request malformed: an allowed row still reaches
    // the control once. Only the number of calls is compared here, not the name passed on.
    const auto reply = command(rows[i].who, rows[i].type, " hub2.example ");
    EXPECT_EQ(control->calls.size(), rows[i].allowed ? 1u : 0u) << "row " << i;
    if (!rows[i].allowed) {
      EXPECT_EQ(reply.frames, (Frames{{404, "permission denied"}})) << "row " << i;
    }
  }
}

// In each row exactly one side hears of the result: either the requester gets a 404 reply or the
// watching admin gets a 404 notice. Row 3, for example, is a kill with outcome 2: the reply is
// empty and the watcher reads "elite killed server hub2.example."
TEST_F(ServerControlEventsTest, OutcomesAnswerTheRequesterOrTellTheServerSubscribers) {
  const SessionHandle elite = outboxes.login({.name = "elite", .level = UserLevel::Elite});
  const SessionHandle watcher = outboxes.login({.name = "watch", .level = UserLevel::Admin});
  struct Row {
    std::uint16_t type;
    std::uint8_t outcome;
    Frames reply;
    std::string notice; // empty: none
  };
  const std::vector<Row> rows{
      {10100, 0, {}, "elite requested a link to hub2.example."},
      {10100, 2, {{404, "No such server."}}, ""},
      {10101, 0, {{404, "No such server."}}, ""},
      {10110, 2, {}, "elite killed server hub2.example."},
      {10111, 0, {}, "elite removed server hub2.example."},
      {10111, 1, {{404, "No such server."}}, ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Set before the command, since the fake reads it when called. The watcher's messages are then
    // read and dropped, so that what is read after the command comes from this row only.
    control->outcome = rows[i].outcome;
    (void)outboxes.messages(watcher);
    const auto reply = command(elite, rows[i].type, "hub2.example");
    EXPECT_EQ(reply.frames, rows[i].reply) << "row " << i;
    const auto told = outboxes.messages(watcher);
    // An empty notice demands complete silence towards the watcher; otherwise exactly one message
    // with one frame is accepted.
    if (rows[i].notice.empty()) {
      EXPECT_TRUE(told.empty()) << "row " << i;
    } else {
      EXPECT_EQ(told, (std::vector<Frames>{{{404, rows[i].notice}}})) << "row " << i;
    }
  }
  // The last row is of type 10111, so this also ties that type to remove_server and shows the host
  // name arriving unchanged.
  EXPECT_EQ(control->calls.back(), "remove hub2.example");
}

TEST_F(ServerControlEventsTest, WithoutLinksALinkIsUnavailableAsAnErrorMessageEvenThroughARoute) {
  // With no control to ask, the event has to produce both answers below by itself.
  runtime.server_link_control->hook.reset();
  const SessionHandle hiding = outboxes.login(
      {.name = "elite", .level = UserLevel::Elite, .mode_mask = protocol::kUserModeError});
  const auto linked = command(hiding, 10100, "hub2.example", std::string("OperServ"));
  ASSERT_TRUE(linked.frames && linked.frames->size() == 1);
  // The route does not change the type of this answer: it stays a 404. The kill below, sent with
  // the same note, is answered as a 205 with the route's name in front.
  EXPECT_EQ((*linked.frames)[0].type, 404);
  const auto killed = command(hiding, 10110, "hub2.example", std::string("OperServ"));
  EXPECT_EQ(killed.frames, (Frames{{205, "OperServ No such server."}}));
}

TEST_F(ServerControlEventsTest, MalformedIsAnsweredBeforeTheLevelAndGoneRequestersGetNothing) {
  const SessionHandle user = outboxes.login({.name = "user"});
  // Blanks alone count as no argument. This user was given no level, so a level check made first
  // would have answered "permission denied" instead.
  EXPECT_EQ(command(user, 10110, "  \t ").frames, (Frames{{404, "wrong number of arguments"}}));
  const SessionHandle gone = outboxes.login({.name = "gone", .level = UserLevel::Elite});
  // The handle outlives its session. Its level was high enough to link, so the empty answer below
  // is due to the ended session and not to a refusal.
  ASSERT_TRUE(reg().end_session(gone, false).has_value());
  EXPECT_EQ(command(gone, 10100, "hub2.example").frames, Frames{});
  EXPECT_TRUE(control->calls.empty());
}

// Adds a database with one linked server whose stored password is the single byte 01, so any
// successful reset shows as a change of that value.
class ServerPasswordsResetTest : public ServerControlEventsTest {
protected:
  testing::AccountDatabase db;
  BlockingPool pool{1};

  ServerPasswordsResetTest() {
    db.exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) VALUES "
            "('a.example', 8888, 1, X'01')");
    testing::install_login_authority(runtime, pool, db.database());
  }

  testing::EventReplyRun reset(const SessionHandle& who, std::string payload) {
    return testing::run_frame_event(io, runtime, run_server_passwords_reset_event,
                                    SessionEventKind::ServerPasswordsReset,
                                    {who, 8125, std::move(payload), true, std::nullopt});
  }
  // Gives the ciphertext as hex text, "01" until a reset succeeds. The query has no WHERE clause
  // and relies on the table holding just one row.
  std::string stored() {
    return testing::text(db, "SELECT hex(password_ciphertext) FROM linked_servers");
  }
};

TEST_F(ServerPasswordsResetTest, OnlyTheConsoleResetsAndTheReplyNeverShowsThePassword) {
  const SessionHandle elite = outboxes.login({.name = "elite", .level = UserLevel::Elite});
  const SessionHandle console = outboxes.login({.name = "Admin", .level = UserLevel::Console});
  // The payload is well formed, so it is the level that refuses it, and the stored value must stay
  // untouched.
  EXPECT_EQ(reset(elite, "hunter22").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(stored(), "01");
  EXPECT_EQ(reset(console, "").frames, (Frames{{404, "wrong number of arguments"}}));
  const auto done = reset(console, "hunter22");
  ASSERT_TRUE(done.frames && done.frames->size() == 1);
  // The reply may hold neither the password itself nor, as the next check adds, a version masked
  // with asterisks.
  EXPECT_EQ((*done.frames)[0].payload.find("hunter22"), std::string::npos);
  EXPECT_EQ((*done.frames)[0].payload.find('*'), std::string::npos);
  // Shows that the reset reached the database; the new ciphertext itself is not compared.
  EXPECT_NE(stored(), "01");
}

TEST_F(ServerPasswordsResetTest, AFailedStoreAnswersNothing) {
  const SessionHandle console = outboxes.login({.name = "Admin", .level = UserLevel::Console});
  // The trigger aborts every UPDATE of the table, so the store fails although the request and its
  // level are in order. ABORT undoes the statement, which leaves "01" in place.
  db.exec("CREATE TRIGGER refuse_all BEFORE UPDATE ON linked_servers BEGIN SELECT RAISE(ABORT, "
          "'refused'); END");
  // The requester gets an empty list of frames, without even an error reply.
  EXPECT_EQ(reset(console, "hunter22").frames, Frames{});
  EXPECT_EQ(stored(), "01");
}

} // namespace
} // namespace kestrum
