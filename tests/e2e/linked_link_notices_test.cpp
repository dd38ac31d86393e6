// An operator on a real server dials its stored peer (a real server too) and reads the
// link notices: "Linked to" comes for a link that came up, and a link whose initial sync
// cannot be sent is told as a link that failed, with the reason, never as linked.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_link_notices_test {
namespace {

using namespace std::chrono_literals;

class LinkNoticesEndToEnd : public LinkedServersTest {};

TEST_F(LinkNoticesEndToEnd, OperatorsAreToldLinkedOnlyForALinkThatCameUp) {
  struct Case {
    const char* what;
    // The operator's account taken from north's database under his live session: north
    // cannot tell the peer of the registered user he is, and its sync fails.
    bool account_lost;
    std::string told;
    std::string never;
  };
  const std::vector<Case> cases = {
      {"a sync that goes out", false, "Linked to south.example.", "Cannot link to south.example"},
      {"a sync that cannot be built", true,
       "Cannot link to south.example - initial sync failed (online-account-unsynchronizable).",
       "Linked to south.example."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkedServer& north = add_server("north.example", "NorthConsole");
    LinkedServer& south = add_server("south.example", "SouthConsole");
    LinkRow row;
    row.auto_reconnect = false; // dialled only when the operator asks
    link(north, south, row);
    sqlite_exec(north.database(),
                sealed_registered_account_sql(north, "424f5353000000000000000000000001", "boss", 4));
    start(south);
    start(north);
    Client boss(north.port);
    ASSERT_EQ(login_answer(boss, "boss", "e2e-secret"), 3) << north.err();
    (void)boss.until_quiet();
    if (c.account_lost) {
      sqlite_exec(north.database(), "UPDATE registration_presence SET present = 0 WHERE user_id = "
                                    "X'424f5353000000000000000000000001';");
    }

    boss.send(frame_bytes(10100, "south.example:" + std::to_string(south.port)));
    const std::vector<Frame> got = frames_until_holding_then_quiet(boss, 404, c.told, 30s);
    EXPECT_EQ(count_holding(got, 404, c.told), 1U)
        << testing::PrintToString(got) << north.err() << south.err();
    EXPECT_EQ(count_holding(got, 404, c.never), 0U) << testing::PrintToString(got);
    stop(north);
    stop(south);
  }
}

} // namespace
} // namespace linked_link_notices_test
} // namespace kestrum::e2e
