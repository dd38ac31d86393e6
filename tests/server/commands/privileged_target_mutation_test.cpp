// An operator's change of another user's data port or link speed: the refusal texts, the
// change itself with what the target's terminals and the operators hear, a target
// behind a link, and a linked requester that is never answered.

#include "commands/privileged_target_mutation.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/operator_commands/operator_command_world.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using MutationFrames = std::vector<DecodedFrame>;

class PrivilegedTargetMutationTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  SessionHandle ann = outboxes.login({.name = "ann", .data_port = 6699, .link_speed = 2});

  PrivilegedTargetMutationResult mutate(std::optional<SessionHandle> session, std::string nick,
                                        UserLevel level, std::uint16_t type, std::string payload) {
    const protocol::Frame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    const std::optional<protocol::DataPortRequest> command = protocol::decode_data_port_request(frame);
    EXPECT_TRUE(command.has_value());
    PrivilegedTargetMutationRequest request{
        PrivilegedTargetRequester{session, std::move(nick), level}, *command, true};
    return testing::run_coro(io, [&] { return run_privileged_target_mutation(runtime, request); });
  }
  MutationFrames replies(const PrivilegedTargetMutationResult& result) {
    return testing::decode_frames(result.frames);
  }
  SessionIdentity identity(const SessionHandle& who) {
    return reg().snapshot_by_session(who).value_or(SessionSnapshot{}).identity;
  }
};

TEST_F(PrivilegedTargetMutationTest, RefusalsAnswerTheRequesterAndChangeNothing) {
  const SessionHandle peer = outboxes.login({.name = "peer", .level = UserLevel::Admin});
  struct RefusalCase {
    SessionHandle who;
    std::uint16_t type;
    std::string payload;
    MutationFrames reply;
  };
  const RefusalCase cases[] = {
      {mod, 613, "ann 7000", {{404, "alter_port(): permission denied"}}},
      {admin, 613, "peer 7000", {{404, "alter port failed: permission denied"}}},
      {admin, 613, "ann 70000", {{404, "70000 is an invalid port"}}},
      {admin, 613, "ann", {{404, "Invalid arguments"}}},
      {mod, 625, "ann 11", {{404, "Invalid speed"}}},
      {mod, 625, "admin 3", {{404, "permission denied"}}},
      {mod, 625, "ann 2", {{404, "ann's speed is already 2"}}},
      {mod, 625, "nobody 3", {{404, "user nobody is not online"}}},
  };
  (void)received(admin);
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.payload);
    const SessionSnapshot who = *reg().snapshot_by_session(c.who);
    const auto result = mutate(c.who, who.identity.name, who.identity.level, c.type, c.payload);
    EXPECT_EQ(result.outcome, PrivilegedTargetOutcome::Rejected);
    EXPECT_EQ(replies(result), c.reply);
  }
  EXPECT_EQ(identity(ann).data_port, 6699);
  EXPECT_EQ(identity(ann).link_speed, 2);
  EXPECT_EQ(identity(peer).data_port, 6699);
  // The repeated speed told no operator.
  EXPECT_TRUE(received(admin).empty());
}

TEST_F(PrivilegedTargetMutationTest, APortReachesTheTargetAsTypedAndTheOperatorsAreTold) {
  (void)received(ann);
  (void)received(mod);
  const auto result = mutate(admin, "admin", UserLevel::Admin, 613, "ann 0x1F40 moved");
  EXPECT_EQ(result.outcome, PrivilegedTargetOutcome::Completed);
  EXPECT_TRUE(result.frames.empty());
  EXPECT_EQ(identity(ann).data_port, 8000);
  EXPECT_EQ(received(ann), (MutationFrames{{613, "0x1F40"}}));
  EXPECT_EQ(received(mod), (MutationFrames{{404, "admin changed ann's data port to 8000: moved"}}));

  const auto speed = mutate(mod, "mod", UserLevel::Moderator, 625, "ann 7");
  EXPECT_EQ(speed.outcome, PrivilegedTargetOutcome::Completed);
  EXPECT_EQ(identity(ann).link_speed, 7);
  EXPECT_EQ(received(admin), (MutationFrames{{404, "admin changed ann's data port to 8000: moved"},
                                             {404, "mod changed ann's speed to 7."}}));
}

// A user logged in twice with two speeds: the speed one terminal already has is answered
// as such, and the other terminal is brought to it.
TEST_F(PrivilegedTargetMutationTest, ASpeedTheTargetAlreadyHasReachesItsOtherTerminals) {
  const SessionHandle first = outboxes.login({.name = "cat", .account = test_account(3), .link_speed = 2});
  const SessionHandle second = outboxes.login({.name = "cat", .account = test_account(3), .link_speed = 5});
  ASSERT_EQ(identity(second).name, "cat");
  const auto result = mutate(mod, "mod", UserLevel::Moderator, 625, "cat 2");
  EXPECT_EQ(result.outcome, PrivilegedTargetOutcome::Rejected);
  EXPECT_EQ(replies(result), (MutationFrames{{404, "cat's speed is already 2"}}));
  EXPECT_EQ(identity(first).link_speed, 2);
  EXPECT_EQ(identity(second).link_speed, 2);
}

TEST_F(PrivilegedTargetMutationTest, ALinkedRequesterIsNeverAnsweredAndARemoteTargetIsLeftAlone) {
  EXPECT_TRUE(mutate(std::nullopt, "far", UserLevel::Moderator, 613, "ann 7000").frames.empty());
  EXPECT_TRUE(mutate(std::nullopt, "far", UserLevel::Admin, 613, "nobody 7000").frames.empty());
  EXPECT_EQ(identity(ann).data_port, 6699);

  add_linked_user("remote", UserLevel::User);
  (void)received(mod);
  const auto result = mutate(admin, "admin", UserLevel::Admin, 613, "remote 7000");
  EXPECT_EQ(result.outcome, PrivilegedTargetOutcome::Completed);
  EXPECT_TRUE(result.frames.empty());
  EXPECT_TRUE(received(mod).empty());
}

TEST_F(PrivilegedTargetMutationTest, ARequesterThatChangedIsAbandoned) {
  // The requester recorded at another level than it now has.
  const auto result = mutate(admin, "admin", UserLevel::Elite, 613, "ann 7000");
  EXPECT_EQ(result.outcome, PrivilegedTargetOutcome::Abandoned);
  EXPECT_EQ(identity(ann).data_port, 6699);
}

} // namespace
} // namespace kestrum
