#include "delivery/messages/hotlist_watchers.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/session_text.hpp"
#include "registry/session_outbox.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

constexpr std::size_t kHotlistNoticeMaxPayload = 2048;

class HotlistWatchersTest : public ::testing::Test, public DeliveryHarness {
protected:
  std::shared_ptr<FakeRemoteDirectory> directory = std::make_shared<FakeRemoteDirectory>();
  UserEgress egress{registry, directory, kHotlistNoticeMaxPayload};

  TestTerminal watcher(const TestLogin& login, std::string_view watched,
                       const TerminalOptions& options = {}) {
    TestTerminal terminal = connect(login, options);
    EXPECT_EQ(reg().hotlist_add(terminal.handle, nick_key(watched), watched, 0),
              HotlistAddOutcome::Added);
    return terminal;
  }
};

// Every terminal whose hotlist holds the name is told, whatever case the list and the
// notice use; the other terminal of a watching user and users who do not watch are not.
// The name is written in each watcher's encoding.
TEST_F(HotlistWatchersTest, NoticesReachEveryWatchingTerminalInItsEncoding) {
  const std::string nick = "\xE3\x83\xAA\xE3\x82\xBF"; // katakana "rita"
  // Two terminals of one registered user; only the first watches.
  TestTerminal first = watcher({.name = "amber", .account = test_account(1)}, nick);
  TestTerminal second = connect({.name = "amber", .account = test_account(1)});
  TestTerminal cp932 = watcher({.name = "kenji"}, nick, {.text_encoding = 0});
  TestTerminal idle = connect({.name = "otto"});
  const auto sjis = protocol::encode_session_text_strict(false, nick);
  ASSERT_TRUE(sjis.has_value());

  EgressHotlistContext context(egress);
  context.notify_hotlist_watchers(nick, true, 7);
  EXPECT_EQ(first.take_frames(), (std::vector<DecodedFrame>{{209, nick + " 7"}}));
  EXPECT_EQ(cp932.take_frames(), (std::vector<DecodedFrame>{{209, *sjis + " 7"}}));
  EXPECT_TRUE(second.take_frames().empty());
  EXPECT_TRUE(idle.take_frames().empty());

  TestTerminal plain = watcher({.name = "vera"}, "Rita");
  context.notify_hotlist_watchers("RITA", false, 0);
  EXPECT_EQ(plain.take_frames(), (std::vector<DecodedFrame>{{210, "RITA"}}));
  EXPECT_EQ(first.take_frames(), (std::vector<DecodedFrame>{}));
}

// Which watchers the flags leave out, by watcher level and kind of notice.
TEST_F(HotlistWatchersTest, FlagsLeaveOutWatchersByLevel) {
  struct Case {
    bool signed_on;
    HotlistNoticeFlags flags;
    bool user_told;
    bool moderator_told;
  };
  const Case cases[] = {
      {true, {}, true, true},
      {false, {}, true, true},
      {false, {.cloaked = true}, false, true},
      {true, {.cloaked = true}, true, true},
      {false, {.exclude_privileged = true}, true, false},
      {true, {.exclude_privileged = true}, true, false},
  };
  TestTerminal user = watcher({.name = "amber"}, "rita");
  TestTerminal moderator = watcher({.name = "mona", .level = UserLevel::Moderator}, "rita");
  TestTerminal admin = watcher({.name = "adam", .level = UserLevel::Admin}, "rita");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.signed_on << c.flags.cloaked << c.flags.exclude_privileged);
    notify_hotlist_watchers(egress, "rita", c.signed_on, 2, c.flags);
    EXPECT_EQ(user.take_frames().size(), c.user_told ? 1U : 0U);
    EXPECT_EQ(moderator.take_frames().size(), c.moderator_told ? 1U : 0U);
    EXPECT_EQ(admin.take_frames().size(), c.moderator_told ? 1U : 0U);
  }
  EgressHotlistContext context(egress);
  context.notify_hotlist_watchers_except("rita", true, 2, {.exclude_privileged = true});
  EXPECT_EQ(user.take_frames(), (std::vector<DecodedFrame>{{209, "rita 2"}}));
  EXPECT_TRUE(moderator.take_frames().empty());
}

// A watcher that cannot be served writes its line and the next one is still told; a
// refused delivery ends that watcher's session as any refused delivery does.
TEST_F(HotlistWatchersTest, AWatcherThatCannotBeServedDoesNotStopTheOthers) {
  const std::string nick = "rita\xF0\x9F\x98\x80"; // an emoji CP932 cannot hold
  TestTerminal cp932 = watcher({.name = "kenji"}, nick, {.text_encoding = 0});
  TestTerminal full = watcher({.name = "fred"}, nick, {.byte_limit = 1});
  // An empty outbox admits any one item: a first one makes it refuse the notice.
  ASSERT_EQ(try_send_within_byte_budget(full.sender, OutboxMessage{}).status, OutboxSendStatus::Sent);
  TestTerminal gone = watcher({.name = "gina"}, nick);
  TestTerminal last = watcher({.name = "zoe"}, nick);
  ASSERT_TRUE(reg().end_session(gone.handle, false).has_value());

  testing::CapturedLines captured;
  notify_hotlist_watchers(egress, nick, true, 0);
  EXPECT_EQ(last.take_frames(), (std::vector<DecodedFrame>{{209, nick + " 0"}}));
  EXPECT_TRUE(cp932.take_frames().empty());
  EXPECT_TRUE(full.take_frames().empty());
  EXPECT_TRUE(close_raised(full));
  std::vector<std::string> lines = captured.lines; // in watcher order, which is the registry's
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"KESTRUM_HOTLIST_DEGRADED delivery\n",
                                             "KESTRUM_HOTLIST_DEGRADED recipient-encoding\n"}));
}

} // namespace
} // namespace kestrum
