// Adding, switching and deleting access-control rules over a migrated main store.

#include "persistence/access/access_control_rules.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using StoredRuleAction = AccessRuleAction;

struct RuleValueCase {
  std::string value;
  // The stored value and kind; none: refused with `error`.
  std::optional<std::string> stored;
  AccessRuleKind kind = AccessRuleKind::HostName;
  AccessRuleValueError error = AccessRuleValueError::Invalid;
};

TEST(AccessControlRuleStore, ValuesAreStoredAsEnteredWithTheirKind) {
  const std::string label63(63, 'a');
  const std::vector<RuleValueCase> cases{
      {"  example.com  ", "example.com", AccessRuleKind::HostName},
      {"Gate.Example", "Gate.Example", AccessRuleKind::HostName},
      {"1.2.3.4.example", "1.2.3.4.example", AccessRuleKind::HostName},
      {"192.168.1.10", "192.168.1.10", AccessRuleKind::Ipv4},
      {"2001:db8::1", "2001:db8::1", AccessRuleKind::Ipv6},
      {"2001:db8::/32", "2001:db8::/32", AccessRuleKind::Cidr},
      {"10.0.0.5/8", "10.0.0.5/8", AccessRuleKind::Cidr},
      {"10.0.0.0/+08", "10.0.0.0/+08", AccessRuleKind::Cidr},
      {"192.168.1.0/255.255.255.0", "192.168.1.0/255.255.255.0", AccessRuleKind::Netmask},
      {label63 + ".example", label63 + ".example", AccessRuleKind::HostName},
      {"192.168.1.0/255.0.255.0", std::nullopt},
      {"2001:db8::/255.255.0.0", std::nullopt},
      {"10.0.0.0/33", std::nullopt},
      {"2001:db8::/129", std::nullopt},
      {"1.2.3", std::nullopt},
      {"a..example", std::nullopt},
      {"example.com.", std::nullopt},
      {"-gate.example", std::nullopt},
      {"under_score.example", std::nullopt},
      {label63 + "a.example", std::nullopt},
      // 256 bytes after trimming, though every label would pass.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(64, 'd'),
       std::nullopt},
      {"", std::nullopt, AccessRuleKind::HostName, AccessRuleValueError::Empty},
      {" \t\u3000 ", std::nullopt, AccessRuleKind::HostName, AccessRuleValueError::Empty},
  };
  testing::AccountDatabase db;
  for (const RuleValueCase& c : cases) {
    const auto added =
        insert_access_control_rule(db.database(), c.value, StoredRuleAction::DenyBadAuth, false);
    if (!c.stored) {
      ASSERT_FALSE(added.has_value()) << c.value;
      EXPECT_EQ(added.error().kind, AccessControlStoreError::Kind::InvalidRule) << c.value;
      EXPECT_EQ(added.error().value_error, c.error) << c.value;
      continue;
    }
    ASSERT_TRUE(added.has_value()) << c.value;
    EXPECT_EQ(added->value, *c.stored) << c.value;
    EXPECT_EQ(added->kind, c.kind) << c.value;
    const auto loaded = load_access_control_rules(db.database());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->back(), *added) << c.value;
  }
  // Refusals stored nothing: one row per accepted value.
  EXPECT_EQ(testing::number(db, "SELECT count(*) FROM access_control_rules"), 10);
}

TEST(AccessControlRuleStore, SwitchAndDeleteByIdWithoutReusingIds) {
  testing::AccountDatabase db;
  const auto first =
      insert_access_control_rule(db.database(), "10.0.0.0/8", StoredRuleAction::DenyAlways, true);
  const auto second = insert_access_control_rule(db.database(), "gate.example",
                                                 StoredRuleAction::ReflectBan, true);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_LT(first->id, second->id);

  EXPECT_EQ(set_access_control_rule_enabled(db.database(), first->id, false), true);
  EXPECT_EQ(set_access_control_rule_enabled(db.database(), first->id, false), true);
  EXPECT_EQ(set_access_control_rule_enabled(db.database(), 999, true), false);
  EXPECT_FALSE(load_access_control_rules(db.database())->front().enabled);

  EXPECT_EQ(delete_access_control_rule(db.database(), 999), std::nullopt);
  AccessControlRule switched = *first;
  switched.enabled = false;
  EXPECT_EQ(delete_access_control_rule(db.database(), first->id), switched);
  EXPECT_EQ(delete_access_control_rule(db.database(), first->id), std::nullopt);
  EXPECT_EQ(load_access_control_rules(db.database()), std::vector<AccessControlRule>{*second});

  ASSERT_TRUE(delete_access_control_rule(db.database(), second->id).has_value());
  EXPECT_EQ(load_access_control_rules(db.database()), std::vector<AccessControlRule>{});
  const auto third =
      insert_access_control_rule(db.database(), "192.0.2.1", StoredRuleAction::ClearConsent, true);
  ASSERT_TRUE(third.has_value());
  EXPECT_GT(third->id, second->id);
}

TEST(AccessControlRuleStore, DeletingAReflectRuleKeepsItsBans) {
  testing::AccountDatabase db;
  const auto rule = insert_access_control_rule(db.database(), "198.51.100.7",
                                               StoredRuleAction::ReflectBan, true);
  ASSERT_TRUE(rule.has_value());
  const IpAddress source = *parse_ip_address("198.51.100.7");
  EXPECT_EQ(insert_reflected_ban(db.database(), source, "server: hub", "access restriction rule",
                                 1'000'000),
            true);
  EXPECT_EQ(insert_reflected_ban(db.database(), source, "server: hub", "access restriction rule",
                                 1'000'001),
            false);
  ASSERT_TRUE(delete_access_control_rule(db.database(), rule->id).has_value());
  EXPECT_EQ(testing::text(db, "SELECT ip_address || ' ' || expires_at_utc FROM ban_entries"),
            "198.51.100.7 1970-01-19T13:46:40Z");
}

TEST(AccessControlRuleStore, AStoreThatCannotBeOpenedFailsEveryOperation) {
  testing::AccountDatabase db;
  db.exec("DROP TABLE access_control_rules");
  const auto added =
      insert_access_control_rule(db.database(), "10.0.0.1", StoredRuleAction::DenyAlways, true);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind, AccessControlStoreError::Kind::Store);
  EXPECT_FALSE(set_access_control_rule_enabled(db.database(), 1, true).has_value());
  // A rule that cannot be read is no rule: nothing to delete.
  EXPECT_EQ(delete_access_control_rule(db.database(), 1), std::nullopt);
}

} // namespace
} // namespace kestrum
