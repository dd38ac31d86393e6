// The start the decoded channel commands share (decoded_channel_command), through each
// handler that makes it: a frame that does not read is answered with that command's own
// text, left out while the requester's ERROR notices are off; a sender that is gone, or a
// runtime without a channel registry, fails the event with no answer.

#include "channels/channel_command_reply.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channel_invitation_events.hpp"
#include "channels/channel_kick_event.hpp"
#include "channels/channel_moderation_events.hpp"
#include "channels/channel_setting_events.hpp"
#include "registry/session_record.hpp"
#include "server/channels/channel_command_bench.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;
using testing::ChannelEventRun;
using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

struct CommandCase {
  std::string name;
  ChannelEventRun run;
  SessionEventKind kind;
  std::uint16_t type;
  std::string malformed; // a payload the command's decoder does not read
  std::string well_formed;
  std::string malformed_text;
};

const std::vector<CommandCase>& command_cases() {
  static const std::vector<CommandCase> cases = {
      {"invite", run_channel_invite_event, SessionEventKind::ChannelInvite, 430, "#room",
       "#room plain", "Invalid arguments"},
      {"ban", run_channel_ban_event, SessionEventKind::ChannelBan, 422, "#room", "#room plain",
       "wrong number of arguments"},
      {"kick", run_channel_kick_event, SessionEventKind::ChannelKick, 829, "#room", "#room plain",
       "wrong number of arguments"},
      {"topic", run_channel_topic_event, SessionEventKind::ChannelTopic, 410, "", "#room news",
       "wrong number of arguments"},
  };
  return cases;
}

TEST(DecodedChannelCommand, AFrameThatDoesNotReadGetsTheCommandsOwnText) {
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.name);
    ChannelCommandBench b;
    const SessionHandle mod = b.user("mod", UserLevel::Moderator);
    const SessionHandle quiet = b.user("quiet", UserLevel::Moderator, protocol::kUserModeError);
    EXPECT_EQ(b.send(c.run, c.kind, c.type, c.malformed, mod), (Frames{{404, c.malformed_text}}));
    EXPECT_EQ(b.last_completion, EventCompletion::Completed);
    EXPECT_EQ(b.send(c.run, c.kind, c.type, c.malformed, quiet), Frames{});
    EXPECT_EQ(b.last_completion, EventCompletion::Completed);
  }
}

TEST(DecodedChannelCommand, NoSenderOrNoChannelRegistryFailsWithoutAnAnswer) {
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.name);
    ChannelCommandBench b;
    const SessionHandle gone = b.user("gone", UserLevel::Moderator);
    ASSERT_TRUE(b.sessions.reg().end_session(gone, false).has_value());
    EXPECT_EQ(b.send(c.run, c.kind, c.type, c.well_formed, gone), std::nullopt);
    EXPECT_EQ(b.last_completion, EventCompletion::RuntimeFailure);

    const SessionHandle mod = b.user("mod", UserLevel::Moderator);
    b.runtime.channel_registry = nullptr;
    EXPECT_EQ(b.send(c.run, c.kind, c.type, c.malformed, mod), std::nullopt);
    EXPECT_EQ(b.last_completion, EventCompletion::RuntimeFailure);
  }
}

} // namespace
} // namespace kestrum
