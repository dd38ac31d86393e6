// Kind 86 (Motd): the message of the day on request.

#include "login/after_login/motd_event.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "login/after_login/motd_greeting.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

// The mode bit switches the message off for its holder, so ann gets the lines and bob none.
TEST(MotdEvent, TheGreetingLinesUnlessTheMotdModeIsOff) {
  RegistryHarness harness;
  boost::asio::io_context io;
  SessionRuntime runtime;
  testing::set_up_event_runtime(runtime, harness.registry, {.server_name = "hub.example"});
  const SessionHandle reader = harness.login({.name = "ann"});
  const SessionHandle quiet = harness.login({.name = "bob", .mode_mask = protocol::kUserModeMotd});

  const auto answer = testing::run_frame_event(io, runtime, run_motd_event, SessionEventKind::Motd,
                                               {reader, 621, ""});
  ASSERT_TRUE(answer.frames.has_value());
  // One frame for the version and one for the server. Only a server name was configured, so no
  // second name follows it in brackets.
  ASSERT_EQ(answer.frames->size(), 2u);
  EXPECT_EQ((*answer.frames)[0].type, 621);
  EXPECT_NE((*answer.frames)[0].payload.find("version: "), std::string::npos);
  EXPECT_EQ((*answer.frames)[1].payload, "server: hub.example");
  EXPECT_EQ(answer.completion, EventCompletion::Completed);

  const auto off = testing::run_frame_event(io, runtime, run_motd_event, SessionEventKind::Motd,
                                            {quiet, 621, ""});
  // The optional has to hold an empty list: a missing value would not compare equal. Being
  // switched off is thus an answer without frames, not a failure to produce any.
  EXPECT_EQ(off.frames, std::vector<testing::DecodedFrame>{});
}

} // namespace
} // namespace kestrum
