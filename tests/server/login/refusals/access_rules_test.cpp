/*
 * Checks how access rules turn a client address into a set of action flags. One table of rules and
 * one of clients serve two paths: evaluation straight from memory, and evaluation after the rules
 * were written to a database. Both paths use the same lookup, which supplies host-name addresses
 * by rule id, so ids, table order and expected flags have to change together. A further test
 * breaks the stored table and expects the login to be denied.
 */
#include "login/refusals/access_rules.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using Action = AccessRuleAction;

AccessControlRule rule(std::int64_t id, std::string value, Action action, bool enabled = true) {
  return AccessControlRule{id, std::move(value), AccessRuleKind::HostName, action, enabled};
}

// The rules of the evaluation tables; the stored kind is not consulted, so every rule
// here carries the kind "hostname".
const std::vector<AccessControlRule> kRules{
    rule(1, "10.0.0.0/8", Action::DenyBadAuth),
    rule(2, "192.168.0.0/255.255.255.0", Action::ClearConsent),
    rule(3, "2001:db8::/32", Action::DenyAlways),
    rule(4, "Gate.Example", Action::ReflectBan),
    rule(5, "198.51.100.1", Action::DenyAlways, false),
    rule(6, "not a value!", Action::DenyAlways),
    rule(7, "unresolved.example", Action::DenyAlways),
    rule(8, "172.16.5.0/24", Action::DenyBadAuth),
    rule(9, " 172.16.5.9 ", Action::ClearConsent),
};

// Stands in for name resolution, keyed by rule id and not by name. Rule 4 gets one IPv4 and one
// IPv6 address; other ids get an empty list, so rule 7 names a host but never matches, although a
// match would show as deny_always.
ResolvedAddressLookup resolutions() {
  return [](std::int64_t id) {
    if (id == 4) {
      return std::vector<IpAddress>{test_address("192.0.2.7"), test_address("2001:db9::7")};
    }
    return std::vector<IpAddress>{};
  };
}

struct EvaluationCase {
  std::string client;
  AccessRuleMatches matches;
};

const std::vector<EvaluationCase> kEvaluationCases{
    {"10.1.2.3", {.deny_bad_auth = true}},
    {"11.0.0.1", {}},
    {"192.168.0.77", {.clear_consent = true}},
    {"192.168.1.1", {}},
    {"2001:db8::1", {.deny_always = true}},
    {"192.0.2.7", {.reflect_ban = true}},
    {"2001:db9::7", {.reflect_ban = true}},
    {"::ffff:192.0.2.7", {}}, // a mapped client equals no IPv4 resolution
    {"::ffff:10.1.2.3", {}},  // nor lies in an IPv4 block
    {"198.51.100.1", {}},     // disabled
    {"172.16.5.9", {.deny_bad_auth = true, .clear_consent = true}},
};

TEST(AccessRules, Evaluate) {
  // The same rules backwards must give the same flags, so evaluation may neither stop at the first
  // match nor let a later rule override an earlier one.
  std::vector<AccessControlRule> reversed(kRules.rbegin(), kRules.rend());
  for (const EvaluationCase& c : kEvaluationCases) {
    EXPECT_EQ(evaluate_access_rules(kRules, test_address(c.client), resolutions()), c.matches)
        << c.client;
    EXPECT_EQ(evaluate_access_rules(reversed, test_address(c.client), resolutions()), c.matches)
        << c.client << " (rules reversed)";
  }
  // Without resolutions a host-name rule never matches.
  EXPECT_EQ(evaluate_access_rules(kRules, test_address("192.0.2.7"), {}), AccessRuleMatches{});
  EXPECT_EQ(evaluate_access_rules({}, test_address("10.1.2.3"), resolutions()),
            AccessRuleMatches{});
}

void store(testing::AccountDatabase& db, const AccessControlRule& r, std::string_view kind,
           std::string_view action) {
  db.exec(fmt::format("INSERT INTO access_control_rules (id, value, kind, action, enabled) VALUES "
                      "({}, '{}', '{}', '{}', {})",
                      r.id, r.value, kind, action, r.enabled ? 1 : 0));
}

TEST(AccessRules, StoredRulesAreLoadedAndEvaluated) {
  testing::AccountDatabase db;
  for (const AccessControlRule& r : kRules) {
    // Loading reads the kind word back, so it has to suit the value. Text that is no address or
    // block, such as Gate.Example, is stored as a host name.
    const auto kind = canonical_ip_text(r.value);
    store(db, r, kind ? access_rule_kind_word(kind->kind) : "hostname",
          access_rule_action_word(r.action));
  }
  const auto loaded = load_access_control_rules(db.database());
  ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
  ASSERT_EQ(loaded->size(), kRules.size());
  // Index 1 is rule 2, so rows must come back in id order. The kind is Netmask, not the HostName
  // set in kRules, because it comes from the stored word.
  EXPECT_EQ((*loaded)[1], (AccessControlRule{2, "192.168.0.0/255.255.255.0",
                                             AccessRuleKind::Netmask, Action::ClearConsent, true}));
  EXPECT_FALSE((*loaded)[4].enabled);

  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  for (const EvaluationCase& c : kEvaluationCases) {
    EXPECT_EQ(evaluate_stored_access_rules(db.database(), test_address(c.client), resolutions()),
              c.matches)
        << c.client;
  }
  EXPECT_TRUE(lines.empty());
}

TEST(AccessRules, UnreadableRulesDenyEveryLogin) {
  struct Case {
    const char* name;
    std::string breakage;
  };
  const std::vector<Case> cases{
      {"unknown action word",
       "INSERT INTO access_control_rules (value, kind, action, enabled) VALUES ('10.9.9.9', "
       "'ipv4', 'deny', 1)"},
      {"unknown kind word",
       "INSERT INTO access_control_rules (value, kind, action, enabled) VALUES ('10.9.9.9', "
       "'IPV4', 'deny-always', 1)"},
      {"value of the wrong type",
       "INSERT INTO access_control_rules (value, kind, action, enabled) VALUES (X'00', 'ipv4', "
       "'deny-always', 1)"},
      {"table missing", "DROP TABLE access_control_rules"},
  };
  for (const Case& c : cases) {
    testing::AccountDatabase db;
    // A readable row goes in first, so a failed load shows that one bad row discards the good ones
    // as well.
    db.exec("INSERT INTO access_control_rules (value, kind, action, enabled) VALUES "
            "('10.0.0.0/8', 'cidr', 'clear-consent', 1)");
    db.exec(c.breakage);
    EXPECT_FALSE(load_access_control_rules(db.database()).has_value()) << c.name;

    std::vector<std::string> lines;
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    // Even a client no rule names is refused, and no other action is taken.
    EXPECT_EQ(evaluate_stored_access_rules(db.database(), test_address("8.8.8.8"), resolutions()),
              AccessRuleMatches{.deny_always = true})
        << c.name;
    // The direct load above ran before the sink was installed, so this single line comes from the
    // evaluation itself.
    EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_ACCESS_RULES_UNAVAILABLE denying-login\n"})
        << c.name;
  }
}

TEST(AccessRules, ActionWords) {
  for (const Action action :
       {Action::DenyAlways, Action::DenyBadAuth, Action::ClearConsent, Action::ReflectBan}) {
    EXPECT_EQ(parse_access_action(access_rule_action_word(action)), action);
  }
  EXPECT_EQ(access_rule_action_word(Action::ReflectBan), "reflect-ban");
  EXPECT_EQ(parse_access_action("Deny-Always"), std::nullopt);
}

} // namespace
} // namespace kestrum
