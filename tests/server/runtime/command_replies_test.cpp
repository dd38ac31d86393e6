/*
 * Checks what a command sends back to its own session: the usage notice for missing words, the
 * user and address put on a log line, the delivery of ready frames, and the who-was reply. The
 * builders are called directly with a payload limit and a flag or language that decides the text
 * encoding. Delivery and log context run against a registry with logged-in sessions, and a
 * diagnostic sink catches what a refused delivery writes.
 */
#include "runtime/command_replies.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/notice.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// Wide enough that no text here reaches it; the who-was test passes 10 instead to go over the
// limit.
constexpr std::size_t kReplyPayloadLimit = 65535;

TEST(CommandReplies, SyntaxNoticeWhenArgumentWordsAreMissing) {
  struct Case {
    std::uint16_t type;
    std::string_view arguments;
    std::optional<std::string> text; // none: no notice at all
  };
  // Words are counted, not characters: type 606 needs two, so "alice" with trailing blanks still
  // lacks one, while extra blanks around "alice moderator" do no harm. Type 205 has no usage text,
  // so even empty arguments give no notice.
  const std::vector<Case> cases{
      {606, "alice", "Proper syntax: >admin level <user> <level>"},
      {606, "alice  ", "Proper syntax: >admin level <user> <level>"},
      {606, "alice moderator", std::nullopt},
      {606, "  alice   moderator ", std::nullopt},
      {422, "", "Proper syntax: >ban <user>"},
      {422, " ", "Proper syntax: >ban <user>"},
      {422, "bob", std::nullopt},
      {610, "", "Proper syntax: >admin kill <jerk> [reason]"},
      {10119, "", "Proper syntax: >showserver <user>"},
      {205, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " '" + std::string(c.arguments) + "'");
    const auto frames = syntax_notice_frames(ProtocolLanguage::English, kReplyPayloadLimit, c.type,
                                             c.arguments, "#main", true);
    if (!c.text) {
      EXPECT_FALSE(frames.has_value());
      continue;
    }
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(decode_frames(*frames),
              std::vector<DecodedFrame>({{403, "#main Server " + *c.text}}));
  }
}

// The empty arguments of type 422 do call for a notice, but the channel name has no form in the
// Japanese code page. The result then holds a value with no frames in it, which differs from the
// nullopt that means the arguments were complete.
TEST(CommandReplies, SyntaxNoticeInAChannelTheCodePageCannotNameIsEmpty) {
  const auto frames = syntax_notice_frames(ProtocolLanguage::Japanese, kReplyPayloadLimit, 422, "",
                                           "#\xF0\x9F\x98\x80", false);
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->empty());
}

TEST(CommandReplies, LogContextNamesTheSessionOrDashes) {
  RegistryHarness harness;
  const SessionHandle alice = harness.login({.name = "Alice", .address = "2001:db8::7"});
  EXPECT_EQ(log_context(harness.reg(), alice), (SessionLogContext{"Alice", "2001:db8::7"}));

  // The handle is kept after its session has ended, so the lookup finds nothing. Both dashes still
  // reach the line below, which keeps its user and ip keys.
  ASSERT_TRUE(harness.reg().end_session(alice, false).has_value());
  EXPECT_EQ(log_context(harness.reg(), alice), (SessionLogContext{"-", "-"}));

  DiagnosticLine line("KESTRUM_TEST");
  add_log_context(line, log_context(harness.reg(), alice));
  EXPECT_EQ(line.text(), "KESTRUM_TEST user=- ip=-");
}

TEST(CommandReplies, OwnFramesGoToTheSessionAsOneMessage) {
  RegistryHarness harness;
  testing::OutboxLogins logins(harness);
  const SessionHandle alice = logins.login({.name = "alice"});
  // An outbox of one byte takes one message and refuses the next while it is queued.
  const SessionHandle tiny = logins.login({.name = "tiny"}, true, 1);
  const protocol::SharedBytes hello = *protocol::encode_error_message("hello", kReplyPayloadLimit);
  const protocol::SharedBytes again = *protocol::encode_error_message("again", kReplyPayloadLimit);
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  // Two frames in one call must arrive as one message of two frames. The empty list must queue
  // nothing, or a second, empty message would show up below.
  deliver_own_frames(harness.reg(), alice, {hello, again});
  deliver_own_frames(harness.reg(), alice, {});
  EXPECT_EQ(logins.messages(alice),
            (std::vector<std::vector<DecodedFrame>>{{{404, "hello"}, {404, "again"}}}));
  EXPECT_TRUE(lines.empty());

  // Nothing reads this outbox between the two calls, so "hello" still fills it when "again" comes.
  // The second message is dropped and leaves one diagnostic line.
  deliver_own_frames(harness.reg(), tiny, {hello});
  deliver_own_frames(harness.reg(), tiny, {again});
  EXPECT_EQ(logins.messages(tiny), (std::vector<std::vector<DecodedFrame>>{{{404, "hello"}}}));
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_LOGIN_STATE_NOTICE_DEGRADED own-notice\n"});

  // A session that is gone: dropped without a line.
  deliver_own_frames(harness.reg(), SessionHandle{test_session_id(77), 1}, {hello});
  EXPECT_EQ(lines.size(), 1U);
}

TEST(CommandReplies, WhoWasReplyFrame) {
  // The size is the largest 64-bit unsigned value; formatted as a signed number it would read -1.
  const auto frame = encode_who_was_reply_frame(kReplyPayloadLimit, "alice", 3, "bob",
                                                18446744073709551615ULL, "hi there", true);
  EXPECT_EQ(decode_frame(frame),
            (DecodedFrame{10121, "alice 3 bob 18446744073709551615 \"hi there\""}));

  // With false as the last argument the names and the text are converted to code page 932, where
  // "あ" becomes the two bytes 82 A0.
  const auto cp932 = encode_who_was_reply_frame(kReplyPayloadLimit, "あ", 0, "b", 1, "い", false);
  EXPECT_EQ(decode_frame(cp932), (DecodedFrame{10121, "\x82\xA0 0 b 1 \"\x82\xA2\""}));

  // Any text the code page cannot hold, or a payload over the limit, gives none.
  EXPECT_FALSE(
      encode_who_was_reply_frame(kReplyPayloadLimit, "a", 0, "b", 0, "\xF0\x9F\x98\x80", false));
  EXPECT_FALSE(
      encode_who_was_reply_frame(kReplyPayloadLimit, "\xF0\x9F\x98\x80", 0, "b", 0, "x", false));
  // The payload would be alice 3 bob 4 "x", which is 17 bytes against a limit of 10.
  EXPECT_FALSE(encode_who_was_reply_frame(10, "alice", 3, "bob", 4, "x", true));
}

} // namespace
} // namespace kestrum::testing
