#include "accounts/login_rate_block_list.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = LoginRateBlockList::Clock;

const Clock::time_point kStart = Clock::time_point(1000h);

TEST(LoginRateBlockList, AddressForms) {
  struct Case {
    const char* listed;
    const char* asked;
    bool blocked;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
      // Only the mapped form is the IPv4 address; these are other IPv6 addresses.
      {"10.0.0.1", "::10.0.0.1", false},
      {"10.0.0.1", "64:ff9b::10.0.0.1", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"0.0.0.0", "::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listed) + " / " + c.asked);
    LoginRateBlockList list(kStart);
    list.insert(test_address(c.listed), kStart);
    EXPECT_EQ(is_login_rate_blocked(list, test_address(c.asked), true, kStart + 1s), c.blocked);
  }
}

TEST(LoginRateBlockList, DisabledCheckAnswersNo) {
  LoginRateBlockList list(kStart);
  list.insert(test_address("10.0.0.1"), kStart);
  EXPECT_FALSE(is_login_rate_blocked(list, test_address("10.0.0.1"), false, kStart + 1s));
  EXPECT_TRUE(is_login_rate_blocked(list, test_address("10.0.0.1"), true, kStart + 1s));
}

TEST(LoginRateBlockList, OneMinuteWindows) {
  struct Case {
    const char* name;
    Clock::duration inserted_at; // after kStart
    Clock::duration asked_at;    // after kStart
    bool blocked;
  };
  const Case cases[] = {
      {"same window", 0s, 59s, true},
      {"last instant of the window", 0s, 59'999ms, true},
      {"a minute later the list is empty", 0s, 60s, false},
      {"61 seconds later", 0s, 61s, false},
      {"many minutes later", 0s, 3h + 5s, false},
      // The window moved to 60 s by whole minutes, not to the insertion at 61 s.
      {"inserted in the second window", 61s, 119s, true},
      {"second window ends at 120 s", 61s, 120s, false},
      {"inserted late in a later window", 10min + 59s, 11min + 1s, false},
      {"a clock reading before the start", 0s, -5s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginRateBlockList list(kStart);
    list.insert(test_address("10.0.0.1"), kStart + c.inserted_at);
    EXPECT_EQ(is_login_rate_blocked(list, test_address("10.0.0.1"), true, kStart + c.asked_at),
              c.blocked);
  }
}

// The reconnect window's read copies the addresses of the current window and empties a
// window that is a minute old, moving its start on by whole minutes.
TEST(LoginRateBlockList, RecentAddressesResetAfterAMinute) {
  LoginRateBlockList list(kStart);
  list.insert(test_address("10.0.0.1"), kStart + 5s);
  list.insert(test_address("::ffff:10.0.0.2"), kStart + 6s);
  list.insert(test_address("10.0.0.1"), kStart + 7s);
  EXPECT_EQ(list.recent_addresses(kStart + 59s),
            (std::vector<IpAddress>{test_address("10.0.0.1"), test_address("10.0.0.2")}));
  EXPECT_EQ(list.recent_addresses(kStart + 59s).size(), 2U) << "a read does not empty the window";
  EXPECT_TRUE(list.recent_addresses(kStart + 60s).empty());
  list.insert(test_address("10.0.0.3"), kStart + 61s);
  EXPECT_EQ(list.recent_addresses(kStart + 119s), (std::vector<IpAddress>{test_address("10.0.0.3")}));
  EXPECT_TRUE(list.recent_addresses(kStart + 120s).empty());
}

} // namespace
} // namespace kestrum
