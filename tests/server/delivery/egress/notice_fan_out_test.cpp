/*
 * Exercises the sending of one notice to a list of terminals. The snapshots of the logged-in
 * sessions go into the fan-out, which builds at most one frame per text encoding and queues it to
 * the terminals using that encoding. A terminal whose outbox refuses the notice is counted and
 * told to close while the call still succeeds; a notice over the payload maximum makes the call
 * return nothing.
 */
#include "delivery/egress/notice_fan_out.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/support/outbox_logins.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

TEST(NoticeFanOut, OneFramePerEncodingWhateverTheNumberOfTerminals) {
  struct Case {
    int cp932;
    int utf8;
    std::uint64_t frames_built;
  };
  // Five terminals in two encodings need two frames, and no terminals need none.
  for (const Case& c : std::vector<Case>{{3, 2, 2}, {0, 2, 1}, {3, 0, 1}, {0, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.cp932 << " CP932, " << c.utf8 << " UTF-8");
    RegistryHarness harness;
    testing::OutboxLogins logins(harness);
    std::vector<SessionHandle> handles;
    for (int i = 0; i < c.cp932 + c.utf8; ++i) {
      // The first `cp932` logins use CP932 and the rest UTF-8, so the index alone tells what text
      // to expect below.
      handles.push_back(logins.login({.name = "user" + std::to_string(i)}, i >= c.cp932));
    }
    const std::vector<SessionRecipient> terminals = harness.reg().client_session_snapshots();
    const auto counts = fan_out_notice(terminals, "caf\xc3\xa9", 2048);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->frames_built, c.frames_built);
    EXPECT_EQ(counts->attempted, handles.size());
    EXPECT_EQ(counts->queued, handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) {
      // CP932 has no form of the accented letter: '?' in its place.
      const std::string text = static_cast<int>(i) >= c.cp932 ? "caf\xc3\xa9" : "caf?";
      EXPECT_EQ(logins.messages(handles[i]),
                (std::vector<std::vector<DecodedFrame>>{{{404, text}}}));
    }
  }
}

TEST(NoticeFanOut, AFrameThatDoesNotFitEndsTheCallAndARefusalClosesTheTerminal) {
  RegistryHarness harness;
  testing::OutboxLogins logins(harness);
  logins.login({.name = "ann"});
  // 100 bytes against a maximum of 50.
  EXPECT_FALSE(fan_out_notice(harness.reg().client_session_snapshots(), std::string(100, 'x'), 50)
                   .has_value());

  RegistryHarness small;
  testing::OutboxLogins tight(small);
  // The outbox is small enough to be full after one notice. Nothing is read from it, so the second
  // is refused.
  const SessionHandle bob = tight.login({.name = "bob"}, true, 80);
  std::vector<SessionRecipient> terminals = small.reg().client_session_snapshots();
  ASSERT_TRUE(fan_out_notice(terminals, "first", 2048).has_value());
  const auto refused = fan_out_notice(terminals, "second", 2048);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->full, 1u);
  EXPECT_TRUE(small.controls.at(bob).is_raised());
}

} // namespace
} // namespace kestrum
