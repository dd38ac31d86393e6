// What a started search or browse does besides the query: the browse notice to the
// browsed operator and the points charge of a search.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatch/browse_notice.hpp"
#include "dispatch/search_point_charge.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "texts/message_builders.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum::testing {
namespace {

// Operators and users with outboxes, and the runtime that tells them.
struct BrowseNoticeBench {
  BrowseNoticeBench() { testing::set_up_event_runtime(runtime, harness.registry); }
  boost::asio::io_context io; // where the link sends would run
  RegistryHarness harness;
  OutboxLogins logins{harness};
  SessionRuntime runtime;
};

TEST(BrowseNotice, OnlyOperatorsWhoKeepBrowseNoticesAreTold) {
  BrowseNoticeBench b;
  struct TargetCase {
    const char* name;
    UserLevel level;
    std::uint64_t mode_mask;
    const char* requester;
    bool told;
  };
  const std::vector<TargetCase> cases = {
      {"modone", UserLevel::Moderator, 0, "Alice", true},
      {"modtwo", UserLevel::Moderator, protocol::kUserModeBrowse, "Alice",
       false},                                                // hides browse notices
      {"userone", UserLevel::User, 0, "Alice", false},        // not an operator
      {"modself", UserLevel::Moderator, 0, "MODSELF", false}, // browses own files
  };
  for (const TargetCase& c : cases) {
    const SessionHandle target = b.logins.login({.name = c.name, .level = c.level, .mode_mask = c.mode_mask});
    notify_browsed_user(b.runtime, b.io.get_executor(), c.name, c.requester, UserLevel::User, Ipv4Octets{192, 0, 2, 9});
    const auto messages = b.logins.messages(target);
    if (!c.told) {
      EXPECT_TRUE(messages.empty()) << c.name;
      continue;
    }
    const std::string expected = *render_browse_request_notice(ProtocolLanguage::English, "Alice",
                                                               "192.0.2.9", "User", true);
    ASSERT_EQ(messages.size(), 1U) << c.name;
    EXPECT_EQ(messages[0], (std::vector<DecodedFrame>{{404, expected}})) << c.name;
  }
}

TEST(BrowseNotice, AnUnknownRequesterAddressShowsAsZeros) {
  BrowseNoticeBench b;
  const SessionHandle target = b.logins.login({.name = "op", .level = UserLevel::Admin});
  notify_browsed_user(b.runtime, b.io.get_executor(), "OP", "bob", UserLevel::Moderator, std::nullopt);
  const auto messages = b.logins.messages(target);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_NE(messages[0][0].payload.find("(0.0.0.0)"), std::string::npos) << messages[0][0].payload;
}

TEST(BrowseNotice, TheRequesterLevelShowsUnderTheConfiguredRoleName) {
  BrowseNoticeBench b;
  const std::string names[] = {"Gast", "Mitglied", "会員"};
  b.runtime.level_names = UserLevelNames::from_names(names);
  const SessionHandle target = b.logins.login({.name = "op", .level = UserLevel::Moderator});
  notify_browsed_user(b.runtime, b.io.get_executor(), "op", "bob", UserLevel::Moderator, Ipv4Octets{192, 0, 2, 9});
  const std::string expected = *render_browse_request_notice(ProtocolLanguage::English, "bob",
                                                             "192.0.2.9", "会員", true);
  EXPECT_EQ(b.logins.messages(target), (std::vector<std::vector<DecodedFrame>>{{{404, expected}}}));
}

// The operator is also logged in behind links: each entry whose link still routes its slot,
// whose level is an operator's and whose published mode keeps browse notices is told over
// its link, in the link's encoding.
TEST(BrowseNotice, TheOperatorsTerminalsBehindLinksAreToldOverTheirLinks) {
  BrowseNoticeBench b;
  const std::string names[] = {"Gast", "Mitglied", "会員"};
  b.runtime.level_names = UserLevelNames::from_names(names);
  auto directory = std::make_shared<FakeRemoteDirectory>();
  b.runtime.user_directory = directory;
  b.runtime.egress = std::make_shared<UserEgress>(b.harness.registry, directory, b.runtime.max_payload);
  auto link = std::make_shared<RecordingLinkEgress>();
  b.runtime.egress->install_link_egress(link);
  NetworkUserView hidden = remote_entry("Op", 4, 40, UserLevel::Moderator);
  hidden.mode_mask = protocol::kUserModeBrowse;
  for (const NetworkUserView& entry : {remote_entry("Op", 1, 10, UserLevel::Moderator),
                                       remote_entry("Op", 2, 20, UserLevel::Admin),
                                       remote_entry("Op", 3, 30, UserLevel::User), hidden,
                                       remote_entry("Op", 5, 50, UserLevel::Elite),
                                       remote_entry("far", 1, 10, UserLevel::Moderator)}) {
    directory->add(entry);
  }
  directory->routes[10] = link_route(10, 1, kLinkRouteUtf8);
  directory->routes[20] = link_route(20, 2, kLinkRouteCp932);
  directory->routes[30] = link_route(30, 3, kLinkRouteUtf8);
  directory->routes[40] = link_route(40, 4, kLinkRouteUtf8);
  directory->routes[50] = link_route(50, 6, kLinkRouteUtf8); // the slot has another link now
  const SessionHandle here = b.logins.login({.name = "op", .level = UserLevel::Moderator});

  notify_browsed_user(b.runtime, b.io.get_executor(), "OP", "bob", UserLevel::Moderator,
                      Ipv4Octets{192, 0, 2, 9});
  // Nobody is logged in as "far" here: a browse of that nick is none of this server's.
  notify_browsed_user(b.runtime, b.io.get_executor(), "far", "bob", UserLevel::Moderator,
                      Ipv4Octets{192, 0, 2, 9});
  b.io.run();

  const auto notice = [](bool utf8) {
    return *render_browse_request_notice(ProtocolLanguage::English, "bob", "192.0.2.9", "会員", utf8);
  };
  ASSERT_NE(notice(true), notice(false));
  EXPECT_EQ(b.logins.messages(here), (std::vector<std::vector<DecodedFrame>>{{{404, notice(true)}}}));
  std::vector<std::string> sent;
  for (const RecordingLinkEgress::Sent& frame : link->sent) {
    sent.push_back(fmt::format("{} {} {} {} {}", frame.nick.value_or("-"), frame.link_id,
                               frame.link_slot, frame.type, frame.payload));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Op 1 10 404 " + notice(true),
                                            "Op 2 20 404 " + notice(false)}));
}

