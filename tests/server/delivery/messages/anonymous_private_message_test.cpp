// The server-signed private message of an Elite: who may send it and to whom, blank and
// oversized texts, and the cut that keeps "Server " plus the text within the payload.

#include "delivery/messages/anonymous_private_message.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/operator_commands/operator_command_world.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using AnonymousFrames = std::vector<DecodedFrame>;

class AnonymousPrivateMessageTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  SessionHandle elite = outboxes.login({.name = "elite", .level = UserLevel::Elite});
  SessionHandle bob = outboxes.login({.name = "bob"});

  // Returns what goes back to the sender, in three distinct forms: nothing at all when the
  // sender's session is gone, an empty list when there is nothing to tell, or the reply frames.
  // The message itself goes to the target's outbox and is read with received.
  std::optional<AnonymousFrames> send(const SessionHandle& who, std::string payload) {
    auto replies = testing::run_coro(
        io, [&] { return send_anonymous_private_message(runtime, who, payload, std::nullopt, true); });
    if (!replies) {
      return std::nullopt;
    }
    return testing::decode_frames(*replies);
  }
};

TEST_F(AnonymousPrivateMessageTest, WhoMaySendAndToWhom) {
  const SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  const SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  struct SenderCase {
    SessionHandle who;
    std::string payload;
    AnonymousFrames reply;
  };
  // The first case is refused for the target's level. The second names a permitted target but has
  // no text after it, so it fails on its arguments.
  const SenderCase cases[] = {
      {elite, "admin hello", {{404, "permission denied"}}},
      {elite, "bob", {{404, "Invalid arguments"}}},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(send(c.who, c.payload), c.reply);
  }
  // The sender's own level is its row's, which the executor weighs before the message
  // is read.
  EXPECT_EQ(run(SessionEventKind::AnonymousPrivateMessage, mod, 8121, "bob hello").frames,
            (AnonymousFrames{{404, "permission denied"}}));
  // Read before the accepted send below, so an earlier refusal that had still delivered something
  // would show up here.
  EXPECT_TRUE(received(bob).empty());
  EXPECT_TRUE(received(admin).empty());

  // Only the first space separates the name from the text. The second belongs to the text, so it
  // follows the space in "Server " and both appear in the result.
  EXPECT_EQ(send(elite, "bob  two spaces"), AnonymousFrames{});
  EXPECT_EQ(received(bob), (AnonymousFrames{{205, "Server  two spaces"}}));
}

TEST_F(AnonymousPrivateMessageTest, BlankAndOversizedTextsAreDroppedSilently) {
  runtime.key_cells.cell<&OpenNapRuntimeSettings::private_message_byte_limit>()->store(10);
  // Four spaces follow the name: one is the separator and the other three are the text, which
  // counts as blank.
  EXPECT_EQ(send(elite, "bob    "), AnonymousFrames{});
  EXPECT_EQ(send(elite, "bob " + std::string(11, 'x')), AnonymousFrames{});
  EXPECT_TRUE(received(bob).empty());
  // Ten bytes is exactly the limit and passes, where eleven did not. The limit measures the text
  // alone, since with "Server " in front the payload is 17 bytes.
  EXPECT_EQ(send(elite, "bob " + std::string(10, 'x')), AnonymousFrames{});
  EXPECT_EQ(received(bob), (AnonymousFrames{{205, "Server " + std::string(10, 'x')}}));
}

TEST_F(AnonymousPrivateMessageTest, ALongTextIsCutAtACharacterBoundary) {
  runtime.max_payload = 20;
  // "Server " leaves 13 bytes: four three-byte characters fit, the fifth would split.
  const std::string text = "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\xE3\x81\x88\xE3\x81\x8A";
  EXPECT_EQ(send(elite, "bob " + text), AnonymousFrames{});
  // The result is 7 + 12 = 19 bytes, one short of the maximum, because that last byte could not
  // hold a whole character. The sender gets no word of the cut.
  EXPECT_EQ(received(bob), (AnonymousFrames{{205, "Server " + text.substr(0, 12)}}));
}

TEST_F(AnonymousPrivateMessageTest, AGoneRequesterGetsNothingAndAnAbsentTargetTheOfflineReply) {
  const auto offline = send(elite, "nobody hi");
  ASSERT_TRUE(offline.has_value());
  ASSERT_EQ(offline->size(), 1u);
  // Checks only that the reply names the absent target, leaving its wording free.
  EXPECT_NE((*offline)[0].payload.find("nobody"), std::string::npos);
  ASSERT_TRUE(reg().end_session(elite, false).has_value());
  // No value here, unlike the empty list of a silent drop: there is no longer a session to answer.
  // Bob is online, so the empty outbox below shows that the message was stopped on the sender's
  // account.
  EXPECT_EQ(send(elite, "bob hi"), std::nullopt);
  EXPECT_TRUE(received(bob).empty());
}

} // namespace
} // namespace kestrum
