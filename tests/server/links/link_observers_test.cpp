#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "links/link_consent_observer.hpp"
#include "links/queued_point_balance_observer.hpp"

namespace kestrum {
namespace {

class RecordingPresenceDirectory final : public UserDirectory {
public:
  UserPresence presence;
  std::vector<NetworkUserView> entries;
  mutable std::vector<std::string> asked;
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view nick) const override {
    asked.emplace_back(nick);
    return presence;
  }
  std::vector<NetworkUserView> remote_user_entries(std::string_view) const override {
    return entries;
  }
};

NetworkUserView entry_of_link(std::int64_t link_id, bool has_points) {
  NetworkUserView entry;
  entry.name = "Alice";
  entry.link_id = link_id;
  entry.has_points = has_points;
  return entry;
}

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

  observer.balance_changed("Alice");
  observer.forward_balance_change(id, "Bob", -5, 95);
  observer.balance_changed("alice");
  EXPECT_EQ(drain(receiver), (std::vector<PointRelayEvent>{PointBalanceChanged{"Alice"},
                                                           PointBalanceDelta{"Bob", id, -5, 95},
                                                           PointBalanceChanged{"alice"}}));

  receiver.close();
  observer.balance_changed("Alice"); // dropped without a fault
  observer.forward_balance_change(id, "Bob", 1, 96);
  EXPECT_FALSE(sender.is_open());
  EXPECT_TRUE(drain(receiver).empty());
}

TEST(PointBalanceObserver, ALinkHoldsTheBalanceOnlyWhenItsPresenceCarriesPoints) {
  using Kind = UserPresence::Kind;
  struct Case {
    const char* name;
    UserPresence presence;
    std::vector<NetworkUserView> entries;
    bool remote;
  };
  const std::vector<Case> cases = {
      // A local session wins over any entry behind a link.
      {"local session", {Kind::Local, 0}, {entry_of_link(3, true)}, false},
      {"owner link with points", {Kind::Remote, 3}, {entry_of_link(2, false), entry_of_link(3, true)}, true},
      // Points figures on another link's entry do not make the owner hold the balance.
      {"owner link without points", {Kind::Remote, 3}, {entry_of_link(2, true), entry_of_link(3, false)}, false},
      {"owner entry gone", {Kind::Remote, 3}, {}, false},
      {"nowhere", {Kind::NotOnline, 0}, {}, false},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto directory = std::make_shared<RecordingPresenceDirectory>();
    directory->presence = c.presence;
    directory->entries = c.entries;
    auto [sender, receiver] = make_relay_queue<PointRelayEvent>(io.get_executor());
    const QueuedPointBalanceObserver observer(sender, directory);
    EXPECT_EQ(observer.balance_owner_is_remote("Alice"), std::optional<bool>(c.remote));
    EXPECT_EQ(directory->asked, std::vector<std::string>{"Alice"});
  }
  auto [sender, receiver] = make_relay_queue<PointRelayEvent>(io.get_executor());
  EXPECT_EQ(QueuedPointBalanceObserver(sender, nullptr).balance_owner_is_remote("Alice"),
            std::optional<bool>(false));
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
