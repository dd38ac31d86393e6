/*
 * Exercises the tables that tell which directly linked neighbour leads to which server id.
 * Topologies come about in two ways here: from_evidence checks a complete description and either
 * builds every table or returns one error, while the later tests start from two_neighbours and
 * change the result step by step. Neighbours have to be added before ids can be announced for them
 * or servers placed behind them. The routes recorded that way then decide which ids a link may use
 * and where a flood is passed on.
 */
#include "links/registry/link_topology.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkTopology, EvidenceChecksInOrder) {
  using E = TopologyEvidenceError;
  // An empty error means the evidence must be accepted.
  struct Case {
    const char* name;
    LinkTopologyEvidence evidence;
    std::optional<E> error;
  };
  // Each evidence entry is a server's name, its claims as name and id pairs, and its own id. Where
  // an entry breaks two rules, the expected error fixes which is tested first. Claiming id 1 when
  // "a" owns it is foreign; claiming 7, which no server has as its own id, is unregistered even
  // though "a" claims it too.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"duplicate id", {{"a", {}, 1}, {"b", {}, 1}}, E::DuplicateServerId},
      {"duplicate name", {{"a", {}, 1}, {"a", {}, 2}}, E::DuplicateServerName},
      {"name tested before id", {{"a", {}, 1}, {"a", {}, 1}}, E::DuplicateServerName},
      {"claim twice", {{"a", {{"a", 7}, {"a", 7}}, 1}}, E::DuplicateClaimId},
      {"claim for another name", {{"a", {{"b", 7}}, 1}, {"b", {}, 2}}, E::ClaimNameMismatch},
      {"claim of another server's id", {{"a", {}, 1}, {"b", {{"b", 1}}, 2}}, E::ForeignClaimId},
      {"claim of an id only claimed", {{"a", {{"a", 7}}, 1}, {"b", {{"b", 7}}, 2}},
       E::UnregisteredClaimId},
      {"self-claim", {{"a", {{"a", 1}}, 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto topology = LinkTopology::from_evidence(c.evidence);
    if (c.error) {
      // Stops the test here if the evidence was accepted, since error() may be read only when
      // there is no value.
      ASSERT_FALSE(topology.has_value());
      EXPECT_EQ(topology.error(), *c.error) << error_debug(topology.error());
    } else {
      EXPECT_TRUE(topology.has_value()) << error_debug(topology.error());
    }
  }
}

TEST(LinkTopology, TablesOfAcceptedEvidence) {
  const auto empty = LinkTopology::from_evidence({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, LinkTopology());
  EXPECT_TRUE(empty->neighbours().empty() && empty->ids_to_names().empty() &&
              empty->names_to_ids().empty() && empty->routes().empty());

  const auto topology =
      LinkTopology::from_evidence({{"a", {{"a", 1}, {"a", 7}}, 1}, {"b", {{"b", 9}}, 2}});
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(topology->neighbours(), (std::set<std::string>{"a", "b"}));
  // Holds each server's own id and no claims: "a" stays at 1 although it also claims 7.
  EXPECT_EQ(topology->names_to_ids(), (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 2}}));
  // Claimed ids are added in this direction, so 7 leads to "a" and 9 to "b" beside their own ids 1
  // and 2.
  EXPECT_EQ(topology->ids_to_names(),
            (std::map<std::int32_t, std::string>{{1, "a"}, {2, "b"}, {7, "a"}, {9, "b"}}));
  // Claims name servers but create no routes.
  EXPECT_TRUE(topology->routes().empty());
}

// Neighbours "a" (announced id 10, with 11 and 12 behind it) and "b" (pinned to 20,
// and announcing it).
LinkTopology two_neighbours() {
  LinkTopology topology;
  topology.add_neighbour("a");
  topology.add_neighbour("b", 20);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns a topology.
  EXPECT_TRUE(topology.set_announced_id("a", 10));
  EXPECT_TRUE(topology.set_announced_id("b", 20));
  EXPECT_TRUE(topology.add_remote_server("a", 11, "leaf-1"));
  EXPECT_TRUE(topology.add_remote_server("a", 12, "leaf-2"));
  return topology;
}