// Balances by account name; every change is recorded.
class LedgerPointStore final : public PointStore {
public:
  PointSettings settings;
  mutable std::map<std::string, std::int64_t, std::less<>> balances;
  mutable std::vector<std::int64_t> deltas;

  std::expected<std::optional<PointSettings>, PointError> load_settings() const override {
    return settings;
  }
  std::expected<std::int64_t, PointError> apply_login_floor(std::string_view, std::int64_t floor) const override {
    return floor;
  }
  std::expected<std::int64_t, PointError> read_balance(std::string_view account) const override {
    const auto found = balances.find(account);
    if (found == balances.end()) {
      return std::unexpected(PointError::of(PointError::Kind::AccountNotFound));
    }
    return found->second;
  }
  std::expected<void, PointError> apply_delta(std::string_view account, std::int64_t delta) const override {
    deltas.push_back(delta);
    balances.find(account)->second += delta;
    return {};
  }
};

TEST(SearchPointCharge, TheFloorRefusesEveryLevelAndEveryAcceptedRequestPays) {
  struct ChargeCase {
    const char* name;
    UserLevel level;
    bool registered;
    bool enabled;
    std::int64_t negative_limit;
    std::int64_t balance;
    bool refused;
    std::int64_t after;
  };
  const std::vector<ChargeCase> cases = {
      {"user at zero is refused, not charged", UserLevel::User, true, true, 0, 0, true, 0},
      {"user with one point pays it", UserLevel::User, true, true, 0, 1, false, 0},
      {"leech below zero is refused", UserLevel::Leech, true, true, 0, -3, true, -3},
      {"moderator in debt is refused", UserLevel::Moderator, true, true, 0, -5, true, -5},
      {"admin at the floor is refused", UserLevel::Admin, true, true, 5, -5, true, -5},
      {"elite above the floor pays", UserLevel::Elite, true, true, 5, -4, false, -5},
      {"user just above a lower floor pays", UserLevel::User, true, true, 5, -4, false, -5},
      {"points off: nothing happens", UserLevel::User, true, false, 0, 0, false, 0},
      {"unregistered: not refused", UserLevel::User, false, true, 0, 0, false, 0},
  };
  for (const ChargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryHarness harness;
    std::optional<AccountRef> account;
    if (c.registered) {
      account = AccountRef{};
    }
    const SessionHandle session = harness.login({.name = "ann", .level = c.level, .account = account});
    auto store = std::make_shared<LedgerPointStore>();
    store->settings.enabled = c.enabled;
    store->settings.channel_message_credit = 7;
    store->settings.accepted_search_cost = 1;
    store->settings.negative_limit = c.negative_limit;
    store->balances["ann"] = c.balance;
    SessionRuntime runtime;
    runtime.registry = harness.registry;
    runtime.point_store = store;
    boost::asio::io_context io;
    const SearchCharge charge =
        run_coro(io, [&] { return charge_search_points(runtime, session); });
    EXPECT_EQ(charge.refused, c.refused);
    EXPECT_EQ(charge.credit, c.enabled ? 7 : 0);
    EXPECT_EQ(store->balances["ann"], c.after);
  }
}

} // namespace
} // namespace kestrum::testing
