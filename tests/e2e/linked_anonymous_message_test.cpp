// An Elite's server-signed private message (8121) to a user of the linked server, against
// two real servers: the user is told it as a message from "Server", and the sending
// server goes on answering.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class LinkedAnonymousMessageEndToEnd : public NorthSouthLinkedTest {};

TEST_F(LinkedAnonymousMessageEndToEnd, AnElitesMessageReachesAUserBehindTheLink) {
  sqlite_exec(north_->database(), sealed_registered_account_sql(
                                      *north_, "A1000000000000000000000000000001", "chief", 4));
  start(*south_);
  Client bob(south_->port);
  log_in(bob, "bob", *south_);
  start(*north_);
  ASSERT_TRUE(wait_for_count(*north_, dialled_line(*south_), 1)) << north_->err();
  Client chief(north_->port);
  ASSERT_EQ(login_answer(chief, "chief", "e2e-secret"), 3) << north_->err();
  ASSERT_TRUE(wait_until_online(chief, "bob")) << north_->err();
  (void)bob.until_quiet(); // who asked about bob

  chief.send(frame_bytes(8121, "bob the server speaks"));
  const auto message = [](const Frame& frame) { return frame.type == 205; };
  EXPECT_EQ(next_frame_where(bob, message, 10s), (Frame{205, "Server the server speaks"}))
      << north_->err();
  chief.send(frame_bytes(205, "nobody x"));
  EXPECT_EQ(chief.frames(1, 10s), (std::vector<Frame>{{404, "user nobody is not online"}}))
      << north_->err();
}

} // namespace
} // namespace kestrum::e2e
