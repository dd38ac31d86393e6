/*
 * Covers two steps that follow a login from a restricted address: storing a ban for it, and
 * announcing that ban. store_reflected_bans checks the address against the rules, writes to the
 * ban store and returns how many bans it added, which the tests confirm through find_ban or the
 * captured diagnostics. announce_reflected_ban is a coroutine whose output shows up as frames at
 * connected moderators and as relayed payloads in the link hook. The announcement tests store no
 * ban themselves; the two steps have the reason text and the 604800 second duration in common.
 */
#include "login/refusals/access_ban_reflection.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "links/link_runtime.hpp"
#include "links/session_hooks.hpp"
#include "persistence/access/ban_store.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/recording_link_hook.hpp"
#include "texts/text_formatting.hpp"

namespace kestrum {
namespace {

// The defaults describe an enabled reflecting rule, so a case spells out just what differs. The
// value may be an address, a range or a host name.
AccessControlRule reflect_rule(std::int64_t id, std::string value, bool enabled = true,
                               AccessRuleAction action = AccessRuleAction::ReflectBan) {
  AccessControlRule rule;
  rule.id = id;
  rule.value = std::move(value);
  rule.action = action;
  rule.enabled = enabled;
  return rule;
}

TEST(AccessBanReflection, OnlyEnabledMatchingReflectRulesStoreOneSevenDayBan) {
  struct Case {
    std::string label;
    std::vector<AccessControlRule> rules;
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {"range rule", {reflect_rule(1, "198.51.100.0/24")}, 1},
      {"disabled rule", {reflect_rule(1, "198.51.100.0/24", false)}, 0},
      {"other action", {reflect_rule(1, "198.51.100.7", true, AccessRuleAction::DenyAlways)}, 0},
      {"host rule without addresses", {reflect_rule(1, "example.org")}, 0},
      {"range of the other family", {reflect_rule(1, "2001:db8::/32")}, 0},
      {"two matching rules", {reflect_rule(1, "198.51.100.7"), reflect_rule(2, "198.51.0.0/16")}, 1},
  };
  const ResolvedAddressLookup no_resolutions = [](std::int64_t) { return std::vector<IpAddress>{}; };
  for (const Case& c : cases) {
    // Each case needs a fresh database, because a ban left by an earlier one would turn a later
    // expected 1 into 0.
    testing::AccountDatabase db;
    const std::size_t stored =
        store_reflected_bans(db.database(), c.rules, test_address("198.51.100.7"), no_resolutions,
                             "server: hub.example", 1'000'000);
    EXPECT_EQ(stored, c.stored) << c.label;
    const auto ban = find_ban(db.database(), "198.51.100.7");
    // The result is nested: the outer optional must hold a value even where no ban is expected,
    // and the inner one tells whether a ban exists.
    ASSERT_TRUE(ban.has_value()) << c.label;
    EXPECT_EQ(ban->has_value(), c.stored == 1) << c.label;
    if (*ban) {
      EXPECT_EQ((*ban)->reason, "access restriction rule");
      EXPECT_EQ((*ban)->admin, "server: hub.example");
      EXPECT_EQ((*ban)->banned_at, 1'000'000);
      // 604800 is 7 * 24 * 3600 seconds, which puts the expiry at 1604800. The repeated call 100
      // seconds later falls well inside that span.
      EXPECT_EQ((*ban)->expires_at, 1'000'000 + 604800);
      // A second login from the address finds the ban and stays silent.
      EXPECT_EQ(store_reflected_bans(db.database(), c.rules, test_address("198.51.100.7"),
                                     no_resolutions, "server: hub.example", 1'000'100),
                0u);
    }
  }
}

TEST(AccessBanReflection, HostRuleMatchesItsResolvedAddressOfTheSameFamily) {
  testing::AccountDatabase db;
  const std::vector<AccessControlRule> rules = {reflect_rule(4, "bad.example.org")};
  const ResolvedAddressLookup resolved = [](std::int64_t id) {
    return id == 4 ? std::vector<IpAddress>{test_address("203.0.113.9")} : std::vector<IpAddress>{};
  };
  // The IPv4-mapped form counts as the other family and does not match, although it embeds the
  // same address. This call comes first because a ban stored earlier could also explain a result
  // of 0.
  EXPECT_EQ(store_reflected_bans(db.database(), rules, test_address("::ffff:203.0.113.9"), resolved,
                                 "server: s", 5),
            0u);
  EXPECT_EQ(store_reflected_bans(db.database(), rules, test_address("203.0.113.9"), resolved,
                                 "server: s", 5),
            1u);
}

TEST(AccessBanReflection, UnwritableBanIsLoggedAndTheNextRuleTried) {
  testing::AccountDatabase db;
  // The trigger aborts inserts alone, so looking up an existing ban still works and the failure
  // occurs at the write.
  db.exec("CREATE TRIGGER refuse_bans BEFORE INSERT ON ban_entries BEGIN SELECT RAISE(ABORT, 'no'); END");
  std::string lines;
  const ScopedDiagnosticSink sink([&lines](std::string_view line) { lines += line; });
  const std::vector<AccessControlRule> rules = {reflect_rule(1, "198.51.100.7"),
                                                reflect_rule(2, "198.51.100.0/24")};
  // Neither rule is a host name, so an empty lookup is enough.
  EXPECT_EQ(store_reflected_bans(db.database(), rules, test_address("198.51.100.7"), {},
                                 "server: s", 5),
            0u);
  // One line for each rule shows that a failed write does not end the loop, and the result above
  // stays 0 because failed writes are not counted.
  EXPECT_EQ(lines, "KESTRUM_ACCESS_BAN_REFLECT_DEGRADED write-failed\n"
                   "KESTRUM_ACCESS_BAN_REFLECT_DEGRADED write-failed\n");
}

// The delivery harness is a base class, so its registry exists before the runtime is set up with
// it in the constructor.
class ReflectedBanAnnouncementTest : public ::testing::Test, public DeliveryHarness {
protected:
  SessionRuntime runtime;
  std::shared_ptr<testing::RecordingLinkHook> hook = std::make_shared<testing::RecordingLinkHook>();

