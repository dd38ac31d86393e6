// The access-rule DNS pass with a resolver the test answers for: which rules are looked
// up, what a failing name keeps, and what a deleted rule loses.

#include "service/tasks/access_rule_dns_task.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/access/access_control_rules.hpp"
#include "runtime/access_rule_host_cache.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace access_rule_dns_task_test {
namespace {

using Addresses = std::vector<IpAddress>;

// value() throws on text that does not parse, so a mistyped literal fails the test at once instead
// of comparing as some empty address.
IpAddress dns_address(std::string_view text) {
  return parse_ip_address(text).value();
}

boost::asio::ip::address asio_address(std::string_view text) {
  return boost::asio::ip::make_address(text);
}

// Answers each host from `answers` (an empty list: the lookup failed) and records the
// hosts asked.
class ScriptedHostResolver final : public HostResolver {
public:
  std::map<std::string, std::vector<boost::asio::ip::address>> answers;
  std::vector<std::string> asked;

  // The host is recorded before the answer is looked up, so a name that fails still shows in
  // `asked`. A host without an entry gets the same empty list as one with an empty entry.
  boost::asio::awaitable<std::vector<boost::asio::ip::address>> resolve(std::string host) override {
    asked.push_back(host);
    const auto found = answers.find(host);
    co_return found == answers.end() ? std::vector<boost::asio::ip::address>{} : found->second;
  }
};

// Members are built in the order written: `inputs` takes the database, the pool and the resolver,
// so those stand above it. `sink` comes after `lines` and is destroyed first, so no diagnostic can
// reach a vector that is already gone.
struct DnsRoom {
  testing::AccountDatabase store;
  boost::asio::io_context io;
  BlockingPool pool{1};
  std::shared_ptr<ScriptedHostResolver> resolver = std::make_shared<ScriptedHostResolver>();
  AccessRuleDnsInputs inputs{store.database(), std::make_shared<AccessRuleHostCache>(), &pool,
                             resolver};
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};

  // A failed insert is reported but does not stop the test; it yields id 0.
  std::int64_t add(const std::string& value, bool enabled = true) {
    auto rule =
        insert_access_control_rule(store.database(), value, AccessRuleAction::DenyAlways, enabled);
    EXPECT_TRUE(rule.has_value()) << value;
    return rule ? rule->id : 0;
  }
  void pass() {
    testing::run_coro(io, [this] { return refresh_access_rule_hosts(inputs); });
  }
};

TEST(AccessRuleDnsTask, HostRulesResolveAndOtherKindsAreNeverLookedUp) {
  DnsRoom room;
  const std::int64_t host = room.add("gate.example");
  // Being disabled does not spare a rule the lookup: its name is asked and its address cached just
  // like those of the enabled one.
  const std::int64_t disabled = room.add("off.example", false);
  (void)room.add("192.0.2.1");
  (void)room.add("2001:db8::1");
  (void)room.add("198.51.100.0/24");
  // The first address is given twice. The cache is expected to hold two entries, in the order of
  // their first appearance.
  room.resolver->answers["gate.example"] = {asio_address("192.0.2.7"), asio_address("2001:db8::7"),
                                            asio_address("192.0.2.7")};
  room.resolver->answers["off.example"] = {asio_address("192.0.2.8")};
  room.pass();
  // The whole vector is compared, so a literal address, a network or a second lookup of one name
  // would show up here as an extra entry.
  EXPECT_EQ(room.resolver->asked, (std::vector<std::string>{"gate.example", "off.example"}));
  EXPECT_EQ(room.inputs.hosts->lookup(host),
            (Addresses{dns_address("192.0.2.7"), dns_address("2001:db8::7")}));
  EXPECT_EQ(room.inputs.hosts->lookup(disabled), Addresses{dns_address("192.0.2.8")});
  EXPECT_TRUE(room.lines.empty());
}

TEST(AccessRuleDnsTask, AFailingNameKeepsItsAddressesAndADeletedRuleLosesThem) {
  DnsRoom room;
  const std::int64_t kept = room.add("gate.example");
  const std::int64_t gone = room.add("old.example");
  room.resolver->answers["gate.example"] = {asio_address("192.0.2.7")};
  room.resolver->answers["old.example"] = {asio_address("192.0.2.9")};
  room.pass();

  // With no answers left, both names resolve to an empty list, which the pass takes as a failed
  // lookup.
  room.resolver->answers.clear();
  room.pass();
  EXPECT_EQ(room.inputs.hosts->lookup(kept), Addresses{dns_address("192.0.2.7")});
  // The first pass wrote nothing, so both lines come from the second: one for each failing rule,
  // in rule order. The rule with the id `gone` still has its row at this point.
  EXPECT_EQ(room.lines,
            (std::vector<std::string>{
                fmt::format("KESTRUM_ACCESS_DNS_UNRESOLVED rule={} keeping-previous\n", kept),
                fmt::format("KESTRUM_ACCESS_DNS_UNRESOLVED rule={} keeping-previous\n", gone),
            }));

  // The row is removed behind the cache's back; the addresses go only when the next pass finds the
  // rule missing.
  room.store.exec(fmt::format("DELETE FROM access_control_rules WHERE id = {}", gone));
  room.pass();
  EXPECT_TRUE(room.inputs.hosts->lookup(gone).empty());
  // This is the second failure in a row for the kept name, and its address from the first pass
  // still stands.
  EXPECT_EQ(room.inputs.hosts->lookup(kept), Addresses{dns_address("192.0.2.7")});
}

TEST(AccessRuleDnsTask, UnreadableRulesLeaveTheCacheAsItWas) {
  DnsRoom room;
  // The entry is put straight into the cache under an id that has no row. A pass that took
  // unreadable rules for an empty list would drop it, as it drops a deleted rule.
  room.inputs.hosts->replace(5, Addresses{dns_address("192.0.2.5")});
  room.store.exec("DROP TABLE access_control_rules");
  room.pass();
  EXPECT_EQ(room.lines,
            std::vector<std::string>{"KESTRUM_ACCESS_DNS_DEGRADED rules-unavailable\n"});
  EXPECT_EQ(room.inputs.hosts->lookup(5), Addresses{dns_address("192.0.2.5")});
}

} // namespace
} // namespace access_rule_dns_task_test
} // namespace kestrum
