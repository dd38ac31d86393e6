// Kicks, operator notices and the points of state updates from a link's peer.

#include "links/inbound/user_order_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/inbound/user_state_messages.hpp"
#include "server/links/inbound/inbound_handler_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

// Every test starts from one remote user, Alice on handle 20, and sends orders that name handle 20
// as their origin. Results are read from the verdict, from Alice's directory entry and from the
// captured log lines, so a test must look at the entry as well as the verdict to tell a refusal
// from an order that was carried out.
class UserOrderMessagesTest : public InboundHandlerFixture {
protected:
  void SetUp() override {
    // Alice is on far, behind north.
    ASSERT_EQ(deliver_user_state(user_state_frame({.handle = 20}), nullptr, true, 20),
              InboundVerdict::Forward);
  }

  // The payload goes in as a broadcast from handle 20. The lambda captures the locals by
  // reference, which holds because run_coro returns the verdict only after the coroutine has
  // finished with them.
  InboundVerdict kick(const std::string& payload, bool synced = true) {
    InboundLinkContext link = context();
    InboundLinkMessage message{inbound_frame(8014, payload), true, 20};
    return run_coro(io, [&]() -> boost::asio::awaitable<InboundVerdict> {
      co_return co_await handle_remote_kick(std::move(link), synced, std::move(message));
    });
  }

  void update_points(LinkDialect dialect, const std::string& payload, bool via_broadcast,
                     bool synced = true) {
    InboundLinkContext link = context(dialect);
    InboundLinkMessage message{inbound_frame(8017, payload), via_broadcast, 20};
    run_coro(io, [&]() -> boost::asio::awaitable<void> {
      co_await apply_user_state_points(std::move(link), synced, std::move(message));
    });
  }

  // A missing entry gives -1, so it can't be mistaken for an entry whose balance is still 0.
  std::int64_t alice_balance() const {
    const auto entry = directory->lookup_terminal_user("Alice", 20);
    return entry ? entry->points_balance : -1;
  }
};

TEST_F(UserOrderMessagesTest, AKickAppliesAfterTheSyncToOneReadableNick) {
  EXPECT_EQ(kick("Alice", false), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8014-before-sync"), 1U);
  EXPECT_EQ(kick("Alice again"), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8014-unreadable"), 1U);
  // Neither the early kick nor the two-word payload may have removed her; without this check the
  // lookup after the valid kick would prove nothing.
  EXPECT_TRUE(directory->lookup_terminal_user("Alice", 20).has_value());

  EXPECT_EQ(kick("Alice"), InboundVerdict::Forward);
  EXPECT_FALSE(directory->lookup_terminal_user("Alice", 20).has_value());
  EXPECT_EQ(lines_with("8014-not-applied"), 0U);
}

TEST_F(UserOrderMessagesTest, AKickTheSinkCannotCarryOutIsNotPassedOn) {
  // The replacement has to be in place before kick() runs. With this desk the same payload that
  // succeeds in the test above ends in Drop and one not-applied line.
  desk = std::make_shared<LinkAdmissionDesk>(make_runtime(runtime_test_identity()),
                                             LinkRetirementHooks{});
  EXPECT_EQ(kick("Alice"), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8014-not-applied"), 1U);
}

TEST_F(UserOrderMessagesTest, AnOperatorNoticeIsPassedOnWhateverTheNoticeStepFound) {
  const InboundLinkContext link = context();
  EXPECT_EQ(handle_operator_notice(link, {inbound_frame(8015, "404 03 leading zero"), false, 11}),
            InboundVerdict::Forward);
  EXPECT_EQ(handle_operator_notice(link, {inbound_frame(8015, "404 3 hello"), true, 20}),
            InboundVerdict::Forward);
  EXPECT_TRUE(lines.empty());
}

TEST_F(UserOrderMessagesTest, StateUpdatePointsApplyFromOddDialectsEnvelopedAfterTheSync) {
  struct Case {
    const char* what;
    LinkDialect dialect;
    const char* payload;
    bool via_broadcast;
    bool synced;
    // The rows share one entry and build on each other: 77 stays through the second row, the third
    // sets 88, and the later rows must leave 88 standing. Their payloads carry other numbers, so
    // an update applied by mistake would show. 2147483648 is one more than a signed 32-bit integer
    // holds.
    std::int64_t balance; // Alice's afterwards
  };
  // Alice's entry starts without points; the delta of a Kestrum peer goes only to a
  // user local here, so it leaves the remote balance alone.
  const Case cases[] = {
      {"Vantrel, eleven fields", LinkDialect::Vantrel, "Alice 0 0 0 0 0 0 0 0 77 5", true, true,
       77},
      {"Kestrum with a delta", LinkDialect::Kestrum, "Alice 0 0 0 0 0 0 0 0 88 +5", true, true, 77},
      {"Kestrum without", LinkDialect::Kestrum, "Alice 0 0 0 0 0 0 0 0 88", true, true, 88},
      {"an even dialect", LinkDialect::RozuzUdo23, "Alice 0 0 0 0 0 0 0 0 99", true, true, 88},
      {"direct", LinkDialect::Kestrum, "Alice 0 0 0 0 0 0 0 0 99", false, true, 88},
      {"before the sync", LinkDialect::Kestrum, "Alice 0 0 0 0 0 0 0 0 99", true, false, 88},
      {"points past 32 bits", LinkDialect::Kestrum, "Alice 0 0 0 0 0 0 0 0 2147483648", true, true,
       88},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    update_points(c.dialect, c.payload, c.via_broadcast, c.synced);
    EXPECT_EQ(alice_balance(), c.balance);
  }
  EXPECT_TRUE(lines.empty()) << "nothing is logged for an update that does not apply";
}

} // namespace
} // namespace kestrum::testing
