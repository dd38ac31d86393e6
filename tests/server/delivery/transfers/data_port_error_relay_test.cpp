// The data-port error report: each terminal of the named user hears of it in its own
// encoding, here or behind a link, else the guild or the requester's not-online reply.

#include "delivery/transfers/data_port_error_relay.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/egress/user_egress.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// A test steers the relay through `directory` and `guild`, and reads the outcome from the
// terminals, from `link` and from the replies that come back.
class DataPortErrorRelayTest : public ::testing::Test, public DeliveryEventsHarness {
protected:
  // `link`, `guild` and `requester` are declared below, yet they are already built when this body
  // runs, because member initialisers come first. So the requester connects before the runtime has
  // its egress.
  DataPortErrorRelayTest() {
    runtime.egress = std::make_shared<UserEgress>(registry, directory, 2048);
    runtime.egress->install_link_egress(link);
    runtime.guild_lookups = guild;
  }

  // An empty optional means the relay gave no answer; an empty list is an answer without frames.
  // The tests rely on that difference, so the two must not be merged here. Only the handle of
  // `from` is used, which lets a test report for a session that has ended.
  std::optional<Frames> report(const TestTerminal& from, std::string target,
                               std::optional<std::string> rest = std::nullopt) {
    DataPortErrorRequest request{from.handle, std::move(target), std::move(rest), true};
    auto replies = testing::run_coro(io, [&] { return relay_data_port_error(runtime, request); });
    if (!replies) {
      return std::nullopt;
    }
    return testing::decode_frames(*replies);
  }

  std::shared_ptr<RecordingLinkEgress> link = std::make_shared<RecordingLinkEgress>();
  std::shared_ptr<FakeGuildLookups> guild = std::make_shared<FakeGuildLookups>();
  // "日本" in UTF-8; CP932 holds it too.
  TestTerminal requester = connect({.name = "\xE6\x97\xA5\xE6\x9C\xAC"});
};

// Both terminals share one account, which lets them hold the nick together. The 626 carries the
// requester's nick, a space and the rest of the report; only the bytes of the nick differ, E6 97
// A5 E6 9C AC for the first and 93 FA 96 7B for the second.
TEST_F(DataPortErrorRelayTest, EveryTerminalHearsItInItsOwnEncoding) {
  const AccountRef account = test_account(4);
  const TestTerminal wide = connect({.name = "bob", .account = account});
  const TestTerminal narrow = connect({.name = "bob", .account = account}, {.text_encoding = 0});
  EXPECT_EQ(report(requester, "bob", "6699 x"), Frames{});
  EXPECT_EQ(wide.take_frames(), (Frames{{626, "\xE6\x97\xA5\xE6\x9C\xAC 6699 x"}}));
  EXPECT_EQ(narrow.take_frames(), (Frames{{626, "\x93\xFA\x96\x7B 6699 x"}}));
}

// The user's entry and the route must agree on slot 7 and link 70. Without a rest the payload is
// the bare nick, with no space after it.
TEST_F(DataPortErrorRelayTest, AUserBehindALinkIsToldOverItsLink) {
  directory->add(remote_entry("carol", 70, 7));
  directory->routes[7] = link_route(7, 70, kLinkRouteUtf8);
  EXPECT_EQ(report(requester, "carol"), Frames{});
  ASSERT_EQ(link->sent.size(), 1U);
  EXPECT_EQ(link->sent[0].type, 626);
  EXPECT_EQ(link->sent[0].payload, "\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST_F(DataPortErrorRelayTest, AnUnreachableTargetIsTheGuildsOrTheRequestersMatter) {
  guild->relayed = {"gwen"};
  struct Case {
    std::string target;
    std::optional<std::size_t> replies; // none: no answer at all
  };
  // "SeRvEr" ends without a reply in any mix of cases, and "gwen" is taken by the guild. The name
  // of 3000 bytes cannot fit whole into a 404 held to 2048 bytes, so only its first six characters
  // are looked for.
  const Case cases[] = {
      {"nobody", 1},
      {"SeRvEr", 0},
      {"gwen", 0},
      {std::string(3000, 'n'), 1},
  };
  for (const Case& c : cases) {
    const std::optional<Frames> answered = report(requester, c.target);
    ASSERT_TRUE(answered.has_value()) << c.target.substr(0, 10);
    EXPECT_EQ(answered->size(), *c.replies) << c.target.substr(0, 10);
    if (!answered->empty()) {
      EXPECT_EQ((*answered)[0].type, 404);
      EXPECT_LE((*answered)[0].payload.size(), 2048U);
      EXPECT_NE((*answered)[0].payload.find(c.target.substr(0, 6)), std::string::npos);
    }
  }
  // One entry for four reports: neither the absent names nor "SeRvEr" leave a relayed message
  // behind.
  EXPECT_EQ(guild->messages, std::vector<std::string>{"626 \xE6\x97\xA5\xE6\x9C\xAC>gwen"});
}

TEST_F(DataPortErrorRelayTest, ANickNoTerminalCanReadGetsNothingAndAGoneRequesterNothingAtAll) {
  const TestTerminal narrow = connect({.name = "dan"}, {.text_encoding = 0});
  // U+00E9 has no CP932 form.
  const TestTerminal accented = connect({.name = "\xC3\xA9mile"});
  EXPECT_EQ(report(accented, "dan"), std::nullopt);
  EXPECT_TRUE(narrow.take_frames().empty());

  // This requester's nick does have a CP932 form, so the silence that follows comes from the ended
  // session and not from the encoding.
  ASSERT_TRUE(reg().end_session(requester.handle, false).has_value());
  EXPECT_EQ(report(requester, "dan"), std::nullopt);
  EXPECT_TRUE(narrow.take_frames().empty());
}

} // namespace
} // namespace kestrum