  ReflectedBanAnnouncementTest() {
    testing::set_up_event_runtime(runtime, registry, {.server_name = "hub.example"});
    install_user_update_hook(runtime, hook);
  }

  void announce() {
    testing::run_coro(io, [&] { return announce_reflected_ban(runtime, test_address("198.51.100.7")); });
  }
};

TEST_F(ReflectedBanAnnouncementTest, OperatorsAreToldWhileTheSwitchIsOnAndLinksAlways) {
  const TestTerminal mod = connect({.name = "mod1", .level = UserLevel::Moderator});
  // This moderator has the same level as mod1 and differs by the mode mask, which is what keeps
  // the notice away.
  const TestTerminal muted = connect({.name = "mod2", .level = UserLevel::Moderator, .mode_mask = 0x40});
  announce();
  const auto frames = mod.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  // The two searches stop before and resume after the duration, leaving its wording free to
  // change.
  EXPECT_NE(frames[0].payload.find("<server hub.example> banned 198.51.100.7 for"), std::string::npos)
      << frames[0].payload;
  EXPECT_NE(frames[0].payload.find(": access restriction rule"), std::string::npos);
  EXPECT_TRUE(muted.take_frames().empty());
  EXPECT_EQ(hook->relayed,
            (std::vector<std::string>{"8022 " + reflected_ban_link_payload("198.51.100.7", "hub.example")}));

  // The switch is changed between two announcements on one runtime, so it must take effect without
  // a new setup. The first frame was already taken, so an empty result means no new notice, while
  // the relay count grows from 1 to 2.
  runtime.linked_ban_notice->store(false);
  announce();
  EXPECT_TRUE(mod.take_frames().empty());
  EXPECT_EQ(hook->relayed.size(), 2u);
}

TEST(AccessBanReflection, LinkPayloadQuotesItsWords) {
  // The expectation uses the same quoting function as the words it checks, so this pins the order
  // of the fields and the fixed tail rather than the quoting rules.
  EXPECT_EQ(reflected_ban_link_payload("198.51.100.7", "hub.example"),
            quote_protocol_word("198.51.100.7") + " " + quote_protocol_word("hub.example") +
                " 604800 \"access restriction rule\" 0");
}

} // namespace
} // namespace kestrum