TEST(LinkTopology, ServerIdsStayWithTheirOneRoute) {
  LinkTopology topology = two_neighbours();
  // "c" has neither a pin nor an announced id, so its answers depend on the routes alone: 11
  // belongs to "a" and is refused, 99 is free.
  topology.add_neighbour("c");
  EXPECT_TRUE(topology.check_server_id("b", 20));
  EXPECT_FALSE(topology.check_server_id("b", 11)); // the pin wins even over a route
  EXPECT_FALSE(topology.check_server_id("c", 11)); // routed through a
  EXPECT_TRUE(topology.check_server_id("c", 99));
  EXPECT_FALSE(topology.check_server_id("stranger", 99));
  EXPECT_FALSE(topology.add_remote_server("b", 11, "stolen"));
  // The refused add left the set as it was. Id 10 is missing from it because it is the neighbour's
  // own id, though route_of(10) still gives "a".
  EXPECT_EQ(topology.ids_behind().at("a"), (std::set<std::int32_t>{11, 12}));
  EXPECT_EQ(*topology.route_of(10), "a");
}

TEST(LinkTopology, ForgettingALinksOwnIdAndWhatIsBehindIt) {
  LinkTopology topology = two_neighbours();
  EXPECT_FALSE(topology.remove_behind_id("a", 10)) << "its own id is not behind it";
  EXPECT_TRUE(topology.remove_behind_id("a", 12));
  // Removing an id that is no longer there reports false, so the result tells whether anything
  // changed.
  EXPECT_FALSE(topology.remove_behind_id("a", 12));
  EXPECT_EQ(topology.route_of(12), nullptr);
  EXPECT_FALSE(topology.is_behind_some_link("leaf-2"));
  EXPECT_TRUE(topology.is_behind_some_link("leaf-1"));

  // Drops the route of the neighbour's own id, 10; remove_server then takes away the servers
  // behind it, with their names.
  topology.forget_server_id("a");
  EXPECT_EQ(topology.route_of(10), nullptr);
  topology.remove_server("a");
  EXPECT_EQ(topology.route_of(11), nullptr);
  EXPECT_FALSE(topology.is_behind_some_link("leaf-1"));
}

TEST(LinkTopology, AFloodIsPassedOnOnlyFromTheLinkThatRoutesItsOrigin) {
  LinkTopology topology = two_neighbours();
  topology.add_neighbour("c");
  const auto envelope = [](std::int32_t origin) {
    return protocol::RoutedFrame{{404, {}}, origin, {}};
  };
  // Origin 11 does have a route, so it is the unknown sending link that is refused here.
  EXPECT_EQ(topology.flood_targets("stranger", envelope(11)).error(), FloodRefusal::UnknownSource);
  EXPECT_EQ(topology.flood_targets("a", envelope(99)).error(), FloodRefusal::UnknownOrigin);
  // Server 11 is reached through "a". Accepting its flood from "b" as well could send the same
  // message round a loop.
  EXPECT_EQ(topology.flood_targets("b", envelope(11)).error(), FloodRefusal::WrongLink);
  const auto plan = topology.flood_targets("a", envelope(12));
  ASSERT_TRUE(plan.has_value());
  // Every neighbour except the sending link, in name order.
  EXPECT_EQ(plan->targets, (std::vector<std::string>{"b", "c"}));
}

TEST(LinkTopology, ConsoleNamesCollideOnlyInAsciiCase) {
  LinkTopology topology = two_neighbours();
  // The two spellings of the umlaut differ in their second byte, 84 against A4. Only ASCII letters
  // are folded, so they count as different names.
  const std::vector<std::string> a_names{"Operator", "\xC3\x84rger"}; // "Ärger"
  ASSERT_TRUE(topology.record_login_names("a", a_names));
  const std::vector<std::string> ascii_clash{"OPERATOR"};
  const std::vector<std::string> non_ascii{"\xC3\xA4rger"}; // "ärger"
  EXPECT_FALSE(topology.check_login_names("b", ascii_clash));
  // A link does not clash with names it recorded itself.
  EXPECT_TRUE(topology.check_login_names("a", ascii_clash));
  EXPECT_TRUE(topology.check_login_names("b", non_ascii));
  // Removing the routes of "a" also releases its login names, so "b" may now use OPERATOR.
  topology.remove_link_routes("a");
  EXPECT_TRUE(topology.check_login_names("b", ascii_clash));
}

} // namespace
} // namespace kestrum
