// Wallops and announcements relayed from a linked server, delivered to local terminals
// of both encodings.

#include "delivery/broadcasts/linked_broadcasts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using LinkedMessages = std::vector<std::vector<DecodedFrame>>;

// Three local sessions, one of them reading CP932, stand ready to receive what relay feeds in as a
// frame from a link. The fixture is built anew for each test, so outboxes and lines start empty.
class LinkedBroadcastTest : public ::testing::Test {
protected:
  LinkedBroadcastTest() {
    testing::set_up_event_runtime(runtime, harness.registry,
                                  {.max_payload = 65535, .server_name = "nap.example"});
    moderator = logins.login({.name = "mod", .level = UserLevel::Moderator});
    cp932_admin = logins.login({.name = "sjis", .level = UserLevel::Admin}, false);
    user = logins.login({.name = "user", .level = UserLevel::User});
  }

  // link_utf8 is the encoding of the link that sent the payload, independent of the encoding each
  // recipient reads.
  bool relay(std::uint16_t type, std::string payload, bool link_utf8 = true) {
    return linked_privileged_command(
        runtime, protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))}, link_utf8);
  }

  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  SessionRuntime runtime;
  SessionHandle moderator;
  SessionHandle cp932_admin;
  SessionHandle user;
  std::vector<std::string> lines;
  // Declared after lines, so it is destroyed first and never writes into a dead vector. Lines are
  // kept with their newline, which the expectations therefore include.
  ScopedDiagnosticSink capture{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(LinkedBroadcastTest, WallopsReachOperatorsAndAnnouncementsEveryoneInTheirEncoding) {
  EXPECT_TRUE(relay(627, "bob hello there"));
  EXPECT_EQ(logins.messages(moderator), (LinkedMessages{{{627, "bob hello there"}}}));
  EXPECT_EQ(logins.messages(cp932_admin), (LinkedMessages{{{627, "bob hello there"}}}));
  EXPECT_TRUE(logins.messages(user).empty());

  EXPECT_TRUE(relay(628, "bob \xE3\x81\x82")); // HIRAGANA A: both encodings hold it
  EXPECT_EQ(logins.messages(user), (LinkedMessages{{{628, "bob \xE3\x81\x82"}}}));
  // The same character takes three bytes in UTF-8 and two in CP932, so the payload is encoded
  // again for this session.
  EXPECT_EQ(logins.messages(cp932_admin), (LinkedMessages{{{628, "bob \x82\xA0"}}}));
  EXPECT_TRUE(lines.empty());
}

// Three ways a delivery falls short: a character the recipient's encoding lacks, a text over the
// limit, and a sender's name that alone exceeds it. The command still returns true in each,
// because the payload itself was a valid line.
TEST_F(LinkedBroadcastTest, ARecipientThatCannotTakeTheLineIsSkippedWithOneLine) {
  EXPECT_TRUE(relay(628, "bob \xF0\x9F\x98\x80")); // an emoji CP932 lacks
  EXPECT_EQ(logins.messages(user), (LinkedMessages{{{628, "bob \xF0\x9F\x98\x80"}}}));
  EXPECT_EQ(logins.messages(moderator), (LinkedMessages{{{628, "bob \xF0\x9F\x98\x80"}}}));
  EXPECT_TRUE(logins.messages(cp932_admin).empty());
  EXPECT_EQ(lines, std::vector<std::string>{"OPENNAP_LINKED_PRIVILEGED_COMMAND_DEGRADED "
                                            "error_id=text-encoding message_type=628\n"});
  lines.clear();

  // Five two-byte letters would make 4 + 10 = 14 bytes; the fifth is dropped whole, which gives
  // exactly 12.
  runtime.max_payload = 12; // "bob " and four two-byte letters
  EXPECT_TRUE(relay(627, "bob \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
  EXPECT_EQ(logins.messages(moderator),
            (LinkedMessages{{{627, "bob \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}}));
  (void)logins.messages(cp932_admin);
  // What the CP932 admin got from that text is left unchecked, so its outbox and the lines are
  // emptied before the next step counts them.
  lines.clear();

  EXPECT_TRUE(relay(627, "a-sender-over-twelve-bytes hi"));
  EXPECT_TRUE(logins.messages(moderator).empty());
  // One line for each of the two operators. The name is never shortened: at 26 bytes it leaves no
  // room for text, so nothing is sent.
  EXPECT_EQ(lines.size(), 2U);
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "OPENNAP_LINKED_PRIVILEGED_COMMAND_DEGRADED error_id=payload-too-large "
                    "message_type=627\n");
  }
}

// False means that the payload or its type was not accepted, so no recipient was tried.
TEST_F(LinkedBroadcastTest, WhatIsNotALineDeliversNothing) {
  EXPECT_FALSE(relay(627, "nospace"));
  EXPECT_FALSE(relay(627, "bob \xFF", true));
  // There is one line for two refusals: a payload without a space is turned down silently, while
  // bytes that do not decode are reported.
  EXPECT_EQ(lines, std::vector<std::string>{"OPENNAP_LINKED_PRIVILEGED_COMMAND_DEGRADED "
                                            "error_id=text-decoding message_type=627\n"});
  // The payload is well formed, but type 652 is not one this command handles.
  EXPECT_FALSE(relay(652, "bob 1"));
  EXPECT_TRUE(logins.messages(moderator).empty());
  // A CP932 link's payload is read in CP932.
  EXPECT_TRUE(relay(628, "bob \x82\xA0", false));
  EXPECT_EQ(logins.messages(user), (LinkedMessages{{{628, "bob \xE3\x81\x82"}}}));
}

} // namespace
} // namespace kestrum
