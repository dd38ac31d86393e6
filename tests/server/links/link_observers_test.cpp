#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "links/link_consent_observer.hpp"
#include "links/point_balance_observer.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

class RecordingPresenceDirectory final : public UserDirectory {
public:
  UserPresence presence;
  mutable std::vector<std::string> asked;
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view nick) const override {
    asked.emplace_back(nick);
    return presence;
  }
};

template <class T>
std::vector<T> drain(RelayReceiver<T>& receiver) {
  std::vector<T> items;
  while (auto item = receiver.try_pop()) {
    items.push_back(std::move(*item));
  }
  return items;
}

TEST(PointBalanceObserver, QueuesChangesInOrderAndDropsThemOnceTheRelayEnded) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_relay_queue<PointRelayEvent>(io.get_executor());
  QueuedPointBalanceObserver observer(sender, std::make_shared<RecordingPresenceDirectory>());
  AccountId id{};
  id[15] = 9;

  observer.notify_balance_changed("Alice");
  observer.notify_delta(id, "Bob", -5, 95);
  observer.notify_balance_changed("alice");
  EXPECT_EQ(drain(receiver), (std::vector<PointRelayEvent>{PointBalanceChanged{"Alice"},
                                                           PointBalanceDelta{"Bob", id, -5, 95},
                                                           PointBalanceChanged{"alice"}}));

  receiver.close();
  observer.notify_balance_changed("Alice"); // dropped without a fault
  observer.notify_delta(id, "Bob", 1, 96);
  EXPECT_FALSE(sender.is_open());
  EXPECT_TRUE(drain(receiver).empty());
}

TEST(PointBalanceObserver, AnswersWhetherTheUserIsOnlineAnywhere) {
  using Kind = UserPresence::Kind;
  struct Case {
    const char* name;
    UserPresence presence;
    OnlinePresence answer;
  };
  const std::vector<Case> cases = {
      {"local session", {Kind::Local, 0}, OnlinePresence::Online},
      {"only behind a link", {Kind::Remote, 3}, OnlinePresence::Online},
      {"nowhere", {Kind::NotOnline, 0}, OnlinePresence::NotOnline},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto directory = std::make_shared<RecordingPresenceDirectory>();
    directory->presence = c.presence;
    auto [sender, receiver] = make_relay_queue<PointRelayEvent>(io.get_executor());
    const QueuedPointBalanceObserver observer(sender, directory);
    EXPECT_EQ(observer.is_online("Alice"), c.answer);
    EXPECT_EQ(directory->asked, std::vector<std::string>{"Alice"});
  }
}

class PointObserverWithoutDirectory : public ::testing::Test, public RegistryHarness {};

TEST_F(PointObserverWithoutDirectory, AnswersFromTheLocalSessions) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_relay_queue<PointRelayEvent>(io.get_executor());
  login({.name = "Alice"});
  const QueuedPointBalanceObserver observer(sender, nullptr, registry);
  EXPECT_EQ(observer.is_online("alice"), OnlinePresence::Online);
  EXPECT_EQ(observer.is_online("ALICE"), OnlinePresence::Online);
  EXPECT_EQ(observer.is_online("bob"), OnlinePresence::NotOnline);
  const QueuedPointBalanceObserver neither(sender, nullptr);
  EXPECT_EQ(neither.is_online("alice"), OnlinePresence::NotOnline);
}

TEST(LinkConsentObserver, QueuesTheNameAsGivenUntilTheRelayEnds) {
  boost::asio::io_context io;
  std::optional<RelayReceiver<std::string>> receiver;
  std::optional<QueuedLinkConsentObserver> observer;
  {
    auto [sender, consumer] = make_relay_queue<std::string>(io.get_executor());
    observer.emplace(sender);
    receiver.emplace(std::move(consumer));
  }
  EXPECT_EQ(observer->debug(), "LinkConsentObserver { changes: open }");
  observer->consent_changed("MiXeD");
  observer->consent_changed("second");
  EXPECT_EQ(drain(*receiver), (std::vector<std::string>{"MiXeD", "second"}));

  receiver.reset(); // the relay task ended
  observer->consent_changed("late");
  EXPECT_EQ(observer->debug(), "LinkConsentObserver { changes: closed }");
}

} // namespace
} // namespace kestrum
