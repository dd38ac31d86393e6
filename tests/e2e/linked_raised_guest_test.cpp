// Two real linked servers, north (which dials) and south: a guest on north whose level an
// Elite raised, on north itself or from south through the link, or north's page, stays
// the unregistered user he is. The link comes back after south restarts while he is online, and he is
// known across it at his raised level; NickServ then registers him for real; and his
// logout leaves no failed account write behind.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_raised_guest_test {
namespace {

using namespace std::chrono_literals;

// The level of `name`'s present account on `server`, or "none".
std::string account_level(const LinkedServer& server, const std::string& name) {
  return sqlite_query(
      server.database(),
      "SELECT COALESCE((SELECT users.level FROM users JOIN registration_presence ON "
      "registration_presence.user_id = users.id WHERE users.username_key = '" + name +
          "' AND registration_presence.present = 1), 'none')");
}

class RaisedGuestEndToEnd : public NorthSouthLinkedTest {};

TEST_F(RaisedGuestEndToEnd, ARaisedGuestStaysUnregisteredWhileTheLinkComesBackAroundHim) {
  sqlite_exec(north_->database(),
              sealed_registered_account_sql(*north_, "43484945460000000000000000000001", "chief", 4));
  sqlite_exec(south_->database(),
              sealed_registered_account_sql(*south_, "424f5353000000000000000000000002", "boss", 4));
  start(*south_);
  start(*north_);
  ASSERT_TRUE(wait_for_count(*north_, dialled_line(*south_), 1)) << north_->err();
  Client chief(north_->port);
  ASSERT_EQ(login_answer(chief, "chief", "e2e-secret"), 3) << north_->err();

  // Who raises him: an Elite on north, one on south through the link, or north's
  // administration page (its list of online users).
  enum class Raiser : std::uint8_t { North, South, Page };
  struct Case {
    const char* what;
    std::string guest;
    Raiser raiser;
    bool registers; // with NickServ, before he leaves
  };
  const std::vector<Case> cases = {
      {"raised on north, then registered", "gus", Raiser::North, true},
      {"raised from south, left unregistered", "guy", Raiser::South, false},
      {"raised by the page, left unregistered", "gwen", Raiser::Page, false},
  };
  std::size_t links = 1;
  int watchers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string moderator = c.guest + " \"Moderator\" ";
    std::optional<Client> guest(std::in_place, north_->port);
    ASSERT_EQ(login_answer(*guest, c.guest, "guestpw1"), 3) << north_->err();
    std::optional<Client> boss; // online until his change is seen
    if (c.raiser == Raiser::Page) {
      const std::string raised =
          admin_call(listening_port(north_->err()), "POST", "/api/v1/admin/users/online/actions",
                     "", R"({"action":"setLevel","names":[")" + c.guest + R"("],"level":2})");
      EXPECT_NE(http_body(raised).find(R"("result":"ok")"), std::string::npos) << raised;
    } else {
      Client* actor = &chief;
      if (c.raiser == Raiser::South) {
        boss.emplace(south_->port);
        ASSERT_EQ(login_answer(*boss, "boss", "e2e-secret"), 3) << south_->err();
        ASSERT_TRUE(wait_until_online(*boss, c.guest)) << south_->err();
        actor = &*boss;
      }
      actor->send(frame_bytes(606, c.guest + " moderator"));
    }
    ASSERT_TRUE(whois_becomes(chief, c.guest, moderator)) << north_->err();
    boss.reset();
    (void)guest->until_quiet();

    // South restarts while he is online: north dials it again and the link comes back,
    // with him on it at his raised level; a private message crosses each way.
    stop(*south_);
    start(*south_);
    ASSERT_TRUE(wait_for_count(*north_, dialled_line(*south_), ++links)) << north_->err();
    const std::string watcher_nick = "sam" + std::to_string(++watchers);
    Client sam(south_->port);
    ASSERT_EQ(login_answer(sam, watcher_nick, "x"), 3) << south_->err();
    EXPECT_TRUE(whois_becomes(sam, c.guest, moderator)) << north_->err() << south_->err();
    sam.send(frame_bytes(205, c.guest + " are you there?"));
    EXPECT_TRUE(next_frame_where(
        *guest, [&](const Frame& frame) { return frame == Frame{205, watcher_nick + " are you there?"}; },
        10s))
        << north_->err();
    guest->send(frame_bytes(205, watcher_nick + " yes"));
    EXPECT_TRUE(next_frame_where(
        sam, [&](const Frame& frame) { return frame == Frame{205, c.guest + " yes"}; }, 10s))
        << south_->err();
    EXPECT_EQ(account_level(*north_, c.guest), "none");

    std::string password = "guestpw1";
    if (c.registers) {
      // NickServ's register, typed twice, makes his account at his level.
      password = "guestpw2";
      for (int typed = 0; typed < 2; ++typed) {
        guest->send(frame_bytes(205, "NickServ register " + password));
      }
      const std::vector<Frame> answers =
          frames_until_holding_then_quiet(*guest, 205, "Password confirmed.", 20s);
      EXPECT_EQ(count_holding(answers, 205, "Password confirmed."), 1U)
          << testing::PrintToString(answers);
      EXPECT_TRUE(sqlite_answer_becomes(north_->database(),
                                        "SELECT level FROM users WHERE username_key = '" + c.guest + "'",
                                        "2", 20s))
          << north_->err();
      EXPECT_EQ(account_level(*north_, c.guest), "2");
    }

    // He leaves; once north has let the name go he logs in again, registered or not as
    // he left, and north wrote nothing failed about his figures.
    guest.reset();
    ASSERT_TRUE(wait_until_offline(chief, c.guest)) << north_->err();
    Client again(north_->port);
    ASSERT_EQ(login_answer(again, c.guest, password), 3) << north_->err();
    EXPECT_TRUE(whois_becomes(chief, c.guest, c.registers ? moderator : c.guest + " \"User\" "))
        << north_->err();
  }
  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(server->err().find("KESTRUM_SESSION_TRANSFER_TOTALS_DEGRADED"), std::string::npos)
        << server->err();
    EXPECT_EQ(server->err().find("KESTRUM_SERVER_LINK_SYNC_DEGRADED"), std::string::npos)
        << server->err();
    EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
  }
}

} // namespace
} // namespace linked_raised_guest_test
} // namespace kestrum::e2e
