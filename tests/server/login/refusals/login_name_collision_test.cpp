/*
 * Checks the warning sent to the sessions of a user whose nickname someone else tries to log in
 * with. Sessions are logged in through the registry harness, the notification coroutine is run,
 * and the frames queued for each session are then compared.
 */
#include "login/refusals/login_name_collision.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Messages = std::vector<std::vector<DecodedFrame>>;

class NicknameHolderTest : public ::testing::Test {
protected:
  // The body runs after all members exist, so the runtime is wired to a complete registry. The
  // harness has to be declared before logins, which is built from it.
  NicknameHolderTest() { testing::set_up_event_runtime(runtime, harness.registry); }

  void notify(std::string_view holder, std::string_view client, std::string_view address) {
    const IpAddress from = test_address(address);
    testing::run_coro(io, [&] { return notify_nickname_holder(runtime, holder, client, from); });
  }

  boost::asio::io_context io;
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  SessionRuntime runtime;
};

TEST_F(NicknameHolderTest, EveryTerminalIsWarnedInItsOwnWay) {
  // Three terminals of one user: UTF-8, CP932, and one that takes no warning text.
  const SessionHandle utf8 = logins.login({.name = "Ann", .account = test_account(1)}, true);
  const SessionHandle cp932 = logins.login({.name = "ann", .account = test_account(1)}, false);
  const SessionHandle opted_out = logins.login(
      {.name = "ann", .account = test_account(1), .mode_mask = protocol::kUserModeSamenic}, true);
  const SessionHandle bystander = logins.login({.name = "bob"});
  // The holder is looked up without regard to case: ANN reaches Ann and ann, but not bob.
  notify("ANN", "WinMX 3.31", "2001:db8::7");
  const std::string text = "Someone (WinMX 3.31,2001:db8::7) is trying to use your nic";
  EXPECT_EQ(logins.messages(utf8), (Messages{{{404, text}}}));
  EXPECT_EQ(logins.messages(cp932), (Messages{{{404, text}}}));
  // With the Samenic mode bit set, the terminal gets frame 748 with no text in place of the 404
  // warning.
  EXPECT_EQ(logins.messages(opted_out), (Messages{{{748, ""}}}));
  EXPECT_TRUE(logins.messages(bystander).empty());
}

TEST_F(NicknameHolderTest, TextACodePageCannotHoldIsNotSentThere) {
  const SessionHandle utf8 = logins.login({.name = "ann", .account = test_account(1)}, true);
  const SessionHandle cp932 = logins.login({.name = "ann", .account = test_account(1)}, false);
  const std::string client = "client \xF0\x9F\x98\x80"; // an emoji CP932 has no form for
  notify("ann", client, "192.0.2.7");
  EXPECT_EQ(logins.messages(utf8),
            (Messages{{{404, "Someone (" + client + ",192.0.2.7) is trying to use your nic"}}}));
  // Encoding is decided per terminal: the CP932 one is skipped entirely, with no shortened or
  // substituted text, while the UTF-8 one still gets its warning.
  EXPECT_TRUE(logins.messages(cp932).empty());
}

TEST_F(NicknameHolderTest, NobodyToWarn) {
  const SessionHandle bob = logins.login({.name = "bob"});
  notify("ann", "client", "192.0.2.7");
  EXPECT_TRUE(logins.messages(bob).empty());
}

} // namespace
} // namespace kestrum
