/*
 * Checks how transfers touch the points of registered users: the gate that may refuse a download,
 * the move that changes a balance, and the functions that turn settings into a move. The fixture
 * keeps one account in a test database. Settings and balance are changed there by SQL, and the
 * gate and the move reach them through a store that is rebuilt after a settings change. Diagnostic
 * lines pile up in one list for the length of a test, so a check for silence has to come before
 * the step that logs.
 */
#include "delivery/transfers/registered_point_moves.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "points/point_store.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace registered_point_moves {
namespace {

class RegisteredPointMoves : public ::testing::Test {
protected:
  testing::AccountDatabase db;
  boost::asio::io_context io;
  BlockingPool pool{2};
  std::shared_ptr<const DatabasePointStore> store;
  testing::CapturedLines captured;

  void SetUp() override {
    db.add_account(1, "Alice");
    db.add_points(1, 3, "2026-01-01T00:00:00.000Z");
    use_settings();
  }
  // A store over the settings as they are stored now (it keeps them in memory).
  void use_settings() {
    store = std::make_shared<const DatabasePointStore>(db.database(), nullptr);
  }
  void set(std::string_view key, std::string_view value) {
    // json() makes the value a JSON number or boolean instead of a string. Key and value go into
    // the SQL text as they stand, so pass plain words and literals.
    db.exec(fmt::format("UPDATE app_settings SET json_value = json_set(json_value, '$.{}', json('{}')) "
                        "WHERE section = 'points'",
                        key, value));
    use_settings();
  }
  void set_balance(std::int64_t balance) {
    // There is no WHERE clause: this relies on the fixture holding a single point account.
    db.exec(fmt::format("UPDATE point_accounts SET balance = {}", balance));
  }
  std::int64_t balance() { return testing::number(db, "SELECT balance FROM point_accounts"); }

  std::optional<std::int64_t> gate(std::string nick) {
    PointTransferGate gate(store, pool);
    // The lambda refers to the local gate and nick, which stay alive because run_coro returns the
    // finished result.
    return testing::run_coro(io, [&] { return gate.check_download(nick); });
  }
  void move(std::string user, std::int64_t delta, bool active) {
    SessionRuntime runtime;
    runtime.point_store = store;
    testing::run_coro(io, [&] {
      return apply_registered_point_delta(runtime, std::move(user), delta, active);
    });
  }
};

TEST_F(RegisteredPointMoves, TheGateRefusesRegisteredUsersAtTheFloorWithTheCredit) {
  struct Case {
    std::int64_t negative_limit;
    std::int64_t balance;
    std::optional<std::int64_t> refused_with;
  };
  // The floor is the negated limit, and standing on it already refuses: with limit 5, a balance of
  // -4 passes while -5 and -9 are refused. The 7 does not depend on the balance.
  const std::vector<Case> cases = {
      {0, 0, 7}, {0, 1, std::nullopt}, {5, -4, std::nullopt}, {5, -5, 7}, {5, -9, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} balance {}", c.negative_limit, c.balance));
    set("negativeLimit", std::to_string(c.negative_limit));
    set_balance(c.balance);
    EXPECT_EQ(gate("alice"), c.refused_with);
  }
  // Unregistered users and points that are off never refuse, silently.
  EXPECT_EQ(gate("guest"), std::nullopt);
  set("enabled", "false");
  // The last case left limit 5 and balance -9, which was refused a moment ago, so it is the switch
  // alone that lets this through.
  EXPECT_EQ(gate("alice"), std::nullopt);
  EXPECT_TRUE(captured.lines.empty());
  // Unusable settings let the request go on, with a line.
  set("negativeLimit", "-1");
  // Points are still stored as off here, yet the bad limit is reported.
  EXPECT_EQ(gate("alice"), std::nullopt);
  EXPECT_EQ(captured.lines,
            std::vector<std::string>{"KESTRUM_POINTS_DEGRADED error_id=transfer-gate-settings\n"});
}

TEST_F(RegisteredPointMoves, MovesApplyToRegisteredAccountsWithTheFloor) {
  // The account starts with 3, so the full charge would give -7. It is cut to end at 0 rather than
  // refused, and the name matches in any case.
  move("ALICE", -10, true); // a charge stops at the floor
  EXPECT_EQ(balance(), 0);
  move("Alice", 10, false); // inactive: nothing
  EXPECT_EQ(balance(), 0);
  move("Alice", 7, true);
  EXPECT_EQ(balance(), 7);
  move("guest", 7, true); // no account: nothing, silently
  EXPECT_TRUE(captured.lines.empty());

  set("negativeLimit", "-1"); // the floor cannot be read: logged, nothing moves
  move("Alice", -1, true);
  // A move that went through would have left 6.
  EXPECT_EQ(balance(), 7);
  EXPECT_EQ(captured.lines,
            std::vector<std::string>{"KESTRUM_POINTS_DEGRADED error_id=move-apply\n"});
}

TEST(TransferPointMoves, DownloadsCostAndUploadsEarnWhilePointsAreOn) {
  PointSettings settings = default_point_settings();
  EXPECT_EQ(download_point_move(settings).delta, -10);
  EXPECT_TRUE(download_point_move(settings).active);
  EXPECT_EQ(upload_point_move(settings).delta, 10);
  // Negating the smallest 64-bit value would overflow, so the expected delta is the largest one
  // instead.
  settings.transfer_requester_cost = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(download_point_move(settings).delta, std::numeric_limits<std::int64_t>::max());
  settings.transfer_requester_cost = 0;
  // A cost of zero makes the move inactive even while points are on.
  EXPECT_FALSE(download_point_move(settings).active);
  settings.enabled = false;
  EXPECT_FALSE(upload_point_move(settings).active);
}

} // namespace
} // namespace registered_point_moves
} // namespace kestrum
