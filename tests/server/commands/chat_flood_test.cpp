// The chat-flood step over a real registry: lines go on until the flood state muzzles
// the sender; a fresh muzzle tells the operators who take flood notices and the links,
// later lines are answered "You are muzzled" (or nothing, for a silent sender), and a
// muzzle that ran out has the links resynchronise the user.

#include "commands/chat_flood.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/link_command_relay.hpp"
#include "server/channels/channel_command_bench.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/recording_link_hook.hpp"
#include "server/support/recording_link_relay.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;
using FloodKind = ChatFloodResult::Kind;

class ChatFloodTest : public ::testing::Test {
protected:
  ChatFloodTest() {
    // The second value is how many equal lines may pass: with 2 the third one muzzles. The fourth
    // is the length of the muzzle and the last switches the check on or off.
    b.runtime.chat_flood.store(ChatFloodSettings{60, 2, 5, 10, true});
    b.runtime.link_command_relay->hook = relay;
    b.runtime.user_update_hook->hook = hook;
    flooder = b.user("lamer", UserLevel::User);
    staff = b.user("staff", UserLevel::Admin);
    // A moderator would get flood notices; the 0x10000 bit is what turns them off for this one.
    no_flood_notices = b.user("quiet", UserLevel::Moderator, 0x10000);
  }

  // Sends one line through the flood step and waits for its result. The name is derived from the
  // handle, and any handle but the flooder's is called "staff", so only those two sessions fit
  // here.
  ChatFloodResult line(std::string text, SessionHandle who, bool silent = false) {
    ChatFloodLine flood{.session = who,
                        .user_name = who == flooder ? "lamer" : "staff",
                        .channel_key = "#room",
                        .channel_name = "#Room",
                        .text = std::move(text),
                        .silent = silent,
                        .utf8 = true};
    return testing::run_coro(b.io, [&] { return handle_chat_flood(b.runtime, std::move(flood)); });
  }

  // Decodes what the step hands back for the sender. Frames sent to other sessions are not in it;
  // they are read with b.received.
  static Frames decoded(const ChatFloodResult& result) { return testing::decode_frames(result.reply); }

  testing::ChannelCommandBench b;
  std::shared_ptr<testing::RecordingLinkRelay> relay = std::make_shared<testing::RecordingLinkRelay>();
  std::shared_ptr<testing::RecordingLinkHook> hook = std::make_shared<testing::RecordingLinkHook>();
  SessionHandle flooder, staff, no_flood_notices;
};

TEST_F(ChatFloodTest, TheThirdSameLineMuzzlesAndLaterLinesAreRefused) {
  struct Case {
    std::string text;
    bool silent;
    FloodKind kind;
    Frames reply;
  };
  // The cases run in order against one flood state. Two "hi" pass, the third exceeds the limit of
  // 2, and "other" is refused although it repeats nothing, because the muzzle now decides and not
  // the text.
  const Case cases[] = {
      {"hi", false, FloodKind::GoesOn, {}},
      {"hi", false, FloodKind::GoesOn, {}},
      {"hi", false, FloodKind::NewlyMuzzled, {}},
      {"other", false, FloodKind::Muzzled, {{404, "You are muzzled"}}},
      {"other", true, FloodKind::Muzzled, {}},
  };
  // The notice shows the channel's display name "#Room", not the key "#room".
  const std::string notice = "lamer was muzzled by server hub for flooding in channel #Room";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ChatFloodResult result = line(c.text, flooder, c.silent);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(decoded(result), c.reply);
  }
  EXPECT_EQ(b.received(staff), (Frames{{404, notice}}));
  EXPECT_TRUE(b.received(no_flood_notices).empty()) << "the FLOOD bit turns flood notices off";
  // The refusal travels in the result's reply, so nothing reaches the flooder's own queue.
  EXPECT_TRUE(b.received(flooder).empty());
  EXPECT_EQ(relay->flooders, (std::vector<std::string>{"lamer: " + notice}));
  // One notice and one synchronisation for five lines: the refused lines tell the links nothing
  // more.
  EXPECT_EQ(hook->synced, (std::vector<std::string>{"lamer"}));
}

TEST_F(ChatFloodTest, OperatorsAndASwitchedOffCheckNeverFlood) {
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(line("hi", staff).kind, FloodKind::GoesOn) << i;
  }
  // Same numbers, with only the switch off; eight equal lines would otherwise pass the limit
  // several times over.
  b.runtime.chat_flood.store(ChatFloodSettings{60, 2, 5, 10, false});
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(line("hi", flooder).kind, FloodKind::GoesOn) << i;
  }
  EXPECT_TRUE(relay->flooders.empty());
  EXPECT_TRUE(hook->synced.empty());
}

TEST_F(ChatFloodTest, AMuzzleThatRanOutHasTheLinksResynchroniseAndAFailedRelayIsOneLine) {
  b.runtime.chat_flood.store(ChatFloodSettings{60, 1, 5, 0, true}); // a muzzle of no time
  // Makes the relay to the links fail. The result below is still NewlyMuzzled, so the muzzle does
  // not depend on the links having heard of it.
  relay->failure = "PayloadTooLarge";
  testing::CapturedLines captured;
  EXPECT_EQ(line("hi", flooder).kind, FloodKind::GoesOn);
  EXPECT_EQ(line("hi", flooder).kind, FloodKind::NewlyMuzzled);
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"OPENNAP_FLOODER_LINK_BROADCAST_DEGRADED error=PayloadTooLarge\n"}));
  // The muzzle of length 0 has already run out. The same text goes on again, so the count started
  // over; continued, it would have exceeded the limit of 1.
  EXPECT_EQ(line("hi", flooder).kind, FloodKind::GoesOn);
  // The first entry belongs to the new muzzle, the second to its end.
  EXPECT_EQ(hook->synced, (std::vector<std::string>{"lamer", "lamer"}));
}

} // namespace
} // namespace kestrum
