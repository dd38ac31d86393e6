// Kinds 14 (Cloak) and 15 (UserMode), and the cloak change's notices.

#include "commands/user_mode_events.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/recording_link_hook.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// Being a RegistryHarness itself, the fixture hands *this to outboxes; base classes are built
// before members, so the registry exists by then. Frames queued for other sessions are read back
// through outboxes, while the requester's own answer comes back from cloak or mode.
class UserModeEventsTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  testing::OutboxLogins outboxes{*this};
  SessionRuntime runtime;
  std::shared_ptr<testing::RecordingLinkHook> hook = std::make_shared<testing::RecordingLinkHook>();

  UserModeEventsTest() {
    testing::set_up_event_runtime(runtime, registry, {.server_name = "hub.example"});
    runtime.user_update_hook->hook = hook;
  }

  // The note is the route the command came through, such as #chat; without one the answer is a
  // plain 404 notice.
  testing::EventReplyRun cloak(const SessionHandle& who, std::string argument,
                               std::optional<std::string> note = std::nullopt) {
    return testing::run_frame_event(io, runtime, run_cloak_event, SessionEventKind::Cloak,
                                    {who, 652, std::move(argument), true, std::move(note)});
  }
  testing::EventReplyRun mode(const SessionHandle& who, std::string text,
                              std::optional<std::string> note = std::nullopt) {
    return testing::run_frame_event(io, runtime, run_user_mode_event, SessionEventKind::UserMode,
                                    {who, 10203, std::move(text), true, std::move(note)});
  }
  static Frames notice(std::string text) { return Frames{{404, std::move(text)}}; }
};

// Cloaking belongs to the user, not to the terminal: first turns it on, second turns it off, and
// the snapshot of first shows the change. Of the five requests three change the state (on, off,
// on), which gives the three relayed lines; "Already cloaked" and "Not cloaked" relay nothing.
TEST_F(UserModeEventsTest, CloakOnOnceThenAlreadyThenToggle) {
  const TestLogin mod{.name = "Mod", .level = UserLevel::Moderator, .account = test_account(1)};
  const SessionHandle first = outboxes.login(mod);
  const SessionHandle second = outboxes.login(mod);
  const SessionHandle ops = outboxes.login({.name = "ops", .level = UserLevel::Admin});

  EXPECT_EQ(cloak(first, "1").frames, notice("You are now cloaked."));
  // The other terminal, an operator too, gets the operators' notice and its own.
  EXPECT_EQ(outboxes.messages(second),
            (std::vector<Frames>{notice("Mod has cloaked"), notice("You are now cloaked.")}));
  EXPECT_EQ(outboxes.messages(ops), (std::vector<Frames>{notice("Mod has cloaked")}));
  EXPECT_EQ(hook->relayed, std::vector<std::string>{"652 Mod 1"});

  EXPECT_EQ(cloak(first, "1").frames, notice("Already cloaked"));
  EXPECT_EQ(cloak(second, "").frames, notice("You are no longer cloaked."));
  EXPECT_FALSE(reg().snapshot_by_session(first)->identity.cloaked);
  EXPECT_EQ(cloak(first, "0").frames, notice("Not cloaked"));
  // "2", "on" or anything but exactly "1" or "0" toggles.
  EXPECT_EQ(cloak(first, "on").frames, notice("You are now cloaked."));
  EXPECT_EQ(hook->relayed.size(), 3u);
}

TEST_F(UserModeEventsTest, CloakRefusalsFollowTheRouteAndTheErrorMode) {
  const SessionHandle user = outboxes.login({.name = "ann"});
  EXPECT_EQ(cloak(user, "1").frames, notice("[hub.example] cloak failed: permission denied"));
  ASSERT_EQ(reg().apply_user_mode(user, "-ERROR").kind, UserModeOutcome::Kind::Changed);
  // Frames{} is an answer that is present but empty. The frames member is optional, so one that
  // holds nothing at all would not compare equal.
  EXPECT_EQ(cloak(user, "1").frames, Frames{});
  // Through a route the refusal is sent regardless.
  EXPECT_EQ(cloak(user, "1", "#chat").frames,
            (Frames{{403, "#chat Server [hub.example] cloak failed: permission denied"}}));
  EXPECT_TRUE(hook->relayed.empty());

  // A closing session gets no text, not even the refusal, yet the event is still expected to
  // finish as Completed.
  SessionRegistryTestAccess::mark_closing(reg(), user);
  const auto gone = cloak(user, "1");
  EXPECT_EQ(gone.frames, Frames{});
  EXPECT_EQ(gone.completion, EventCompletion::Completed);
}

TEST_F(UserModeEventsTest, ModeHelpListingAndChange) {
  const SessionHandle user = outboxes.login({.name = "ann", .account = test_account(2)});
  const SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});

  // The word is accepted in these three spellings. The number of frames depends on the level: 5
  // for ann, 28 for a moderator.
  for (const std::string help : {"help", "Help", "HELP"}) {
    const auto answer = mode(user, help);
    ASSERT_TRUE(answer.frames.has_value());
    EXPECT_EQ(answer.frames->size(), 5u) << help;
    EXPECT_EQ(answer.frames->front().payload, "UserMode help. List of available modes:");
  }
  EXPECT_EQ(mode(mod, "help").frames->size(), 28u);
  // "help" and more is a mode change, which changes nothing here.
  EXPECT_EQ(mode(user, "help me").frames, Frames{});

  // Empty text asks for the current modes: bare names in a 10203 frame, or names with a plus sign
  // in a 205 frame when the note names a service.
  EXPECT_EQ(mode(user, "").frames, (Frames{{10203, "ERROR ANNOUNCE"}}));
  EXPECT_EQ(mode(user, "", "OperServ").frames,
            (Frames{{205, "OperServ +ERROR +ANNOUNCE"}}));

  EXPECT_EQ(mode(user, "-error").frames, Frames{});
  // The relay carries the text as typed, in lower case here, not a normalised mode name.
  EXPECT_EQ(hook->relayed, std::vector<std::string>{"10203 ann -error"});
  EXPECT_EQ(mode(user, "").frames, (Frames{{10203, "ANNOUNCE"}}));
  // An unchanged mask is not relayed.
  EXPECT_EQ(mode(user, "-ERROR -WALLOP").frames, Frames{});
  EXPECT_EQ(hook->relayed.size(), 1u);

  const auto listing = mode(mod, "");
  ASSERT_TRUE(listing.frames.has_value());
  // Searching with rfind at position 0 tests for a prefix only, so whatever is listed after MBAN
  // does not matter.
  EXPECT_EQ(listing.frames->front().payload.rfind("ERROR ANNOUNCE MBAN", 0), 0u);
}

} // namespace
} // namespace kestrum
