// The linked network as an operator's live figures show it: with north linked to south,
// north's realtime metrics count south among the network's servers, with the users south
// reports of itself, and add them to the network's totals.
//
// The servers sample every two seconds here, so fresh figures come within seconds.

#include <chrono>
#include <cstdint>
#include <string>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_network_figures {
namespace {

using namespace std::chrono_literals;

// The last "linkedNetwork" object of the metrics that arrived so far (its text up to the
// end of its share list); empty when none arrived.
std::string last_linked_network(const std::string& received) {
  const std::size_t at = received.rfind("\"linkedNetwork\":{");
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t end = received.find("]}", at);
  return end == std::string::npos ? std::string() : received.substr(at, end + 2 - at);
}

// The number after `"key":` in `text`; -1 when absent or not a number.
long long number_after(const std::string& text, const std::string& key) {
  const std::string digits = between(text, "\"" + key + "\":", ',');
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoll(digits);
}

std::string metrics_request(unsigned short admin_port) {
  return "GET /api/v1/realtime/metrics HTTP/1.1\r\nHost: 127.0.0.1:" +
         std::to_string(admin_port) + "\r\n\r\n";
}

class LinkedNetworkFiguresEndToEnd : public NorthSouthLinkedTest {
protected:
  void SetUp() override {
    NorthSouthLinkedTest::SetUp();
    ::setenv("KESTRUM_METRIC_SAMPLE_SECONDS", "2", 1);
  }
  void TearDown() override {
    ::unsetenv("KESTRUM_METRIC_SAMPLE_SECONDS");
    NorthSouthLinkedTest::TearDown();
  }
};

TEST_F(LinkedNetworkFiguresEndToEnd, NorthsRealtimeFiguresCountSouthAndItsUsers) {
  start(*south_);
  Client bob(south_->port);
  log_in(bob, "bob", *south_);
  Client carol(south_->port);
  log_in(carol, "carol", *south_);
  start(*north_);
  ASSERT_TRUE(wait_for_count(*north_, dialled_line(*south_), 1)) << north_->err();

  // What south counts of itself, as its own figures show it.
  const unsigned short south_admin = listening_port(south_->err());
  ASSERT_NE(south_admin, 0) << south_->err();
  HttpStream south_metrics(south_admin, metrics_request(south_admin));
  ASSERT_TRUE(south_metrics.read_until(R"({"name":"south.example","users":)", 20s))
      << south_metrics.received();
  const std::string south_own = last_linked_network(south_metrics.received());
  const std::string south_users =
      between(south_own, R"({"name":"south.example","users":)", ',');
  ASSERT_FALSE(south_users.empty()) << south_own;
  // bob, carol and south's console, as south's statistics reply counts them.
  ASSERT_EQ(south_users, "3") << south_own;

  // North lists south among the network's servers with those users, and adds them.
  const unsigned short north_admin = listening_port(north_->err());
  ASSERT_NE(north_admin, 0) << north_->err();
  HttpStream north_metrics(north_admin, metrics_request(north_admin));
  const std::string south_share =
      R"({"name":"south.example","users":)" + south_users + R"(,"local":false})";
  ASSERT_TRUE(north_metrics.read_until(south_share, 30s)) << north_metrics.received();
  const std::string network = last_linked_network(north_metrics.received());
  EXPECT_EQ(number_after(network, "servers"), 2) << network;
  const std::string north_users = between(network, R"({"name":"north.example","users":)", ',');
  ASSERT_EQ(north_users, "1") << network; // north's console
  EXPECT_EQ(number_after(network, "users"), std::stoll(north_users) + std::stoll(south_users))
      << network;
}

} // namespace
} // namespace linked_network_figures
} // namespace kestrum::e2e
